/*
 * Computes MD5 for up to sixteen equal-length messages at once. Each message's four state words
 * sit in one column of a [4][16] array, so a vector engine can treat the column positions as
 * lanes. CMd5Lanes holds that state and a byte count shared by all lanes. Update feeds whole
 * 64-byte pieces to Compress, which uses the engine EngineInUse picked. Finish adds the one
 * padding piece every message shares and writes the digests out. Md5OfWholeBlocks cuts a run of
 * blocks into groups of at most sixteen, one CMd5Lanes per group.
 */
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
// Md5OfWholeBlocks gives Update a whole block, and Update drops any tail shorter than a piece, so
// a block must split exactly into 64-byte pieces.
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
// The rotation amounts by round, cycling every four steps: step 20 is round 1 and 20 % 4 = 0, so
// it rotates by 5.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The message word a step adds. In round 1 the order is 1, 6, 11, 0, ...; for example, step 17
// gives (85 + 1) % 16 = 6.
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
  // Rounds 0 and 1 are bit selections in fewer operations: round 0 takes c where b is set and d
  // elsewhere, and round 1 takes b where d is set and c elsewhere.
  switch (round) {
    case 0: return d ^ (b & (c ^ d));
    case 1: return c ^ (d & (b ^ c));
    case 2: return b ^ c ^ d;
    default: return c ^ (b | ~d);
  }
}

// Runs one 64-byte piece through the 64 steps for a single lane. It reads the piece as sixteen
// little-endian words and adds the result into that lane's column.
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
    // The shifts range from 4 to 23, so 32 - shift never reaches 32 and both shifts are defined.
    b += sum << shift | sum >> (32 - shift);
  }
  state[0][lane] += a;
  state[1][lane] += b;
  state[2][lane] += c;
  state[3][lane] += d;
}

// Lanes are done one after another, each over every piece of its own message; columns at count and
// above are not touched.
void CompressEachAlone(LaneState& state, std::size_t count, const unsigned char* const* pieces, std::size_t length) {
  for (std::size_t lane = 0; lane < count; ++lane) {
    for (std::size_t at = 0; at < length; at += kPieceBytes) CompressOne(state, lane, pieces[lane] + at);
  }
}

#ifdef VESSA_MD5_LANES
#define VESSA_INLINE inline __attribute__((always_inline))

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
// The step file is included once per target setting, each copy in its own namespace with its own
// kVl. Each engine's code is therefore built only with the instructions its target allows.
constexpr bool kVl = false;
#include "foundation/Md5LanesSteps.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
namespace avx512 {
constexpr bool kVl = true;
#include "foundation/Md5LanesSteps.inc"
}  // namespace avx512
#pragma GCC pop_options

#undef VESSA_INLINE
#endif

// The engine in use: the fastest the processor has, unless a test chose.
Md5Engine& EngineInUse() {
  // Initialised on the first call to the last engine in the list, the fastest one. UseMd5Engine
  // writes through the returned reference.
  static Md5Engine engine = AvailableMd5Engines().back();
  return engine;
}

void Compress(LaneState& state, std::size_t count, const unsigned char* const* pieces, std::size_t length) {
#ifdef VESSA_MD5_LANES
  if (EngineInUse() != Md5Engine::kOneByOne) {
    // Lanes without a message of their own repeat the first one's work.
    const unsigned char* all[kLanes];
    // For count = 3, lanes 3 to 15 read message 0. Their columns hold throwaway results that
    // Finish never copies out.
    for (std::size_t lane = 0; lane < kLanes; ++lane) all[lane] = pieces[lane < count ? lane : 0];
    if (EngineInUse() == Md5Engine::kAvx512) {
      avx512::CompressSideBySide(state, all, length);
    } else {
      avx2::CompressSideBySide(state, all, length);
    }
    return;
  }
#endif
  CompressEachAlone(state, count, pieces, length);
}

}  // namespace

// kOneByOne is always present and comes first, so back() is never empty and always names the
// fastest engine found.
std::vector<Md5Engine> AvailableMd5Engines() {
  std::vector<Md5Engine> engines = {Md5Engine::kOneByOne};
#ifdef VESSA_MD5_LANES
  if (__builtin_cpu_supports("avx2")) engines.push_back(Md5Engine::kAvx2);
  // The AVX-512 code is built with the avx2 target as well, so it also needs AVX2.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    engines.push_back(Md5Engine::kAvx512);
  }
#endif
  return engines;
}

void UseMd5Engine(Md5Engine engine) { EngineInUse() = engine; }

// Count is clamped, so 0 becomes 1 and 20 becomes 16. All sixteen columns start from the initial
// values, so lanes beyond count also begin from defined state.
CMd5Lanes::CMd5Lanes(std::size_t count) : count_(std::clamp<std::size_t>(count, 1, kMaxMessages)) {
  for (int part = 0; part < 4; ++part) std::fill(state_[part], state_[part] + kMaxMessages, kInitial[part]);
}

void CMd5Lanes::Update(const unsigned char* const* pieces, std::size_t length) {
  // Only whole pieces count: a length of 100 processes 64 bytes. length_ is the length of each
  // message, not the sum over all lanes.
  length -= length % kPieceBytes;
  length_ += length;
  Compress(state_, count_, pieces, length);
}

void CMd5Lanes::Finish(unsigned char* digests) {
  // Every message has the same length, so the same last piece: the 0x80
  // marker, zeros, and the length in bits.
  unsigned char last[kPieceBytes] = {0x80};
  // Every length is a multiple of 64, so the padding starts a fresh piece and fits in one. For
  // 4096 bytes, bits = 32768 = 0x8000, so last[57] = 0x80. The count is taken before Update adds
  // this piece's 64 bytes.
  const uint64_t bits = length_ * 8;
  for (int byte = 0; byte < 8; ++byte) last[56 + byte] = static_cast<unsigned char>(bits >> (8 * byte));
  const unsigned char* lastOfAll[kLanes];
  std::fill(lastOfAll, lastOfAll + kLanes, last);
  Update(lastOfAll, kPieceBytes);
  // Only the first count lanes are written, each state word least significant byte first.
  for (std::size_t lane = 0; lane < count_; ++lane) {
    for (int part = 0; part < 4; ++part) {
      for (int byte = 0; byte < 4; ++byte) {
        digests[lane * kDigestBytes + part * 4 + byte] = static_cast<unsigned char>(state_[part][lane] >> (8 * byte));
      }
    }
  }
}

// For count 40 the groups are 16, 16 and 8, and the last CMd5Lanes has 8 lanes. A count of 0
// writes nothing.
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
