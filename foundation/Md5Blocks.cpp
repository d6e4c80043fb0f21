#include "foundation/Md5Blocks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/Digest.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)  // GCC's target pragma
#define VESSA_MD5_LANES 1
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kPieceBytes = CMd5Lanes::kPieceBytes;
constexpr std::size_t kLanes = CMd5Lanes::kMaxMessages;
static_assert(kBlockSize % kPieceBytes == 0, "a block is whole MD5 pieces");

constexpr std::size_t kDigestBytes = 16;
using LaneState = uint32_t[4][kLanes];

constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Per step of the 64: the additive constant, the rotation, the message word.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr int WordOfStep(int step) {
  switch (step / 16) {
    case 0: return step;
    case 1: return (5 * step + 1) % 16;
    case 2: return (3 * step + 5) % 16;
    default: return (7 * step) % 16;
  }
}

// ---- one message at a time: processors without AVX2 ----

uint32_t MixOne(int round, uint32_t b, uint32_t c, uint32_t d) {
  switch (round) {
    case 0: return d ^ (b & (c ^ d));
    case 1: return c ^ (d & (b ^ c));
    case 2: return b ^ c ^ d;
    default: return c ^ (b | ~d);
  }
}

void CompressOne(LaneState& state, std::size_t lane, const unsigned char* piece) {
  uint32_t word[16];
  for (int w = 0; w < 16; ++w) {
    const unsigned char* at = piece + 4 * w;
    word[w] = at[0] | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
  }
  uint32_t a = state[0][lane], b = state[1][lane], c = state[2][lane], d = state[3][lane];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    const uint32_t sum = a + MixOne(round, b, c, d) + kSine[step] + word[WordOfStep(step)];
    const int shift = kShift[round][step % 4];
    a = d;
    d = c;
    c = b;
    b += sum << shift | sum >> (32 - shift);
  }
  state[0][lane] += a;
  state[1][lane] += b;
  state[2][lane] += c;
  state[3][lane] += d;
}

void CompressEachAlone(LaneState& state, std::size_t count, const unsigned char* const* pieces, std::size_t length) {
  for (std::size_t lane = 0; lane < count; ++lane) {
    for (std::size_t at = 0; at < length; at += kPieceBytes) CompressOne(state, lane, pieces[lane] + at);
  }
}

#ifdef VESSA_MD5_LANES
#pragma GCC push_options
#pragma GCC target("avx2")

using Vec = __m256i;
constexpr std::size_t kVecLanes = 8;  // two chains of eight make the sixteen

#define VESSA_INLINE inline __attribute__((always_inline))

VESSA_INLINE Vec Add(Vec x, Vec y) { return _mm256_add_epi32(x, y); }

template <int kBits>
VESSA_INLINE Vec RotateLeft(Vec x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, kBits), _mm256_srli_epi32(x, 32 - kBits));
}

