#include "foundation/Util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Charset.h"
#include "foundation/Digest.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace {

// Sets (or, given nullopt, removes) an environment value for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Restores the locale's code page when a test ends.
class UtilCodePage : public testing::Test {
 protected:
  void TearDown() override { platform::SetLocalCodePage(""); }
};

bool IsFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Sets the modification time of `path` itself (not of a link's target).
void SetAge(const std::string& path, time_t secondsAgo) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - secondsAgo;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder that the unprivileged child of RunUnprivileged can work in.
std::string SharedWorkFolder(const TempDir& dir) {
  chmod(dir.path().c_str(), 0711);
  const std::string work = dir / "work";
  mkdir(work.c_str(), 0777);
  chmod(work.c_str(), 0777);
  return work;
}

// ---------------------------------------------------------------- folders

TEST(UtilFolders, ExistenceChecks) {
  TempDir dir;
  mkdir((dir / "folder").c_str(), 0700);
  WriteFile(dir / "file", "x");
  symlink((dir / "folder").c_str(), (dir / "link-to-folder").c_str());
  symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
  const struct {
    const char* name;
    bool folder;
    bool exists;
  } cases[] = {
      {"folder", true, true},
      {"file", false, true},
      {"link-to-folder", true, true},
      {"dangling", false, true},
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CUtil::FolderExists(dir / c.name), c.folder) << c.name;
    EXPECT_EQ(CUtil::PathExists(dir / c.name), c.exists) << c.name;
  }
}

TEST(UtilFolders, CreateFolderIfMissing) {
  TempDir dir;
  const std::string folder = dir / "new";
  ASSERT_TRUE(CUtil::CreateFolderIfMissing(folder));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFile(folder + "/kept", "x");
  EXPECT_TRUE(CUtil::CreateFolderIfMissing(folder)) << "an existing folder is fine";
  EXPECT_EQ(ReadFile(folder + "/kept"), "x");

  EXPECT_FALSE(CUtil::CreateFolderIfMissing(dir / "no/such/parent")) << "one level only";
  EXPECT_FALSE(CUtil::PathExists(dir / "no"));
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(CUtil::CreateFolderIfMissing(dir / "file"));
}

TEST(UtilDeleteFolder, RemovesTheTreeButNeverWhatLinksPointAt) {
  TempDir dir;
  const std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0700);
  WriteFile(outside + "/precious.txt", "keep me");

  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0700);
  mkdir((tree + "/a").c_str(), 0700);
  mkdir((tree + "/a/b").c_str(), 0700);
  WriteFile(tree + "/top.txt", "1");
  WriteFile(tree + "/a/b/deep.txt", "2");
  WriteFile(tree + "/.hidden", "3");
  symlink(outside.c_str(), (tree + "/a/link-to-folder").c_str());
  symlink((outside + "/precious.txt").c_str(), (tree + "/link-to-file").c_str());
  symlink((dir / "nowhere").c_str(), (tree + "/dangling").c_str());

  LogCapture log;
  EXPECT_EQ(CUtil::DeleteFolder(tree + "/"), 1);
  EXPECT_FALSE(CUtil::PathExists(tree));
  EXPECT_EQ(ReadFile(outside + "/precious.txt"), "keep me");
  EXPECT_FALSE(log.Contains("Fail to remove folder"));

  // Given a link itself, the link goes and its target stays.
  symlink(outside.c_str(), (dir / "link").c_str());
  EXPECT_EQ(CUtil::DeleteFolder(dir / "link"), 1);
  EXPECT_FALSE(CUtil::PathExists(dir / "link"));
  EXPECT_EQ(ReadFile(outside + "/precious.txt"), "keep me");
}

TEST(UtilDeleteFolder, LogsAFolderThatCannotBeRemoved) {
  TempDir dir;
  LogCapture log;
  const std::string missing = dir / "missing";
  EXPECT_EQ(CUtil::DeleteFolder(missing), 1);
  EXPECT_TRUE(log.Contains("<error>[CUtil::DeleteFolder]: Fail to remove folder:" + missing + " error code: 2\r\n"))
      << log.Text();
}

