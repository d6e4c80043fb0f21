// Cutting files into chunks, the chunk cache and rebuilding files.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/Util.h"
#include "store/FileJournal.h"
#include "tests/support/Md5Text.h"
#include "tests/unit/store/FileCacheFixture.h"

namespace {

namespace fs = std::filesystem;

// A record of a local file as the scan gives it.
CFileInfo LocalFile(const std::string& rel, int64_t size) { return CFileInfo(rel, 0, size); }

TEST_F(FileCacheTest, LoadChunkCutsFilesAtFourMebibytes) {
  struct Case {
    int64_t size;
    std::vector<int32_t> chunkSizes;
    std::vector<int32_t> blockCounts;
  };
  // Chunks are 4194304 bytes (4 MiB) of 1024 blocks each, so a block is 4096 bytes. One byte past
  // a whole chunk starts a one-byte chunk of one block, and a zero-size file gives no chunk and an
  // empty list.
  const Case cases[] = {
      {0, {}, {}},
      {4194304, {4194304}, {1024}},
      {4194305, {4194304, 1}, {1024, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each size rewrites /f.bin before a fresh record is loaded.
    const std::string bytes = PatternBytes(static_cast<std::size_t>(c.size), 1);
    WriteFile(At("/f.bin"), bytes);
    CFileInfo info = LocalFile("/f.bin", c.size);
    ASSERT_EQ(cache.LoadChunk(info), 1);
    ASSERT_EQ(info.chunks.size(), c.chunkSizes.size());
    std::string expectedList;
    int64_t offset = 0;
    for (std::size_t i = 0; i < info.chunks.size(); ++i) {
      const CChunkInfo& chunk = info.chunks[i];
      // A chunk's key is the Md5Text digest of exactly that chunk's bytes, taken at the running
      // offset.
      const std::string key = Md5Text(bytes.substr(offset, c.chunkSizes[i]));
      EXPECT_EQ(chunk.key, key);
      EXPECT_EQ(chunk.size, c.chunkSizes[i]);
      EXPECT_EQ(chunk.blockCount, c.blockCounts[i]);
      // Files this small keep each chunk's bytes as a buffer in the record.
      EXPECT_TRUE(info.HasChunkBuffer(key));
      // The chunk list joins the keys in file order with commas and no trailing comma.
      expectedList += (i ? "," : "") + key;
      offset += c.chunkSizes[i];
    }
    EXPECT_EQ(info.chunkList, expectedList);
    EXPECT_EQ(info.chunkCount, static_cast<int32_t>(c.chunkSizes.size()));
  }
  // The one-byte last chunk: one block, with that byte's digest.
  CFileInfo info = LocalFile("/f.bin", 4194305);
  ASSERT_EQ(cache.LoadChunk(info), 1);
  std::string sums;
  std::string hashes;
  int count = 0;
  // The block signatures of the single byte at offset 4194304, computed directly, must equal the
  // last chunk's lists.
  CUtil::BlockSignatureLists(PatternBytes(4194305, 1).data() + 4194304, 1, sums, hashes, count);
  EXPECT_EQ(info.chunks[1].blockSum, sums);
  EXPECT_EQ(info.chunks[1].blockHash, hashes);
  // 33 characters: one 32-character entry and its closing comma, matching the comma-ended lists
  // used elsewhere.
  EXPECT_EQ(hashes.size(), 33u);
}

// A large file's chunks are served from the file itself, not copied into
// the cache folder, and only while the file still holds them.
TEST_F(FileCacheTest, FileFromSixtyFourMebibytesOnServesItsChunksFromItself) {
  // 70000000 bytes is past 64 MiB (67108864). That gives 16 whole chunks plus a last one of
  // 70000000 - 67108864 = 2891136 bytes, 17 in all.
  const std::string bytes = PatternBytes(70000000, 2);
  WriteFile(At("/big.bin"), bytes);
  CFileInfo info = LocalFile("/big.bin", 70000000);

  ASSERT_EQ(cache.LoadChunk(info), 1);
  ASSERT_EQ(info.chunks.size(), 17u);
  EXPECT_EQ(info.chunks.back().size, 70000000 - 16 * 4194304);
  for (const CChunkInfo& chunk : info.chunks) {
    // The record holds no chunk buffer and nothing is written to the cache folder, yet
    // FindCachedChunk finds every chunk and reports its size.
    EXPECT_FALSE(info.HasChunkBuffer(chunk.key));
    CChunkInfo cached;
    ASSERT_EQ(cache.FindCachedChunk(chunk.key, cached), 1);
    EXPECT_EQ(cached.size, chunk.size);
  }
  EXPECT_TRUE(FolderNames(cacheFolder).empty());
  CChunkBuffer buffer(0);
  // GetChunkCache reads the last chunk straight from /big.bin.
  ASSERT_EQ(cache.GetChunkCache(info.chunks[16], buffer), 1);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()) == bytes.substr(16 * 4194304));

  CFileInfo rebuilt = info;
  rebuilt.path = "/rebuilt.bin";
  // MakeFile rebuilds an identical copy from those file-backed chunks.
  ASSERT_EQ(cache.MakeFile(rebuilt), 1);
  EXPECT_TRUE(ReadFile(At("/rebuilt.bin")) == bytes);

  // Changed in place, or rewritten: its chunks are served no more.
  std::string edited = bytes;
  // Flipping one bit of byte 5 changes only chunk 0, and the file keeps its size.
  edited[5] = static_cast<char>(edited[5] ^ 1);
  {
    std::fstream file(At("/big.bin"), std::ios::in | std::ios::out | std::ios::binary);
    file.write(edited.data(), 16);
  }
  // The changed chunk no longer matches and is refused. Once the file is cut to nine bytes, chunk
  // 1 is neither found nor served either.
  EXPECT_EQ(cache.GetChunkCache(info.chunks[0], buffer), 0);
  WriteFile(At("/big.bin"), "short now");
  CChunkInfo cached;
  EXPECT_EQ(cache.FindCachedChunk(info.chunks[1].key, cached), 0);
  EXPECT_EQ(cache.GetChunkCache(info.chunks[1], buffer), 0);
}

// An upload keys a large file's whole chunks sixteen at a time from pieces:
// exactly what cutting them one by one gives, with nothing put in the cache.
// Sizes: whole groups only, a group and a short last chunk, a group of one.
TEST_F(FileCacheTest, AFileCutForAnUploadHoldsTheChunksLoadingItGives) {
  // 16 chunks is one full group. 70000000 is a group of 16 plus a short 17th chunk. 17 chunks and
  // one byte is a group of 16, a group of one and a one-byte chunk.
  for (const int64_t size : {int64_t{16} * kChunkSize, int64_t{70000000}, int64_t{17} * kChunkSize + 1}) {
    SCOPED_TRACE(size);
    WriteFile(At("/big.bin"), PatternBytes(static_cast<std::size_t>(size), 4));
    CFileInfo cut = LocalFile("/big.bin", size);
    // CutChunks takes the path separately from the record it fills.
    ASSERT_EQ(cache.CutChunks("/big.bin", cut), 1);
    CFileInfo loaded = LocalFile("/big.bin", size);
    // The cache folder is emptied so that LoadChunk starts from the same empty cache as the cut
    // did.
    fs::remove_all(cacheFolder);
    fs::create_directory(cacheFolder);
    ASSERT_EQ(cache.LoadChunk(loaded), 1);
    EXPECT_EQ(cut.chunkList, loaded.chunkList);
    ASSERT_EQ(cut.chunks.size(), loaded.chunks.size());
    for (std::size_t i = 0; i < cut.chunks.size(); ++i) {
      const CChunkInfo& a = cut.chunks[i];
      const CChunkInfo& b = loaded.chunks[i];
      EXPECT_TRUE(a.key == b.key && a.size == b.size && a.blockCount == b.blockCount && a.blockSum == b.blockSum &&
                  a.blockHash == b.blockHash)
          << "chunk " << i;
      // Cut chunks never carry buffers, whether whole or the short last one.
      EXPECT_FALSE(cut.HasChunkBuffer(a.key));
    }
  }
  fs::remove_all(cacheFolder);
  fs::create_directory(cacheFolder);
  // A further cut into an emptied cache folder leaves it empty, so CutChunks caches nothing.
  CFileInfo again = LocalFile("/big.bin", int64_t{17} * kChunkSize + 1);
  ASSERT_EQ(cache.CutChunks("/big.bin", again), 1);
  EXPECT_TRUE(fs::is_empty(cacheFolder));

  // Shorter than recorded inside the whole chunks, and longer than recorded.
  CFileInfo shrunk = LocalFile("/big.bin", int64_t{18} * kChunkSize);
  // /big.bin still holds 17 chunks and one byte. A record of 18 chunks runs out of bytes inside
  // the whole chunks and fails with a read error.
  EXPECT_EQ(cache.CutChunks("/big.bin", shrunk), 0);
  EXPECT_TRUE(log.Contains("Fail to read a localfile {" + At("/big.bin") + "}"));
  // A record of 17 chunks (71303168 bytes) is one byte short of the file. The log gives the file's
  // size first, then the recorded one.
  CFileInfo grown = LocalFile("/big.bin", int64_t{17} * kChunkSize);
  EXPECT_EQ(cache.CutChunks("/big.bin", grown), 0);
  EXPECT_TRUE(log.Contains("Mismatched filesize 71303169 with 71303168 of file: " + At("/big.bin")));
}

TEST_F(FileCacheTest, LoadChunkFailsWhenTheFileIsNotTheRecordedSize) {
  // The file has 5000 bytes but the record says 4000, so loading refuses it instead of cutting
  // different content.
  WriteFile(At("/grown.bin"), PatternBytes(5000, 3));
  CFileInfo info = LocalFile("/grown.bin", 4000);
  EXPECT_EQ(cache.LoadChunk(info), 0);
  EXPECT_TRUE(log.Contains("Mismatched filesize 5000 with 4000 of file: " + At("/grown.bin")));

  CFileInfo missing = LocalFile("/missing.bin", 1);
  EXPECT_EQ(cache.LoadChunk(missing), 0);
  EXPECT_TRUE(log.Contains("Fail to open a localfile {" + At("/missing.bin") + "}"));

  // 6000000 bytes spans two chunks, and the fault makes the file disappear partway through the
  // read.
  WriteFile(At("/vanishing.bin"), PatternBytes(6000000, 3));
  fs.VanishMidRead("/vanishing.bin");
  CFileInfo vanishing = LocalFile("/vanishing.bin", 6000000);
  EXPECT_EQ(cache.LoadChunk(vanishing), 0);
  EXPECT_TRUE(log.Contains("[CFileCache::LoadChunk]: Fail to read a localfile {" + At("/vanishing.bin") + "}"));
}

TEST_F(FileCacheTest, FolderOrLoadedRecordIsLeftAlone) {
  CFileInfo folder("/docs", 1, 0);
  // A folder has no chunks: LoadChunk returns 1 and only logs.
  EXPECT_EQ(cache.LoadChunk(folder), 1);
  EXPECT_TRUE(log.Contains("Can't load chunk from /docs"));

  WriteFile(At("/f.bin"), "abc");
  CFileInfo info = LocalFile("/f.bin", 3);
  ASSERT_EQ(cache.LoadChunk(info), 1);
  // A record that already holds its buffers is not loaded again. The new content is ignored and
  // the list stays the digest of "abc".
  WriteFile(At("/f.bin"), "changed");  // not read again: the buffers are there
  EXPECT_EQ(cache.LoadChunk(info), 1);
  EXPECT_EQ(info.chunkList, Md5Text("abc"));
}

TEST_F(FileCacheTest, CacheReadsExactlyTheChunkSize) {
  const std::string bytes = "0123456789";
  const std::string key = Md5Text(bytes);
  // The buffer has room for a whole chunk but a length of 10, and only those 10 bytes are cached.
  CChunkBuffer buffer(kChunkSize);
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  buffer.SetLength(10);
  ASSERT_EQ(cache.CacheChunk(key, buffer), 1);
  CChunkInfo chunk;
  chunk.key = key;
  chunk.size = 10;
  // Reading back needs only room for the chunk's size: 16 bytes of room for 10 bytes of chunk.
  CChunkBuffer back(16);
  ASSERT_EQ(cache.GetChunkCache(chunk, back), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), back.length()), bytes);

  // A cached file one byte short is refused. The log shows the size found, then the size expected.
  fs::resize_file(cacheFolder + "/" + key, 9);
  EXPECT_EQ(cache.GetChunkCache(chunk, back), 0);
  EXPECT_TRUE(log.Contains("Mismated chunk size: " + key + "(9, 10)"));

  CFileInfo info("/made.bin", 0, 10);
  // A file made from that damaged chunk fails, and MakeFile leaves nothing in the root.
  info.AddChunk(key, 10, "", "", 0);
  info.BuildChunkList();
  EXPECT_EQ(cache.MakeFile(info), 0);
  EXPECT_TRUE(log.Contains("Fail to get chunk of {" + key + "} from cache"));
  EXPECT_TRUE(FolderNames(root).empty());  // neither the file nor a temporary one
}

