#include "store/InfoTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "store/FileInfo.h"

namespace {

std::string KeyNumber(int n) { return "/f-" + std::to_string(n % 37) + "/e-" + std::to_string(n) + ".txt"; }

// Look-ups start next to the last row found: whatever the order of the
// look-ups (forward, backward, scattered, repeated), each finds its own row,
// and keys that fall between, before or after the rows find none.
TEST(InfoTableTest, FindsEveryKeyInAnyOrderOfLookUps) {
  constexpr int kRows = 3000;
  std::vector<int> order(kRows);
  for (int n = 0; n < kRows; ++n) order[n] = n;
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  CInfoTable table;
  for (const int n : order) ASSERT_TRUE(table.Add(KeyNumber(n), CFileInfo(KeyNumber(n), 0, n)));
  ASSERT_TRUE(table.Add(KeyNumber(5), CFileInfo("a second /5", 0, -1)));  // the first added stays
  table.Finish();
  ASSERT_EQ(table.Size(), static_cast<std::size_t>(kRows));

  std::vector<std::size_t> sorted(kRows);
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::vector<std::size_t> backward(sorted.rbegin(), sorted.rend());
  std::vector<std::size_t> scattered = sorted;
  std::shuffle(scattered.begin(), scattered.end(), random);
  CFileInfo row;
  for (const auto* walk : {&sorted, &backward, &scattered}) {
    for (const std::size_t index : *walk) {
      const std::string key(table.Key(index));
      ASSERT_EQ(table.Find(key), index) << key;
      ASSERT_EQ(table.Find(key), index) << key << " again";
      table.Get(index, row);
      EXPECT_EQ(row.path, key);
      ASSERT_EQ(table.Find(key + "~"), CInfoTable::kNone) << key;  // sorts right after it
    }
  }
  table.Get(table.Find(KeyNumber(5)), row);
  EXPECT_EQ(row.size, 5);
  EXPECT_EQ(table.Find(""), CInfoTable::kNone);
  EXPECT_EQ(table.Find("~"), CInfoTable::kNone);
  CInfoTable empty;
  empty.Finish();
  EXPECT_EQ(empty.Find(KeyNumber(1)), CInfoTable::kNone);
}

}  // namespace
