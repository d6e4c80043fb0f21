// A change the watcher reports counts as this program's own only while the
// entry is exactly as this program left it: any later edit is somebody
// else's, and must not be missed.
#include "store/OwnChanges.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/ParamName.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// One scenario: makeHere runs before Record and counts as this program's own change; after runs
// between Record and IsOwn and does not count; own is the answer IsOwn must give.
struct Case {
  const char* name;
  std::function<void(const std::string& path)> makeHere;  // recorded
  std::function<void(const std::string& path)> after;      // not recorded
  bool own;
};

// Sets only the modification time, to seconds past the epoch, and leaves the access time untouched
// through UTIME_OMIT. A symbolic link is changed itself, not its target.
void SetTime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Used where a case has no step. "Removal" uses it on both sides, so Record is given a path that
// does not exist.
const auto kNothing = [](const std::string&) {};

class OwnChangesTest : public ::testing::TestWithParam<Case> {};

TEST_P(OwnChangesTest, AReportIsOwnOnlyWhileTheEntryIsAsLeftHere) {
  TempDir dir;
  COwnChanges own(platform::RealFileSystem());
  own.SetFolder(dir.path());
  const std::string path = dir / "entry";
  GetParam().makeHere(path);
  // Only changes made before this call count as the program's own.
  own.Record(path);
  GetParam().after(path);
  EXPECT_EQ(own.IsOwn(path), GetParam().own);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OwnChangesTest,
    ::testing::Values(
        Case{"FileAsWritten", [](const std::string& p) { WriteFile(p, "abc"); }, kNothing, true},
        Case{"FileRewrittenAfter", [](const std::string& p) { WriteFile(p, "abc"); },
             [](const std::string& p) { WriteFile(p, "xyz"); }, false},
        Case{"FileRetimedAfter", [](const std::string& p) { WriteFile(p, "abc"); },
             [](const std::string& p) { SetTime(p, 1000000); }, false},
        Case{"FileRemovedAfter", [](const std::string& p) { WriteFile(p, "abc"); },
             [](const std::string& p) { fs::remove(p); }, false},
        Case{"Removal", kNothing, kNothing, true},
        Case{"RemovalThenMadeByAnother", kNothing, [](const std::string& p) { WriteFile(p, "new"); }, false},
        Case{"FolderFilledAfter", [](const std::string& p) { fs::create_directory(p); },
             [](const std::string& p) { WriteFile(p + "/inside", "x"); }, true},
        Case{"FolderReplacedByAFile", [](const std::string& p) { fs::create_directory(p); },
             [](const std::string& p) {
               // Removing and then writing puts a file where the recorded folder was.
               fs::remove(p);
               WriteFile(p, "x");
             },
             false}),
    ByRowName());

// Record on a path outside the folder given to SetFolder leaves that path not own. After Forget
// returns true, even a recorded entry is no longer own.
TEST(OwnChangesLimitsTest, OnlyEntriesBelowTheFolderAndNothingAfterForget) {
  TempDir dir;
  TempDir elsewhere;
  COwnChanges own(platform::RealFileSystem());
  own.SetFolder(dir.path());
  WriteFile(dir / "a", "1");
  WriteFile(elsewhere / "b", "2");
  own.Record(dir / "a");
  own.Record(elsewhere / "b");
  EXPECT_TRUE(own.IsOwn(dir / "a"));
  EXPECT_FALSE(own.IsOwn(elsewhere / "b"));
  EXPECT_FALSE(own.IsOwn(dir / "never-recorded"));
  EXPECT_TRUE(own.Forget());
  EXPECT_FALSE(own.IsOwn(dir / "a"));
}

}  // namespace