TEST_F(FileCacheTest, CacheRefusesKeysThatAreNotDigests) {
  CChunkBuffer buffer(4);
  buffer.SetLength(4);
  // A key containing a path is neither written outside the cache folder nor looked up. A chunk
  // with no key fails, with its size in the log.
  EXPECT_EQ(cache.CacheChunk("../escaped", buffer), 0);
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  CChunkInfo chunk;
  EXPECT_EQ(cache.FindCachedChunk("../escaped", chunk), 0);
  chunk.size = 7;
  EXPECT_EQ(cache.GetChunkCache(chunk, buffer), 0);
  EXPECT_TRUE(log.Contains("Fail to process chunk: (7)"));
}

// A 9 MB file whose first two chunks are equal: both are rebuilt from the
// one buffer the record keeps for their key.
class MakeFileTest : public FileCacheTest {
 protected:
  MakeFileTest() {
    const std::string chunk = PatternBytes(4194304, 4);
    // The first two chunks are the same 4194304 bytes, so they share a key. The extra 600000 bytes
    // make the size 8388608 + 600000 = 8988608.
    bytes = chunk + chunk + PatternBytes(600000, 5);
    WriteFile(At("/source.bin"), bytes);
    // 1264583103 s and 42123400 ns after 1970 read back as 129090567030421234, in 100-ns units
    // from 1601: (1264583103 + 11644473600) x 10^7 + 42123400 / 100.
    SetModifyTime(At("/source.bin"), 1264583103, 42123400);
    CFileInfo scanned;
    // The record takes the source's size and modify time but names /target.bin, while LoadChunk
    // reads the bytes from /source.bin.
    cache.StatLocal("/source.bin", scanned);
    record = LocalFile("/target.bin", scanned.size);
    record.mtime = scanned.mtime;
    EXPECT_EQ(cache.LoadChunk("/source.bin", record), 1);
  }
  // Moves the record's chunks to the cache, so MakeFile reads them from there.
  void CacheAllChunks() {
    for (const CChunkInfo& chunk : record.chunks) {
      // TakeChunkBuffer moves the buffer out of the record, and the if skips any key for which the
      // record gives none.
      if (std::unique_ptr<CChunkBuffer> buffer = record.TakeChunkBuffer(chunk.key)) {
        cache.CacheChunk(chunk.key, *buffer);
      }
    }
  }

