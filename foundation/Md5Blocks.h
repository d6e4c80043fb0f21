#pragma once
// MD5 of many messages of one length, side by side. A chunk's block list
// needs a thousand independent digests of 4096-byte blocks, and the keys of
// a large file's whole chunks are independent digests of 4 MiB each; on
// processors with AVX2 sixteen of them are computed at once, one per 32-bit
// lane, several times faster than one after another (AVX-512VL faster again).
// The digests are plain MD5 (RFC 1321).
#include <cstddef>
#include <cstdint>
#include <vector>

// How the lanes are computed: one message after another, or side by side
// with AVX2, or with AVX-512VL's rotates and three-input logic.
enum class Md5Engine { kOneByOne, kAvx2, kAvx512 };
// The engines this processor runs, slowest first; the last is in use.
std::vector<Md5Engine> AvailableMd5Engines();
// For tests: every engine must give plain MD5.
void UseMd5Engine(Md5Engine engine);

// digests[16 * i, 16 * i + 16) receives the MD5 of data[4096 * i, 4096 * i + 4096)
// for every i < count.
void Md5OfWholeBlocks(const unsigned char* data, std::size_t count, unsigned char* digests);

// Up to kMaxMessages messages of one length, fed piece by piece so that
// none needs to be in memory whole.
class CMd5Lanes {
 public:
  static constexpr std::size_t kMaxMessages = 16;
  static constexpr std::size_t kPieceBytes = 64;

  // `count` messages, 1 <= count <= kMaxMessages.
  explicit CMd5Lanes(std::size_t count);
  // The next `length` bytes of every message: message i's at pieces[i].
  // `length` is whole 64-byte pieces (so the messages' length is too).
  void Update(const unsigned char* const* pieces, std::size_t length);
  // digests[16 * i, 16 * i + 16) receives the MD5 of message i, which
  // ends with what Update gave last.
  void Finish(unsigned char* digests);

 private:
  std::size_t count_;
  uint64_t length_ = 0;
  alignas(32) uint32_t state_[4][kMaxMessages];
};
