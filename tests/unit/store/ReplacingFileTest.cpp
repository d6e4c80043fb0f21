// A new version written past the page cache must hold exactly the bytes
// given, whatever their alignment, and say why when the disk fills up.
#include "store/ReplacingFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "store/ChunkBuffer.h"
#include "store/FileCache.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/ParamName.h"
#include "tests/support/TempDir.h"

namespace {

// Pieces are written in this order from the offsets given into a page-aligned
// buffer (an offset that is no multiple of a page makes the memory unaligned).
struct Piece {
  std::size_t offset;
  std::size_t size;
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
};

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

class PastCacheTest : public ::testing::TestWithParam<Case> {};

TEST_P(PastCacheTest, TheFileHoldsExactlyTheBytesWritten) {
  TempDir dir;
  CChunkBuffer buffer(kChunkSize);
  const std::string source = Pattern(kChunkSize);
  std::copy(source.begin(), source.end(), buffer.data());
  CReplacingFile file(platform::RealFileSystem(), dir / "target");
  ASSERT_EQ(file.Open(), 0);
  if (!file.PastCache()) GTEST_SKIP() << "this file system writes through the page cache only";
  std::string expected;
  for (const Piece& piece : GetParam().pieces) {
    ASSERT_EQ(file.Write(buffer.data() + piece.offset, piece.size), 0);
    expected.append(source, piece.offset, piece.size);
  }
  EXPECT_EQ(file.written(), static_cast<int64_t>(expected.size()));
  ASSERT_EQ(file.Close(true), 0);
  ASSERT_EQ(file.Commit(), 0);
  const std::string written = ReadFile(dir / "target");
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PastCacheTest,
    ::testing::Values(Case{"WholeChunks", {{0, kChunkSize}, {0, kChunkSize}}},
                      Case{"WholeChunksThenAShortLastOne", {{0, kChunkSize}, {0, 5000}}},
                      Case{"LessThanOneUnit", {{0, 17}}},
                      Case{"UnalignedMemory", {{1, 3 * 4096}, {0, 4096}}},
                      Case{"MoreAfterAShortPiece", {{0, 4096}, {0, 100}, {0, 8192}, {3, 10}}},
                      Case{"NothingAtAll", {}}),
    ByRowName());

TEST(PastCacheDiskFullTest, AFullDiskIsReportedAsSuch) {
  TempDir dir;
  FaultyFileSystem fs;
  fs.FillDiskAfter(4096 + 1000);  // the disk fills in the middle of a unit
  CChunkBuffer buffer(kChunkSize);
  std::fill(buffer.data(), buffer.data() + kChunkSize, 'x');
  CReplacingFile file(fs, dir / "target");
  ASSERT_EQ(file.Open(), 0);
  file.PastCache();
  EXPECT_EQ(file.Write(buffer.data(), 3 * 4096), ENOSPC);
}

}  // namespace