  std::string bytes;
  CFileInfo record;
};

TEST_F(MakeFileTest, RebuildsContentTimeAndKeepsPermissions) {
  ASSERT_EQ(record.chunks.size(), 3u);
  EXPECT_EQ(record.chunks[0].key, record.chunks[1].key);
  WriteFile(At("/target.bin"), "old");
  // The old target's permissions must carry over to the rebuilt file.
  fs::permissions(At("/target.bin"), fs::perms(0750));

  ASSERT_EQ(cache.MakeFile(record), 1);
  EXPECT_TRUE(ReadFile(At("/target.bin")) == bytes);
  EXPECT_EQ(fs::status(At("/target.bin")).permissions(), fs::perms(0750));
  CFileInfo made;
  ASSERT_EQ(cache.StatLocal("/target.bin", made), 1);
  EXPECT_EQ(made.mtime, 129090567030421234LL);
  EXPECT_EQ(record.mtime, 129090567030421234LL);
  EXPECT_EQ(record.timeAdjusted, 0);
  // No temporary file is left beside the target.
  EXPECT_EQ(FolderNames(root), (std::vector<std::string>{"source.bin", "target.bin"}));
  // The block journal's status entry is keyed by CFileJournal::ToKey of the target's absolute
  // path.
  EXPECT_EQ(StatusEntries(block).at(CFileJournal::ToKey(At("/target.bin"))).status, 2);
}

