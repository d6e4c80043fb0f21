/*
 * Checks that CaseName turns free words into one test name: each word gets a leading capital,
 * spaces, tabs, dashes and punctuation vanish, underscores and digits stay, and non-ASCII
 * characters are dropped.
 */
#include "tests/support/ParamName.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseNameTest, WordsBecomeOneNameOfOnlyWhatGtestTakes) {
  const struct {
    const char* words;
    const char* name;
  } cases[] = {
      {"FileAsWritten", "FileAsWritten"},
      {"a listed name of 5000 bytes", "AListedNameOf5000Bytes"},
      {"a name with \"quotes\", a/slash and a\\backslash", "ANameWithQuotesASlashAndABackslash"},
      {"kept_underscore  and-dash", "Kept_underscoreAndDash"},
      {"中文 name\t2", "Name2"},
  };
  for (const auto& c : cases) EXPECT_EQ(CaseName(c.words), c.name) << c.words;
}

}  // namespace
