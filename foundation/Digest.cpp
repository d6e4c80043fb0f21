#include "foundation/Digest.h"

#include <openssl/evp.h>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)  // GCC's target pragma
#define VESSA_WEAK_SUM_VECTORS 1
#include <immintrin.h>
#endif

void Md5Digest(const void* data, std::size_t length, unsigned char digest[16]) {
  // EVP wants a valid pointer even for an empty range.
  static const unsigned char kNothing = 0;
  unsigned int size = 16;
  EVP_Digest(length ? data : &kNothing, length, digest, &size, EVP_md5(), nullptr);
}

namespace {

// A byte as the signed 8-bit value the checksum is defined on, carried in
// uint32_t so that every sum wraps modulo 2^32 without signed overflow.
inline uint32_t Signed(unsigned char byte) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}

// The sums continue byte by byte: s1 += b, s2 += s1.
WeakSum Continue(WeakSum sum, const unsigned char* data, std::size_t length) {
  std::size_t i = 0;
  // Four bytes per step; the same result as adding them one at a time.
  for (; i + 4 < length; i += 4) {
    const uint32_t b0 = Signed(data[i]);
    const uint32_t b1 = Signed(data[i + 1]);
    const uint32_t b2 = Signed(data[i + 2]);
    const uint32_t b3 = Signed(data[i + 3]);
    sum.s2 += 4 * (sum.s1 + b0) + 3 * b1 + 2 * b2 + b3;
    sum.s1 += b0 + b1 + b2 + b3;
  }
  for (; i < length; ++i) {
    sum.s1 += Signed(data[i]);
    sum.s2 += sum.s1;
  }
  return sum;
}

#ifdef VESSA_WEAK_SUM_VECTORS
#pragma GCC push_options
#pragma GCC target("avx2")

uint32_t AddLanes(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// 32 bytes per step: s2 gains 32 times s1 so far plus the bytes weighted
// 32, 31, ..., 1; s1 gains their sum. Every sum wraps as the scalar one does.
WeakSum ThirtyTwoAtATime(const unsigned char* data, std::size_t vectors) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i pairs = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i s1 = _mm256_setzero_si256();
  __m256i s2 = _mm256_setzero_si256();
  for (std::size_t v = 0; v < vectors; ++v) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * v));
    s2 = _mm256_add_epi32(s2, _mm256_slli_epi32(s1, 5));
    // Unsigned weights times signed bytes: pairs of products stay within 16 bits.
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(weights, bytes), pairs));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_maddubs_epi16(ones, bytes), pairs));
  }
  return WeakSum{AddLanes(s1), AddLanes(s2)};
}

#pragma GCC pop_options

bool HasVectors() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

}  // namespace

WeakSum ComputeWeakSum(const unsigned char* data, std::size_t length) {
#ifdef VESSA_WEAK_SUM_VECTORS
  if (HasVectors()) {
    const std::size_t vectors = length / 32;
    return Continue(ThirtyTwoAtATime(data, vectors), data + 32 * vectors, length - 32 * vectors);
  }
#endif
  return Continue(WeakSum{}, data, length);
}