template <int kRound>
VESSA_INLINE Vec Mix(Vec b, Vec c, Vec d) {
  if constexpr (kRound == 0) return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  if constexpr (kRound == 1) return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  if constexpr (kRound == 2) return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  if constexpr (kRound == 3) return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

struct Chain {
  Vec a, b, c, d;
};

template <int kStep>
VESSA_INLINE void Step(Chain& x, const Vec* word) {
  constexpr int kRound = kStep / 16;
  const Vec sum = Add(Add(x.a, Mix<kRound>(x.b, x.c, x.d)),
                      Add(_mm256_set1_epi32(static_cast<int>(kSine[kStep])), word[WordOfStep(kStep)]));
  x.a = x.d;
  x.d = x.c;
  x.c = x.b;
  x.b = Add(x.b, RotateLeft<kShift[kRound][kStep % 4]>(sum));
}

// Both chains step by step, so that one's latency hides behind the other's work.
template <std::size_t... kSteps>
VESSA_INLINE void AllSteps(Chain& x, Chain& y, const Vec* wordX, const Vec* wordY, std::index_sequence<kSteps...>) {
  ((Step<kSteps>(x, wordX), Step<kSteps>(y, wordY)), ...);
}

// Words [first, first + 8) of eight messages' pieces, turned so that
// word[first + w] holds word w of every message, one per lane.
VESSA_INLINE void LoadTurned(const unsigned char* const* pieces, std::size_t at, int first, Vec* word) {
  Vec row[kVecLanes];
  for (std::size_t lane = 0; lane < kVecLanes; ++lane) {
    row[lane] = _mm256_loadu_si256(reinterpret_cast<const Vec*>(pieces[lane] + at + 4 * first));
  }
  Vec pair[kVecLanes];
  for (int i = 0; i < 4; ++i) {
    pair[2 * i] = _mm256_unpacklo_epi32(row[2 * i], row[2 * i + 1]);
    pair[2 * i + 1] = _mm256_unpackhi_epi32(row[2 * i], row[2 * i + 1]);
  }
  Vec quad[kVecLanes];
  for (int half = 0; half < 2; ++half) {
    const Vec* p = pair + 4 * half;
    quad[4 * half + 0] = _mm256_unpacklo_epi64(p[0], p[2]);
    quad[4 * half + 1] = _mm256_unpackhi_epi64(p[0], p[2]);
    quad[4 * half + 2] = _mm256_unpacklo_epi64(p[1], p[3]);
    quad[4 * half + 3] = _mm256_unpackhi_epi64(p[1], p[3]);
  }
  for (int w = 0; w < 4; ++w) {
    word[first + w] = _mm256_permute2x128_si256(quad[w], quad[w + 4], 0x20);
    word[first + w + 4] = _mm256_permute2x128_si256(quad[w], quad[w + 4], 0x31);
  }
}

VESSA_INLINE void LoadPiece(const unsigned char* const* pieces, std::size_t at, Vec (&word)[16]) {
  LoadTurned(pieces, at, 0, word);
  LoadTurned(pieces, at, 8, word);
}

Chain LoadChain(const LaneState& state, std::size_t firstLane) {
  const auto part = [&](int i) { return _mm256_load_si256(reinterpret_cast<const Vec*>(&state[i][firstLane])); };
  return Chain{part(0), part(1), part(2), part(3)};
}

void StoreChain(const Chain& chain, LaneState& state, std::size_t firstLane) {
  _mm256_store_si256(reinterpret_cast<Vec*>(&state[0][firstLane]), chain.a);
  _mm256_store_si256(reinterpret_cast<Vec*>(&state[1][firstLane]), chain.b);
  _mm256_store_si256(reinterpret_cast<Vec*>(&state[2][firstLane]), chain.c);
  _mm256_store_si256(reinterpret_cast<Vec*>(&state[3][firstLane]), chain.d);
}

void AddChain(Chain& into, const Chain& from) {
  into.a = Add(into.a, from.a);
  into.b = Add(into.b, from.b);
  into.c = Add(into.c, from.c);
  into.d = Add(into.d, from.d);
}

void CompressSideBySide(LaneState& state, const unsigned char* const* pieces, std::size_t length) {
  Chain x = LoadChain(state, 0);
  Chain y = LoadChain(state, kVecLanes);
  for (std::size_t at = 0; at < length; at += kPieceBytes) {
    Vec wordX[16];
    Vec wordY[16];
    LoadPiece(pieces, at, wordX);
    LoadPiece(pieces + kVecLanes, at, wordY);
    const Chain startX = x;
    const Chain startY = y;
    AllSteps(x, y, wordX, wordY, std::make_index_sequence<64>());
    AddChain(x, startX);
    AddChain(y, startY);
  }
  StoreChain(x, state, 0);
  StoreChain(y, state, kVecLanes);
}

#undef VESSA_INLINE
#pragma GCC pop_options

bool HasLanes() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

}  // namespace

CMd5Lanes::CMd5Lanes(std::size_t count) : count_(std::clamp<std::size_t>(count, 1, kMaxMessages)) {
  for (int part = 0; part < 4; ++part) std::fill(state_[part], state_[part] + kMaxMessages, kInitial[part]);
}

void CMd5Lanes::Update(const unsigned char* const* pieces, std::size_t length) {
  length -= length % kPieceBytes;
  length_ += length;
#ifdef VESSA_MD5_LANES
  if (HasLanes()) {
    // Lanes without a message of their own repeat the first one's work.
    const unsigned char* all[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) all[lane] = pieces[lane < count_ ? lane : 0];
    CompressSideBySide(state_, all, length);
    return;
  }
#endif
  CompressEachAlone(state_, count_, pieces, length);
}

void CMd5Lanes::Finish(unsigned char* digests) {
  // Every message has the same length, so the same last piece: the 0x80
  // marker, zeros, and the length in bits.
  unsigned char last[kPieceBytes] = {0x80};
  const uint64_t bits = length_ * 8;
  for (int byte = 0; byte < 8; ++byte) last[56 + byte] = static_cast<unsigned char>(bits >> (8 * byte));
  const unsigned char* lastOfAll[kLanes];
  std::fill(lastOfAll, lastOfAll + kLanes, last);
  Update(lastOfAll, kPieceBytes);
  for (std::size_t lane = 0; lane < count_; ++lane) {
    for (int part = 0; part < 4; ++part) {
      for (int byte = 0; byte < 4; ++byte) {
        digests[lane * kDigestBytes + part * 4 + byte] = static_cast<unsigned char>(state_[part][lane] >> (8 * byte));
      }
    }
  }
}

void Md5OfWholeBlocks(const unsigned char* data, std::size_t count, unsigned char* digests) {
  for (std::size_t done = 0; done < count; done += kLanes) {
    const std::size_t group = std::min(kLanes, count - done);
    const unsigned char* blocks[kLanes];
    for (std::size_t i = 0; i < group; ++i) blocks[i] = data + (done + i) * kBlockSize;
    CMd5Lanes lanes(group);
    lanes.Update(blocks, kBlockSize);
    lanes.Finish(digests + done * kDigestBytes);
  }
}