TEST(UtilDeleteFolder, RemovesReadOnlyEntriesWithoutPrivileges) {
  TempDir dir;
  const std::string work = SharedWorkFolder(dir);
  const std::string tree = work + "/tree";
  const int rc = RunUnprivileged([&] {
    if (mkdir(tree.c_str(), 0700) != 0) return 10;
    mkdir((tree + "/readonly").c_str(), 0700);
    WriteFile(tree + "/readonly/file.txt", "x");
    chmod((tree + "/readonly/file.txt").c_str(), 0444);
    chmod((tree + "/readonly").c_str(), 0500);
    mkdir((tree + "/closed").c_str(), 0700);
    WriteFile(tree + "/closed/file.txt", "x");
    chmod((tree + "/closed").c_str(), 0);
    WriteFile(tree + "/top.txt", "x");
    chmod((tree + "/top.txt").c_str(), 0444);
    chmod(tree.c_str(), 0500);
    if (access((tree + "/readonly/file.txt").c_str(), W_OK) == 0) return 11;  // would prove nothing
    CUtil::DeleteFolder(tree);
    return CUtil::PathExists(tree) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(UtilDeleteFolder, AFolderThatStaysIsEmptiedAndLogged) {
  TempDir dir;
  const std::string work = SharedWorkFolder(dir);
  const std::string child = work + "/parent/child";
  const int rc = RunUnprivileged([&] {
    const std::string parent = work + "/parent";
    if (mkdir(parent.c_str(), 0700) != 0 || mkdir(child.c_str(), 0700) != 0) return 10;
    WriteFile(child + "/file.txt", "x");
    chmod(parent.c_str(), 0500);  // the child folder cannot leave its parent
    CLogger logger;
    if (!logger.Open(work + "/child.log")) return 11;
    SetAppLogger(&logger);
    const int result = CUtil::DeleteFolder(child);
    SetAppLogger(nullptr);
    if (result != 1) return 12;
    return CUtil::FolderExists(child) && !CUtil::PathExists(child + "/file.txt") ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(ReadFile(work + "/child.log").find("[CUtil::DeleteFolder]: Fail to remove folder:" + child +
                                               " error code: 13\r\n"),
            std::string::npos)
      << ReadFile(work + "/child.log");
}

// ---------------------------------------------------------- move, copy, delete

TEST(UtilFileOperations, MoveToANameOrIntoAFolder) {
  TempDir dir;
  WriteFile(dir / "a.txt", "A");
  mkdir((dir / "box").c_str(), 0700);
  mkdir((dir / "tree").c_str(), 0700);
  WriteFile(dir / "tree/inner.txt", "I");

  EXPECT_TRUE(CUtil::MoveFiles(dir / "a.txt", dir / "b.txt"));
  EXPECT_FALSE(CUtil::PathExists(dir / "a.txt"));
  EXPECT_EQ(ReadFile(dir / "b.txt"), "A");

  EXPECT_TRUE(CUtil::MoveFiles(dir / "b.txt", dir / "box"));
  EXPECT_EQ(ReadFile(dir / "box/b.txt"), "A");

  EXPECT_TRUE(CUtil::MoveFiles(dir / "tree", dir / "box/"));
  EXPECT_EQ(ReadFile(dir / "box/tree/inner.txt"), "I");
  EXPECT_FALSE(CUtil::PathExists(dir / "tree"));

  // Missing folders on the way are made, as the shell's move does.
  EXPECT_TRUE(CUtil::MoveFiles(dir / "box/b.txt", dir / "new/deeper/c.txt"));
  EXPECT_EQ(ReadFile(dir / "new/deeper/c.txt"), "A");

  EXPECT_FALSE(CUtil::MoveFiles(dir / "missing", dir / "elsewhere"));
  EXPECT_FALSE(CUtil::PathExists(dir / "elsewhere"));
  EXPECT_FALSE(CUtil::MoveFiles(dir / "box", dir / "box/tree")) << "a folder into itself";
  EXPECT_TRUE(IsFolder(dir / "box"));
}

TEST(UtilFileOperations, MoveAcrossFileSystemsCopiesThenDeletes) {
  std::optional<TempDir> other;
  {
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    struct stat st {};
    if (stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode) || access("/dev/shm", W_OK) != 0) {
      GTEST_SKIP() << "no writable /dev/shm";
    }
    other.emplace();
  }
  TempDir dir;
  struct stat here {}, there {};
  stat(dir.path().c_str(), &here);
  stat(other->path().c_str(), &there);
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

  mkdir((dir / "tree").c_str(), 0700);
  mkdir((dir / "tree/sub").c_str(), 0700);
  WriteFile(dir / "tree/sub/file.txt", "content");
  SetAge(dir / "tree/sub/file.txt", 5000);
  symlink("sub/file.txt", (dir / "tree/link").c_str());

  ASSERT_TRUE(CUtil::MoveFiles(dir / "tree", *other / "moved"));
  EXPECT_FALSE(CUtil::PathExists(dir / "tree"));
  EXPECT_EQ(ReadFile(*other / "moved/sub/file.txt"), "content");
  ASSERT_TRUE(IsLink(*other / "moved/link"));
  struct stat st {};
  ASSERT_EQ(stat((*other / "moved/sub/file.txt").c_str(), &st), 0);
  EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(time(nullptr) - 5000), 2.0);
}

TEST(UtilFileOperations, CopyKeepsLinksAsLinksAndFileTimes) {
  TempDir dir;
  const std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0700);
  WriteFile(outside + "/big.bin", std::string(100000, 'b'));
  mkdir((dir / "src").c_str(), 0700);
  mkdir((dir / "src/sub").c_str(), 0700);
  WriteFile(dir / "src/sub/f.txt", "F");
  SetAge(dir / "src/sub/f.txt", 86400);
  symlink(outside.c_str(), (dir / "src/out").c_str());

  ASSERT_TRUE(CUtil::CopyFiles(dir / "src", dir / "copy"));
  EXPECT_EQ(ReadFile(dir / "copy/sub/f.txt"), "F");
  EXPECT_EQ(ReadFile(dir / "src/sub/f.txt"), "F") << "the source stays";
  ASSERT_TRUE(IsLink(dir / "copy/out"));
  char target[4096] = {};
  ASSERT_GT(readlink((dir / "copy/out").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), outside);
  struct stat from {}, to {};
  stat((dir / "src/sub/f.txt").c_str(), &from);
  stat((dir / "copy/sub/f.txt").c_str(), &to);
  EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);

  // Into an existing folder, replacing what is there.
  mkdir((dir / "box").c_str(), 0700);
  WriteFile(dir / "box/f.txt", "old");
  ASSERT_TRUE(CUtil::CopyFiles(dir / "src/sub/f.txt", dir / "box"));
  EXPECT_EQ(ReadFile(dir / "box/f.txt"), "F");

  EXPECT_FALSE(CUtil::CopyFiles(dir / "missing", dir / "box2"));
  EXPECT_FALSE(CUtil::CopyFiles(dir / "src", dir / "src/sub")) << "a folder into itself";
  EXPECT_FALSE(CUtil::PathExists(dir / "src/sub/src"));
}

TEST(UtilFileOperations, DeleteFiles) {
  TempDir dir;
  WriteFile(dir / "target.txt", "T");
  WriteFile(dir / "file.txt", "x");
  mkdir((dir / "tree").c_str(), 0700);
  mkdir((dir / "tree/sub").c_str(), 0700);
  WriteFile(dir / "tree/sub/f", "x");
  symlink((dir / "target.txt").c_str(), (dir / "tree/sub/link").c_str());
  symlink(dir.path().c_str(), (dir / "link-to-dir").c_str());

  EXPECT_TRUE(CUtil::DeleteFiles(dir / "file.txt"));
  EXPECT_FALSE(CUtil::PathExists(dir / "file.txt"));
  EXPECT_TRUE(CUtil::DeleteFiles(dir / "tree"));
  EXPECT_FALSE(CUtil::PathExists(dir / "tree"));
  EXPECT_TRUE(CUtil::DeleteFiles(dir / "link-to-dir/"));
  EXPECT_FALSE(CUtil::PathExists(dir / "link-to-dir"));
  EXPECT_EQ(ReadFile(dir / "target.txt"), "T");
  EXPECT_FALSE(CUtil::DeleteFiles(dir / "missing"));
}

// ----------------------------------------------------------------- old logs

TEST(UtilPurgeOldLogs, DeletesOnlyOldLogFiles) {
  TempDir dir;
  const std::string logs = dir / "logs";
  EXPECT_EQ(CUtil::PurgeOldLogs(logs, 3), 1);
  ASSERT_TRUE(IsFolder(logs)) << "created when missing";

  WriteFile(dir / "target.log", "t");
  SetAge(dir / "target.log", 4 * 86400);
  enum Kind { kFile, kFolder, kLink };
  const struct {
    const char* name;
    Kind kind;
    int ageDays;
    bool kept;
  } cases[] = {
      {"recent.log", kFile, 2, true},
      {"old.log", kFile, 4, false},
      {"old.txt", kFile, 4, true},
      {"old.log.bak", kFile, 4, true},
      {"folder.log", kFolder, 4, true},
      {"link.log", kLink, 4, true},
  };
  for (const auto& c : cases) {
    const std::string path = logs + "/" + c.name;
    if (c.kind == kFile) WriteFile(path, "x");
    if (c.kind == kFolder) mkdir(path.c_str(), 0700);
    if (c.kind == kLink) symlink((dir / "target.log").c_str(), path.c_str());
    SetAge(path, c.ageDays * 86400);
  }

  EXPECT_EQ(CUtil::PurgeOldLogs(logs, 3), 1);
  for (const auto& c : cases) EXPECT_EQ(CUtil::PathExists(logs + "/" + c.name), c.kept) << c.name;
  EXPECT_EQ(ReadFile(dir / "target.log"), "t") << "a link's target is never touched";
}

TEST(UtilPurgeOldLogs, AgeDoesNotDependOnTheTimeZone) {
  // One day with files 20 and 28 hours old: a limit taken from the local clock
  // reading would be off by up to 14 hours and keep or delete the wrong one.
  for (const char* zone : {"<+14>-14", "<-12>12", "UTC0"}) {
    ScopedEnv tz("TZ", zone);
    TempDir dir;
    WriteFile(dir / "young.log", "x");
    SetAge(dir / "young.log", 20 * 3600);
    WriteFile(dir / "aged.log", "x");
    SetAge(dir / "aged.log", 28 * 3600);
    CUtil::PurgeOldLogs(dir.path(), 1);
    EXPECT_TRUE(CUtil::PathExists(dir / "young.log")) << zone;
    EXPECT_FALSE(CUtil::PathExists(dir / "aged.log")) << zone;
  }
}

// ------------------------------------------------------------ conflict names

TEST(UtilConflictName, AppendsTheLocalTimeToTheMillisecond) {
  ScopedEnv tz("TZ", "<+05>-05");  // far enough from UTC to tell the two apart
  const time_t before = time(nullptr);
  const std::string name = CUtil::ConflictName("docs/a.txt");
  const time_t after = time(nullptr);

  const std::regex form(R"(docs/a\.txt\.conflict\((\d{4})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{3})\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, form)) << name;
  tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  local.tm_isdst = -1;
  const time_t stamped = mktime(&local);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  const std::string twice = CUtil::ConflictName(name);
  EXPECT_EQ(twice.rfind(name + ".conflict(", 0), 0u) << twice;
  EXPECT_EQ(twice.size(), name.size() + name.size() - std::string("docs/a.txt").size());
}

TEST(UtilConflictName, IsRecognisedOnlyWithTheWholeSuffixAndItsDigits) {
  const std::pair<const char*, bool> cases[] = {
      {"report.docx.conflict(2024-01-02-03-04-05-006)", true},
      {"a.conflict(2024-01-02-03-04-05-006)", true},
      {".conflict(2024-01-02-03-04-05-006)", false},        // nothing before it
      {"a.conflict(2024-01-02-03-04-05-06)", false},        // milliseconds cut short
      {"a.conflict(2024-01-02-03-04-05-006).txt", false},   // not at the end
      {"a.conflict(2024-01-02-03-04-05-00x)", false},
      {"a.conflict(2024_01-02-03-04-05-006)", false},
      {"a.Conflict(2024-01-02-03-04-05-006)", false},
      {"a.conflict(2024-01-02-03-04-05-006", false},
      {"report.docx", false},
  };
  for (const auto& [name, conflict] : cases) EXPECT_EQ(CUtil::IsConflictName(name), conflict) << name;
  EXPECT_TRUE(CUtil::IsConflictName(CUtil::ConflictName("a.txt")));
  EXPECT_EQ(CUtil::ConflictName("a").size(), 1 + CUtil::kConflictSuffixSize);
}

// ------------------------------------------------------------------ digests

class UtilDigest : public testing::Test {
 protected:
  void TearDown() override { CUtil::SetDigestUpperCase(0); }
};

TEST_F(UtilDigest, Md5HexFollowsTheCaseSwitch) {
  EXPECT_EQ(CUtil::DigestUpperCase(), 0) << "off at start";
  std::string out;
  ASSERT_TRUE(CUtil::Md5Hex("message digest", 14, out));
  EXPECT_EQ(out, "f96b697d7cb7938d525a2f31aaf161d0");
  const std::string binary("\0\xFF\x80", 3);
  ASSERT_TRUE(CUtil::Md5Hex(binary.data(), binary.size(), out));
  unsigned char digest[16];
  Md5Digest(binary.data(), binary.size(), digest);
  std::string expected;
  for (const unsigned char b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", b);
    expected += pair;
  }
  EXPECT_EQ(out, expected);

  CUtil::SetDigestUpperCase(1);
  ASSERT_TRUE(CUtil::Md5Hex("message digest", 14, out));
  EXPECT_EQ(out, "F96B697D7CB7938D525A2F31AAF161D0");

  out = "unchanged";
  EXPECT_FALSE(CUtil::Md5Hex("abc", 0, out));
  EXPECT_FALSE(CUtil::Md5Hex(nullptr, 3, out));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(UtilDigest, HexToBytesAndBack) {
  const unsigned char bytes[16] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF,
                                   0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  unsigned char out[16] = {};
  ASSERT_EQ(CUtil::HexToBytes("00017f80ABcdEfFF1032547698badcfe", out), 1);
  EXPECT_EQ(std::memcmp(out, bytes, 16), 0);

  std::string hex = "prefix:";
  EXPECT_EQ(CUtil::BytesToHex(bytes, hex), 1);
  EXPECT_EQ(hex, "prefix:00017F80ABCDEFFF1032547698BADCFE") << "appended, upper case";

  const char* const bad[] = {
      "",
      "00017f80abcdefff1032547698badcf",    // 31
      "00017f80abcdefff1032547698badcfe0",  // 33
      "00017f80abcdefff1032547698badcfg",
      "0x017f80abcdefff1032547698badcfe",
      "00017f80abcdefff 032547698badcfe",
      "-0017f80abcdefff1032547698badcfe",
  };
  for (const char* text : bad) {
    unsigned char untouched[16];
    std::memset(untouched, 0x5A, sizeof(untouched));
    EXPECT_EQ(CUtil::HexToBytes(text, untouched), 0) << text;
    EXPECT_EQ(untouched[0], 0x5A) << text;
  }
}

TEST_F(UtilDigest, BlockSignatureListsOneEntryPerBlock) {
  std::mt19937 random(4096);
  std::vector<unsigned char> data(3 * 4096 + 5);
  for (auto& b : data) b = static_cast<unsigned char>(random());

  for (const std::size_t length : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                   std::size_t{8192}, data.size()}) {
    std::string weak = "w:";
    std::string strong = "s:";
    int count = -1;
    EXPECT_EQ(CUtil::BlockSignatureLists(data.data(), length, weak, strong, count), 1);

    std::string expectedWeak = "w:";
    std::string expectedStrong = "s:";
    int blocks = 0;
    for (std::size_t offset = 0; offset < length; offset += 4096) {
      const std::size_t size = std::min<std::size_t>(4096, length - offset);
      expectedWeak += std::to_string(ComputeWeakSum(data.data() + offset, size).Value()) + ",";
      unsigned char digest[16];
      Md5Digest(data.data() + offset, size, digest);
      std::string hex;
      CUtil::BytesToHex(digest, hex);
      expectedStrong += hex + ",";
      ++blocks;
    }
    EXPECT_EQ(count, blocks) << length;
    EXPECT_EQ(weak, expectedWeak) << length;
    EXPECT_EQ(strong, expectedStrong) << length;
  }

  // 4097 bytes: the second entry is for a one-byte block.
  std::string weak, strong;
  int count = 0;
  CUtil::BlockSignatureLists(data.data(), 4097, weak, strong, count);
  EXPECT_EQ(count, 2);
  const int8_t last = static_cast<int8_t>(data[4096]);
  const uint32_t lastSum = (static_cast<uint32_t>(last) & 0xFFFF) + (static_cast<uint32_t>(last) << 16);
  EXPECT_EQ(weak.substr(weak.find(',') + 1), std::to_string(lastSum) + ",");
}

TEST_F(UtilDigest, BlockSignatureListsKnownValues) {
  CUtil::SetDigestUpperCase(0);  // block lists are upper case whatever the switch says
  const unsigned char bytes[] = {0x01, 0x02, 0x03};
  std::string weak, strong;
  int count = 0;
  CUtil::BlockSignatureLists(bytes, sizeof(bytes), weak, strong, count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(weak, "655366,");
  EXPECT_EQ(strong, "5289DF737DF57326FCDD22597AFB1FAC,");

  weak = strong = "";
  count = 7;
  CUtil::BlockSignatureLists(bytes, 0, weak, strong, count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(weak, "");
  EXPECT_EQ(strong, "");
}

// --------------------------------------------------------- text conversions

const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";            // 中文
const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文

TEST_F(UtilCodePage, ConversionsThroughAGbkCodePage) {
  platform::SetLocalCodePage("GBK");
  std::string text = kZhongWenUtf8 + "/a.txt";
  CUtil::Utf8ToAnsi(text);
  EXPECT_EQ(text, kZhongWenGbk + "/a.txt");
  CUtil::AnsiToUtf8(text);
  EXPECT_EQ(text, kZhongWenUtf8 + "/a.txt");

  const struct {
    const char* what;
    bool toAnsi;
    std::string input;
    std::string output;
  } lossy[] = {
      {"character GBK lacks", true, "a\xF0\x9F\x98\x80" "b", "a?b"},
      {"invalid UTF-8", true, "a\xC3" "b", "a?b"},
      {"invalid GBK", false, "a\xFF" "b", "a?b"},
      {"GBK cut in half at the end", false, "a\xD6", "a?"},
  };
  for (const auto& c : lossy) {
    std::string t = c.input;
    if (c.toAnsi) {
      CUtil::Utf8ToAnsi(t);
    } else {
      CUtil::AnsiToUtf8(t);
    }
    EXPECT_EQ(t, c.output) << c.what;
  }

  EXPECT_EQ(CUtil::XmlText(kZhongWenGbk + " & <b>&amp;"), kZhongWenUtf8 + " &amp; <b>&amp;amp;");
}

TEST_F(UtilCodePage, ConversionsAreCopiesUnderUtf8) {
  platform::SetLocalCodePage("UTF-8");
  const std::string input = kZhongWenUtf8 + " \xFF broken";
  std::string text = input;
  CUtil::Utf8ToAnsi(text);
  EXPECT_EQ(text, input);
  CUtil::AnsiToUtf8(text);
  EXPECT_EQ(text, input);
  EXPECT_EQ(CUtil::XmlText("a&b&&c\"<>'"), "a&amp;b&amp;&amp;c\"<>'");
  EXPECT_EQ(CUtil::XmlText(""), "");
}

TEST_F(UtilCodePage, ChnDecode) {
  LogCapture log;
  platform::SetLocalCodePage("GBK");
  EXPECT_EQ(CUtil::ChnDecode("&#x4E2D;&#x6587;.txt"), kZhongWenGbk + ".txt");
  platform::SetLocalCodePage("UTF-8");
  EXPECT_EQ(CUtil::ChnDecode(std::string("&#x4E2D;&#x6587;.txt")), kZhongWenUtf8 + ".txt");

  // 2080 bytes is the longest text taken.
  const std::string longest = std::string(2072, 'a') + "&#x4E2D;";
  EXPECT_EQ(CUtil::ChnDecode(longest), std::string(2072, 'a') + "\xE4\xB8\xAD");
  EXPECT_FALSE(log.Contains("invalid input string"));

  const std::string tooLong = longest + "b";
  const struct {
    const char* what;
    const char* input;
    const char* message;
  } refused[] = {
      {"null", nullptr, "invalid input string\r\n"},
      {"2081 bytes", tooLong.c_str(), "invalid input string, too long string\r\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(CUtil::ChnDecode(c.input), "") << c.what;
    EXPECT_TRUE(log.Contains(std::string("<error>[CUtil::ChnDecode]: ") + c.message)) << c.what << "\n" << log.Text();
  }
}

TEST_F(UtilCodePage, ChnDecodeFromManyThreads) {
  platform::SetLocalCodePage("GBK");
  const std::vector<std::pair<std::string, std::string>> work = {
      {"&#x4E2D;&#x6587;", kZhongWenGbk},
      {"&#x9A8C;&#x8BC1;", "\xD1\xE9\xD6\xA4"},  // 验证
      {"caf&#xe9;.txt", "caf\xA8\xA6.txt"},
      {"plain.txt", "plain.txt"},
  };
  std::vector<int> wrong(work.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < work.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (CUtil::ChnDecode(work[t].first) != work[t].second) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < work.size(); ++t) EXPECT_EQ(wrong[t], 0) << work[t].first;
}

// -------------------------------------------------------- reason code texts

const struct {
  int code;
  const char* text;
} kReasonTexts[] = {
      {1, "重复用户"},
      {2, "主机名不存在"},
      {3, "旧文件不存在"},
      {4, "旧文件被删除"},
      {5, "目录"},
      {6, "密码不正确"},
      {7, "文件不存在"},
      {8, "服务器数据库错误"},
      {9, "请求数据流错误"},
      {10, "操作对象不是目录"},
      {11, "文件未删除"},
      {12, "目录没有版本信息"},
      {13, "服务器系统内存不足"},
      {14, "目录已经被共享"},
      {15, "目录不是共享目录"},
      {16, "文件格式错误"},
      {17, "目录拥有者不能离开共享"},
      {18, "您不是目录拥有者"},
      {19, "文件不属于你"},
      {20, "父目录不存在"},
      {21, "关键字不存在"},
      {22, "用户状态错误"},
      {23, "用户不存在"},
      {24, "服务器流错误"},
      {25, "文件总容量超出最大限额"},
      {26, "修改文件名：新文件"},
      {27, "存储相同的版本"},
      {28, "主机名不匹配"},
      {29, "验证码失效"},
};

TEST_F(UtilCodePage, ServerErrorTextUnderUtf8) {
  platform::SetLocalCodePage("UTF-8");
  for (const auto& r : kReasonTexts) EXPECT_EQ(CUtil::ServerErrorText(r.code), r.text) << r.code;
  for (const int code : {0, 30, -1, 1000, INT_MIN, INT_MAX}) EXPECT_EQ(CUtil::ServerErrorText(code), "") << code;
}

TEST_F(UtilCodePage, ServerErrorTextUnderGbk) {
  platform::SetLocalCodePage("GBK");
  EXPECT_EQ(CUtil::ServerErrorText(29), "\xD1\xE9\xD6\xA4\xC2\xEB\xCA\xA7\xD0\xA7");  // 验证码失效
  for (const auto& r : kReasonTexts) {
    std::string back;
    ASSERT_TRUE(ConvertStrict("GBK", "UTF-8", CUtil::ServerErrorText(r.code), back)) << r.code;
    EXPECT_EQ(back, r.text) << r.code;
  }
  EXPECT_EQ(CUtil::ServerErrorText(30), "");
}

// ------------------------------------------------------ installation values

class UtilRegistry : public testing::Test {
 protected:
  void SetUp() override { std::remove(platform::RegistryFile().c_str()); }
  void TearDown() override { std::remove(platform::RegistryFile().c_str()); }
};

TEST_F(UtilRegistry, RootPathRoundTripWithinItsBuffer) {
  std::string out = "untouched";
  EXPECT_FALSE(CUtil::ReadRootPath(out));
  EXPECT_FALSE(CUtil::ReadInstallPath(out));

  ASSERT_TRUE(CUtil::WriteRootPath("/home/user/Vessa"));
  ASSERT_TRUE(CUtil::ReadRootPath(out));
  EXPECT_EQ(out, "/home/user/Vessa");

  const std::string longest(159, 'r');
  ASSERT_TRUE(CUtil::WriteRootPath(longest));
  ASSERT_TRUE(CUtil::ReadRootPath(out));
  EXPECT_EQ(out, longest);

  EXPECT_FALSE(CUtil::WriteRootPath(std::string(160, 'r'))) << "could never be read back";
  ASSERT_TRUE(CUtil::ReadRootPath(out));
  EXPECT_EQ(out, longest) << "the old value stays";
}

TEST_F(UtilRegistry, InstallPathReadsUpTo79Bytes) {
  std::string out;
  ASSERT_TRUE(platform::RegistryWrite("install_path", std::string(79, 'i')));
  ASSERT_TRUE(CUtil::ReadInstallPath(out));
  EXPECT_EQ(out, std::string(79, 'i'));
  ASSERT_TRUE(platform::RegistryWrite("install_path", std::string(80, 'i')));
  EXPECT_FALSE(CUtil::ReadInstallPath(out));
  // The root path has the larger buffer.
  ASSERT_TRUE(platform::RegistryWrite("root_path", std::string(80, 'r')));
  EXPECT_TRUE(CUtil::ReadRootPath(out));
}

// -------------------------------------------------------------------- proxy

TEST(UtilProxy, SystemProxyFromTheEnvironment) {
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv upper("HTTP_PROXY", std::nullopt);
  ScopedEnv all("all_proxy", std::nullopt);
  ScopedEnv secure("https_proxy", std::nullopt);
  ScopedEnv secureUpper("HTTPS_PROXY", std::nullopt);
  ScopedEnv allUpper("ALL_PROXY", std::nullopt);
  std::string out = "untouched";
  EXPECT_FALSE(CUtil::GetIEProxySet(out));

  setenv("http_proxy", "http://user:secret@proxy.example:3128/", 1);
  ASSERT_TRUE(CUtil::GetIEProxySet(out));
  EXPECT_EQ(out, "proxy.example:3128");
  EXPECT_EQ(CUtil::ProxyHost(out), "proxy.example");
  EXPECT_EQ(CUtil::ProxyPort(out), "3128");
}

TEST(UtilProxy, SplitAtTheLastColon) {
  const struct {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"proxy:8080", "proxy", "8080"},
      {"proxy", "proxy", "80"},
      {"", "", ""},
      {"[::1]:3128", "[::1]", "3128"},
      {"a:b:c", "a:b", "c"},
      {"host:", "host", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CUtil::ProxyHost(c.address), c.host) << c.address;
    EXPECT_EQ(CUtil::ProxyPort(c.address), c.port) << c.address;
  }
}

// ------------------------------------------------------------------- Base64

TEST(UtilBase64, Rfc4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    std::string encoded = "stale";
    EXPECT_EQ(CUtil::Base64Encode(c.plain, std::strlen(c.plain), encoded), static_cast<int>(std::strlen(c.encoded)));
    EXPECT_EQ(encoded, c.encoded);
    std::string decoded = "stale";
    CUtil::Base64Decode(c.encoded, decoded);
    EXPECT_EQ(decoded, c.plain) << c.encoded;
  }
}

TEST(UtilBase64, DecodeSkipsStrangersAndStopsAtPadding) {
  const struct {
    const char* encoded;
    std::string plain;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {" Zm 9v\t", "foo"},
      {"Zm9v*Ym-Fy_", "foobar"},
      {"Zg==Zm9v", "f"},
      {"Zm8", "fo"},
      {"Zg", "f"},
      {"Zm9vY", "foo"},
      {"=Zm9v", ""},
      {"AP8A", std::string("\x00\xFF\x00", 3)},
  };
  for (const auto& c : cases) {
    std::string decoded;
    CUtil::Base64Decode(c.encoded, decoded);
    EXPECT_EQ(decoded, c.plain) << c.encoded;
  }
}

TEST(UtilBase64, BinaryRoundTripWithoutLineBreaks) {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  bytes += "xy";  // not a multiple of three
  std::string encoded;
  const int length = CUtil::Base64Encode(bytes.data(), bytes.size(), encoded);
  EXPECT_EQ(length, static_cast<int>(encoded.size()));
  EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  std::string decoded;
  CUtil::Base64Decode(encoded, decoded);
  EXPECT_EQ(decoded, bytes);
}

TEST(UtilBase64, Passwords) {
  EXPECT_EQ(CUtil::EncodePassword(""), "");
  EXPECT_EQ(CUtil::DecodePassword(""), "");
  EXPECT_EQ(CUtil::EncodePassword("secret"), "c2VjcmV0");
  for (const std::string password : {"secret", "p@ss w\xC3\xB6rd&=;", "\xD6\xD0\xCE\xC4", "a"}) {
    EXPECT_EQ(CUtil::DecodePassword(CUtil::EncodePassword(password)), password);
  }
}

// ------------------------------------------------------------ decompression

std::string CompressToBase64(const std::string& plain) {
  std::string compressed(compressBound(plain.size()), '\0');
  uLongf size = compressed.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                      reinterpret_cast<const Bytef*>(plain.data()), plain.size(), Z_BEST_COMPRESSION),
            Z_OK);
  compressed.resize(size);
  std::string encoded;
  CUtil::Base64Encode(compressed.data(), compressed.size(), encoded);
  return encoded;
}

std::string Listing() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "<file><path>R/docs/" + std::to_string(i) + ".txt</path></file>";
  return text;
}

