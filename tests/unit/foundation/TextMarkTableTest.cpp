#include "foundation/TextMarkTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string PathNumber(int n) { return "/folder-" + std::to_string(n / 100) + "/file-" + std::to_string(n) + ".txt"; }

// Enough keys to grow the table several times; every one is found again with
// its last value, replacing does not add, and near misses are not found.
TEST(TextMarkTableTest, KeepsTheLastValueOfEveryKeyAcrossGrowth) {
  CTextMarkTable marks;
  constexpr int kKeys = 50000;
  for (int n = 0; n < kKeys / 2; ++n) ASSERT_TRUE(marks.Set(PathNumber(n), 0));
  marks.Reserve(kKeys);  // rehashes what it holds
  for (int n = kKeys / 2; n < kKeys; ++n) ASSERT_TRUE(marks.Set(PathNumber(n), 0));
  for (int n = 0; n < kKeys; n += 2) ASSERT_TRUE(marks.Set(PathNumber(n), 1));
  EXPECT_EQ(marks.Size(), static_cast<std::size_t>(kKeys));
  for (int n = 0; n < kKeys; ++n) {
    int32_t value = -1;
    ASSERT_TRUE(marks.Find(PathNumber(n), value)) << n;
    EXPECT_EQ(value, n % 2 == 0 ? 1 : 0) << n;
  }
  int32_t untouched = 7;
  EXPECT_FALSE(marks.Find(PathNumber(kKeys), untouched));
  EXPECT_FALSE(marks.Find(PathNumber(1) + "x", untouched));
  EXPECT_FALSE(marks.Find("", untouched));
  EXPECT_EQ(untouched, 7);
}

TEST(TextMarkTableTest, AnEmptyTableFindsNothingAndAnEmptyKeyIsAKey) {
  CTextMarkTable marks;
  int32_t value = 3;
  EXPECT_FALSE(marks.Find("/a", value));
  ASSERT_TRUE(marks.Set("", -2));
  ASSERT_TRUE(marks.Find("", value));
  EXPECT_EQ(value, -2);
  EXPECT_FALSE(marks.Find("/a", value));
}

}  // namespace
