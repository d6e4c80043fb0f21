/*
 * Checks how left-out folders are written, stored and looked up, and how they rank against the
 * ignore rules. A given folder is normalised to one leading slash with no repeated or trailing
 * slashes. One that is the root or has a "." or ".." part becomes empty and is dropped from lists.
 * A scope keeps the normal folders of its list, less those inside another, and finds which of them
 * holds a path.
 */
#include "store/SyncScope.h"

#include <gtest/gtest.h>

namespace {

using Exclusion = CSyncScope::Exclusion;

TEST(SyncScope, LeftOutFoldersAreNormalisedAndUnsafeOnesDropped) {
  struct Case {
    const char* given;
    const char* normal;
  };
  const Case cases[] = {
      {"/big", "/big"},       {"big/", "/big"},       {"//a//b/", "/a/b"}, {"a b/c:d", "/a b/c:d"},
      {"/", ""},              {"", ""},               {"/a/../b", ""},     {"./a", ""},
      {"/a/.", ""},           {"..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalLeftOutFolder(c.given), c.normal) << c.given;
  // "\r\n" counts as one line end, the empty line and "../x" are skipped, and the rest are
  // normalised.
  EXPECT_EQ(ParseLeftOutFolders("/a\r\n\n../x\nb/c/\n"), (std::vector<std::string>{"/a", "/b/c"}));
  // The root is dropped, and each kept folder ends with "\n", the last one too.
  EXPECT_EQ(LeftOutFoldersText({"b/", "/", "/a/c"}), "/b\n/a/c\n");
  using List = std::vector<std::string>;
  EXPECT_EQ(WithLeftOut({"/a", "/b"}, "a/", true), (List{"/b", "/a"}));  // once, at the end
  // With false the folder's normal form is taken out instead of added.
  EXPECT_EQ(WithLeftOut({"/a", "/b"}, "/a", false), (List{"/b"}));
  // An unsafe folder changes nothing, even when adding.
  EXPECT_EQ(WithLeftOut({"/a"}, "..", true), (List{"/a"}));
}

// A folder is found at any depth below a left-out one, and only on a name
// boundary: "/a-b" and "/ab" sort between "/a" and "/a/..." but are not in it.
TEST(SyncScope, WhatLiesInALeftOutFolderIsFoundAndNothingElse) {
  const CSyncScope scope(CIgnoreRules("", false), {"/a/", "/a/x/y", "/m/n", "/a"});
  // "/a/" and "/a" are one folder and "/a/x/y" lies inside it, so two folders remain, "/a" first.
  EXPECT_EQ(scope.LeftOutFolders(), (std::vector<std::string>{"/a", "/m/n"}));
  struct Case {
    const char* path;
    const char* folder;
  };
  const Case cases[] = {
      {"/a", "/a"},        {"a", "/a"},          {"/a/", "/a"},      {"/a/x/y/z.txt", "/a"},
      {"/a-b", ""},        {"/ab/c", ""},        {"/", ""},          {"/m", ""},
      {"/m/n/o", "/m/n"},  {"/m/no", ""},        {"/b/a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.LeftOutFolderOf(c.path), c.folder) << c.path;
}

TEST(SyncScope, ALeftOutFolderWinsOverTheRulesAndTheRulesFileIsAlwaysOut) {
  // "/big/keep.tmp" is brought back by the "!" rule yet is still reported as left out, so the
  // folder counts ahead of the rules.
  const CSyncScope scope(CIgnoreRules("*.tmp\n!/big/keep.tmp\n", true), {"/big"});
  EXPECT_EQ(scope.Excluded("/big/keep.tmp", false), Exclusion::kLeftOut);
  EXPECT_EQ(scope.Excluded("/x.tmp", false), Exclusion::kIgnored);
  EXPECT_EQ(scope.Excluded("/notes.txt~", false), Exclusion::kIgnored);  // the default list
  EXPECT_EQ(scope.Excluded("/x.txt", false), Exclusion::kNone);
  // A scope built with no arguments still ignores the rules file, but unlike the one above it does
  // not ignore "notes.txt~".
  EXPECT_EQ(CSyncScope().Excluded("/.vessaignore", false), Exclusion::kIgnored);
  EXPECT_EQ(CSyncScope().Excluded("/notes.txt~", false), Exclusion::kNone);
}

}  // namespace