TEST(UtilUnCompress, InflatesWhatZlibCompressed) {
  const std::string plain = Listing();
  std::vector<char> out(plain.size() + 4, '\0');
  std::size_t inflated = 0;
  ASSERT_TRUE(CUtil::UnCompress(CompressToBase64(plain), out.data(), out.size(), &inflated));
  EXPECT_EQ(inflated, plain.size());
  EXPECT_EQ(std::string(out.data()), plain);
  // Exactly the room needed is enough, and the length is optional.
  std::vector<char> exact(plain.size());
  ASSERT_TRUE(CUtil::UnCompress(CompressToBase64(plain), exact.data(), exact.size()));
  EXPECT_EQ(std::string(exact.data(), exact.size()), plain);
}

TEST(UtilUnCompress, FailuresLeaveGarbage) {
  const std::string plain = Listing();
  const std::string good = CompressToBase64(plain);
  std::string truncatedBytes;
  CUtil::Base64Decode(good, truncatedBytes);
  truncatedBytes.resize(truncatedBytes.size() / 2);
  std::string truncated;
  CUtil::Base64Encode(truncatedBytes.data(), truncatedBytes.size(), truncated);
  std::string notZlib;
  CUtil::Base64Encode("hello world", 11, notZlib);
  std::string badSumBytes;
  CUtil::Base64Decode(good, badSumBytes);
  badSumBytes.back() = static_cast<char>(badSumBytes.back() ^ 1);  // the trailer's Adler-32
  std::string badSum;
  CUtil::Base64Encode(badSumBytes.data(), badSumBytes.size(), badSum);

  const struct {
    const char* what;
    std::string input;
    std::size_t capacity;
    const char* logged;  // null: no zlib call to fail
  } cases[] = {
      {"not zlib data", notZlib, 64, " UnCompress string fail, error code :-3\r\n"},
      {"larger than the buffer", good, plain.size() / 2, " UnCompress string fail, error code :-5\r\n"},
      {"stream cut in half", truncated, plain.size() + 4, " UnCompress string fail, error code :-3\r\n"},
      {"checksum does not match", badSum, plain.size() + 4, " UnCompress string fail, error code :-3\r\n"},
      {"no Base64 at all", "%%%%", 64, " UnCompress string fail, error code :"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<char> out(c.capacity, 'Z');
    std::size_t inflated = 12345;
    EXPECT_FALSE(CUtil::UnCompress(c.input, out.data(), out.size(), &inflated)) << c.what;
    EXPECT_STREQ(out.data(), "garbage") << c.what;
    EXPECT_EQ(inflated, 12345u) << c.what;
    EXPECT_TRUE(log.Contains(std::string("<error>[CUtil::UnCompress]: ") + c.logged)) << c.what << "\n" << log.Text();
  }

  char small[7];
  std::memset(small, 'Z', sizeof(small));
  EXPECT_FALSE(CUtil::UnCompress(good, small, sizeof(small))) << "no room for garbage";
  EXPECT_EQ(std::string(small, sizeof(small)), std::string(7, 'Z'));
}

}  // namespace