TEST_F(MakeFileTest, CoarserClockGivesTheRecordTheKeptTime) {
  // With 2-second times, the kept time is 129090567040000000. MakeFile copies that value into the
  // record and sets timeAdjusted.
  fs.RoundTimesTo2s();  // 1264583103.0421234 s is kept as 1264583104 s
  ASSERT_EQ(cache.MakeFile(record), 1);
  EXPECT_EQ(record.timeAdjusted, 1);
  EXPECT_EQ(record.mtime, 129090567040000000LL);
  CFileInfo made;
  ASSERT_EQ(cache.StatLocal("/target.bin", made), 1);
  EXPECT_EQ(made.mtime, record.mtime);
  EXPECT_TRUE(log.Contains("Mayble a resolution of 2 seconds from file: " + At("/target.bin") +
                           "(129090567040000000 <-> 129090567030421234)"));
}

TEST_F(MakeFileTest, FailuresLeaveTheOldFileAndNoPartialOne) {
  struct Case {
    const char* name;
    std::function<void(FaultyFileSystem&)> inject;
    bool fromCache;
    std::string logged;
  };
  // Four faults: the disk fills after 5000000 of the 8988608 bytes (error 28), the last chunk
  // vanishes from the cache while being read, the temporary file cannot be created (13), and the
  // final rename over the target is refused.
  const Case cases[] = {
      {"disk full", [](FaultyFileSystem& f) { f.FillDiskAfter(5000000); }, false,
       "Fail to write a localfile {" + At("/target.bin") + "} error :28"},
      {"chunk vanishes while read", [&](FaultyFileSystem& f) { f.VanishMidRead(record.chunks[2].key); }, true,
       "Fail to get chunk of {" + record.chunks[2].key + "} from cache"},
      {"temporary file refused",
       [](FaultyFileSystem& f) { f.Fail(FaultyFileSystem::Op::kCreate, kTempPrefix, EACCES); }, false,
       "Fail to open a localfile {" + At("/target.bin") + "} error :13"},
      {"replacing refused", [](FaultyFileSystem& f) { f.Fail(FaultyFileSystem::Op::kRename, "target", EPERM); },
       false, "[CFileCache::MakeFile]: Fail to rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem faults;
    CFileCache faulty(&faults);
    faulty.SetRoot(root);
    faulty.SetCache(cacheFolder);
    // The copy keeps only the chunk descriptions, so loading again gives it buffers in this faulty
    // cache.
    CFileInfo version = record;  // descriptions only: reload the bytes
    ASSERT_EQ(faulty.LoadChunk("/source.bin", version), 1);
    // Only the vanishing case must read from the cache, so only its buffers are moved there.
    if (c.fromCache) {
      for (const CChunkInfo& chunk : version.chunks) {
        if (auto buffer = version.TakeChunkBuffer(chunk.key)) faulty.CacheChunk(chunk.key, *buffer);
      }
    }
    WriteFile(At("/target.bin"), "old");
    c.inject(faults);

    EXPECT_EQ(faulty.MakeFile(version), 0);
    // Whatever failed, the old target is intact and no temporary file remains.
    EXPECT_EQ(ReadFile(At("/target.bin")), "old");
    EXPECT_EQ(FolderNames(root), (std::vector<std::string>{"source.bin", "target.bin"}));
    EXPECT_TRUE(log.Contains(c.logged));
    // Only a full disk is told to the user as such, naming the folder.
    std::string full;
    EXPECT_EQ(faulty.TakeNoSpaceFolder(full), std::string(c.name) == "disk full");
    EXPECT_EQ(full, std::string(c.name) == "disk full" ? root : "");
    EXPECT_FALSE(faulty.TakeNoSpaceFolder(full));  // taken once
  }
}

TEST_F(MakeFileTest, SizeOtherThanRecordedIsRefused) {
  CacheAllChunks();
  // The record now says 8988609, one more than the rebuilt bytes. MakeFile refuses and removes
  // what it made, leaving only source.bin.
  record.size += 1;
  EXPECT_EQ(cache.MakeFile(record), 0);
  EXPECT_TRUE(log.Contains("Fail to make file {" + At("/target.bin") + "} for Mismatched size 8988608 with 8988609, remove it!"));
  EXPECT_EQ(FolderNames(root), (std::vector<std::string>{"source.bin"}));
}

TEST_F(MakeFileTest, OpenFailureIsShownToTheUser) {
  std::string shown;
  // The callback captures the text that would be shown to the user.
  cache.SetErrorPrompt([&](const std::string& text) {
    shown = text;
    return 1;
  });
  CFileInfo nowhere = record;
  nowhere.path = "/no/such/folder/file.bin";
  // The target's folder does not exist, so opening fails with ENOENT and its strerror text is what
  // is shown.
  EXPECT_EQ(cache.MakeFile(nowhere), 0);
  EXPECT_EQ(shown, std::strerror(ENOENT));
}

}  // namespace
