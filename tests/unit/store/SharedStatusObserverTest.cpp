// What the shared status block tells its observer: each path added with a
// status and each status that changes, in the block's lower case, and the
// clearing; never progress alone, nor what the block refused.
#include <gtest/gtest.h>

#include "store/Sharedfilestatus.h"
#include "tests/unit/store/FileCacheFixture.h"

namespace {

// Records each notification as a string, "key=status" for a change and "cleared" for a clearing,
// so one step's notifications compare as a single vector.
class RecordingObserver : public IStatusObserver {
 public:
  void StatusChanged(std::string_view key, int32_t status) override {
    told.push_back(std::string(key) + "=" + std::to_string(status));
  }
  void StatusCleared() override { told.push_back("cleared"); }
  // Hands back what was recorded since the last call and empties the record, so each check sees
  // only the step just before it.
  std::vector<std::string> Take() { return std::exchange(told, {}); }

  std::vector<std::string> told;
};

struct UpdateCase {
  const char* name;
  std::string path;
  int32_t status, total, done;
  std::vector<std::string> told;
};

TEST(SharedStatusObserverTest, IsToldOfNewPathsAndChangedStatusesOnly) {
  const std::string name = UniqueBlockName();
  auto observer = std::make_shared<RecordingObserver>();
  {
    CSharedFileStatus block;
    ASSERT_EQ(block.Create(name), 1);
    block.SetObserver(observer);
    block.Clear();
    EXPECT_EQ(observer->Take(), std::vector<std::string>{"cleared"});
    // The cases run in order on one block, so each expectation depends on the ones before.
    // "/ROOT/a.txt" is the path already added, and b.txt's progress with status -1 tells nothing,
    // so its later status 4 is its first.
    const UpdateCase cases[] = {
        {"a new path", "/Root/A.txt", 1, -1, -1, {"/root/a.txt=1"}},
        {"the same status again", "/root/a.txt", 1, -1, -1, {}},
        {"progress alone", "/ROOT/a.txt", -1, 100, 4, {}},
        {"a status with progress", "/root/a.txt", 2, 100, 8, {"/root/a.txt=2"}},
        {"in step", "/root/a.txt", 3, -1, -1, {"/root/a.txt=3"}},
        {"a new path without a status", "/root/b.txt", -1, 10, 0, {}},
        {"that path's first status", "/root/b.txt", 4, -1, -1, {"/root/b.txt=4"}},
        {"a path too long for the block", "/" + std::string(259, 'x'), 1, -1, -1, {}},
    };
    for (const UpdateCase& test : cases) {
      block.Update(test.path, test.status, test.total, test.done);
      EXPECT_EQ(observer->Take(), test.told) << test.name;
    }
    // Adds new paths until Update stops returning 1, leaving no room for the next one; the Take
    // after this drops their notifications.
    for (int i = 0; block.Update("/root/fill-" + std::to_string(i), 1, -1, -1) == 1; ++i) {
    }
    observer->Take();
    EXPECT_EQ(block.Update("/root/one-too-many", 1, -1, -1), 0);
    EXPECT_TRUE(observer->Take().empty()) << "a path the full block refused";
    // a.txt already has a place in the block, so going from 3 back to 1 needs no room and is still
    // told.
    block.Update("/root/a.txt", 1, -1, -1);
    EXPECT_EQ(observer->Take(), std::vector<std::string>{"/root/a.txt=1"}) << "a full block still changes";
  }
  // The closing brace destroys the block, which tells the observer of a clearing; the shared
  // pointer keeps the observer alive past it.
  EXPECT_EQ(observer->Take(), std::vector<std::string>{"cleared"}) << "the block's end clears it";
  platform::CSharedMemory::Unlink(name);
}

}  // namespace
