/*
 * Checks CIgnoreRules by building it from a rule text and asking Ignored about one path at a time,
 * either as a file or as a folder. The first test runs a table of rows. Each row gets a fresh rule
 * set, and the default list goes ahead of the user's rules when the row asks for it. The second
 * test sets star-heavy patterns against a 4096-byte name and a 2048-level path. The third goes
 * past each size bound and checks that Complete reports the loss while earlier rules still work.
 */
#include "store/IgnoreRules.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

// Named values for the isFolder column, so each row reads as file or folder rather than as a bare
// bool.
constexpr bool kFile = false;
constexpr bool kFolder = true;

// One table row holds the rule text, the path asked about, whether it is asked as a folder, and
// the expected answer. withDefaults defaults to false, so most rows give only four fields; a fifth
// field of true puts the default list ahead of the rule text.
struct IgnoreCase {
  const char* rules;
  const char* path;
  bool isFolder;
  bool ignored;
  bool withDefaults = false;
};

TEST(IgnoreRules, FollowGitignoreSyntax) {
  // Rules within one text are joined by newlines, and when several match, the last matching rule
  // decides, as the negation rows show.
  const IgnoreCase cases[] = {
      // a name pattern matches at any depth; a leading '/' on the path is optional
      {"a.txt", "a.txt", kFile, true},
      {"a.txt", "docs/a.txt", kFile, true},
      {"a.txt", "/docs/a.txt", kFile, true},
      {"a.txt", "b.txt", kFile, false},
      {"a.txt", "a.txt.bak", kFile, false},
      {"a.txt", "A.txt", kFile, false},
      {"*", "/", kFolder, false},
      {"", "a.txt", kFile, false},
      // comments, blank lines, escapes, trailing spaces, CRLF, byte-order mark
      {"# a.txt\n\n  \n", "# a.txt", kFile, false},
      {"\\#a", "#a", kFile, true},
      {"\\!a", "!a", kFile, true},
      {"a.txt   ", "a.txt", kFile, true},
      {"a\\ ", "a ", kFile, true},
      {"a\\ ", "a", kFile, false},
      {" a", "a", kFile, false},
      {"a.txt\r\nb.txt\r\n", "a.txt", kFile, true},
      {"a.txt\r\nb.txt \r\n", "b.txt", kFile, true},
      {"\xEF\xBB\xBF"
       "a.txt",
       "a.txt", kFile, true},
      // negation: the last matching rule decides
      {"*.log\n!keep.log", "keep.log", kFile, false},
      {"*.log\n!keep.log", "other.log", kFile, true},
      {"!keep.log\n*.log", "keep.log", kFile, true},
      // folders only
      {"build/", "build", kFolder, true},
      {"build/", "build", kFile, false},
      {"build/", "src/build", kFolder, true},
      {"build/", "build/x/y.o", kFile, true},
      {"build/", "src/build.o", kFile, false},
      // a '/' at the start or in the middle anchors
      {"/a.txt", "a.txt", kFile, true},
      {"/a.txt", "docs/a.txt", kFile, false},
      {"docs/a.txt", "docs/a.txt", kFile, true},
      {"docs/a.txt", "x/docs/a.txt", kFile, false},
      {"/build/", "build/x", kFile, true},
      {"/build/", "src/build/x", kFile, false},
      {"a\\/b", "a/b", kFile, true},
      {"[/a]", "a", kFile, true},
      {"[/a]", "x/a", kFile, false},
      // '*' and '?' within one name, byte-wise
      {"*.o", "a/b/c.o", kFile, true},
      {"docs/*.txt", "docs/a.txt", kFile, true},
      {"docs/*.txt", "docs/sub/a.txt", kFile, false},
      {"/a*b", "a/b", kFile, false},
      {"x?y/z", "x/y/z", kFile, false},
      {"d?c", "doc", kFile, true},
      {"d?c", "dc", kFile, false},
      {"?.txt", "\xC3\xA9.txt", kFile, false},
      {"??.txt", "\xC3\xA9.txt", kFile, true},
      {"*.txt", "\xC3\xBC.txt", kFile, true},
      {"\\*", "*", kFile, true},
      {"\\*", "a", kFile, false},
      {"a*b*c", "aXbYbZc", kFile, true},
      {"a*b*c", "aXbYbZ", kFile, false},
      // '*' as the only wildcard: pieces in order, never overlapping
      {"a*a", "a", kFile, false},
      {"a*a", "aa", kFile, true},
      {"ab*ba", "aba", kFile, false},
      {"a*b*a", "aba", kFile, true},
      {"a*bb*a", "abba", kFile, true},
      {"a*bb*a", "abab", kFile, false},
      {"*x*", "x", kFile, true},
      {"**", "anything", kFile, true},
      {"*.o", ".o", kFile, true},
      {"*.o", "c.o.d", kFile, false},
      {".~lock.*#", ".~lock.report.odt#", kFile, true},
      {".~lock.*#", ".~lock.#x", kFile, false},
      // classes
      {"[abc].txt", "b.txt", kFile, true},
      {"[abc].txt", "d.txt", kFile, false},
      {"[a-c]x", "bx", kFile, true},
      {"[a-c]x", "dx", kFile, false},
      {"[!a-c]x", "dx", kFile, true},
      {"[!a-c]x", "bx", kFile, false},
      {"[^a-c]x", "bx", kFile, false},
      {"[]]x", "]x", kFile, true},
      {"[a-]x", "-x", kFile, true},
      {"[\\]]x", "]x", kFile, true},
      {"[[:digit:]]x", "5x", kFile, true},
      {"[[:digit:]]x", "ax", kFile, false},
      {"[[:bogus:]]x", "bx", kFile, false},
      {"[abc", "[abc", kFile, false},
      {"[abc\n*.o", "a.o", kFile, true},
      {"a\\", "a", kFile, false},
      // "**"
      {"**/logs", "logs", kFolder, true},
      {"**/logs", "a/b/logs", kFolder, true},
      {"**/logs/debug.log", "logs/debug.log", kFile, true},
      {"**/logs/debug.log", "x/y/logs/debug.log", kFile, true},
      {"abc/**", "abc/x/y", kFile, true},
      {"abc/**", "abc", kFolder, false},
      {"a/**/b", "a/b", kFile, true},
      {"a/**/b", "a/x/y/b", kFile, true},
      {"a/**/b", "a/x/y/c", kFile, false},
      {"a/**/b", "x/a/b", kFile, false},
      {"a**b", "aXYb", kFile, true},
      {"/a**b", "a/b", kFile, false},
      {"/**", "x/y", kFile, true},
      // nothing inside an ignored folder comes back
      {"build/\n!build/keep.txt", "build/keep.txt", kFile, true},
      {"/*\n!/src", "src/main.cpp", kFile, false},
      {"/*\n!/src", "doc/x", kFile, true},
      {"x/**\n!x/**/\n!*.keep", "x/a/b.keep", kFile, false},
      {"x/**\n!x/**/\n!*.keep", "x/a/b.txt", kFile, true},
      // the default list, and the user's rules after it
      {"", "notes.txt~", kFile, true, true},
      {"", "a/.#notes.txt", kFile, true, true},
      {"", "a/.notes.txt.swp", kFile, true, true},
      {"", ".notes.txt.swx", kFile, true, true},
      {"", ".~lock.report.odt#", kFile, true, true},
      {"", "~$report.docx", kFile, true, true},
      {"", "photos/.DS_Store", kFile, true, true},
      {"", "Thumbs.db", kFile, true, true},
      {"", "notes.txt", kFile, false, true},
      {"", ".notes.txt.swp", kFile, false, false},
      {"!*.swp", ".notes.txt.swp", kFile, false, true},
      // the rules file itself, at the root only
      {"", ".vessaignore", kFile, true},
      {"!.vessaignore", "/.vessaignore", kFile, true},
      {"", "docs/.vessaignore", kFile, false},
  };
  // A new CIgnoreRules per row keeps one row's rules out of the next. The message names the rules,
  // path and kind, because a failure inside the loop otherwise points only at this line.
  for (const IgnoreCase& c : cases) {
    const CIgnoreRules rules(c.rules, c.withDefaults);
    EXPECT_EQ(rules.Ignored(c.path, c.isFolder), c.ignored)
        << "rules \"" << c.rules << "\", path \"" << c.path << "\", " << (c.isFolder ? "folder" : "file")
        << (c.withDefaults ? ", with the default list" : "");
  }
}

// Joins times copies of piece; for example, Repeated("a/", 3) gives "a/a/a/", and times of zero
// gives an empty string.
std::string Repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A backtracking matcher takes exponential time on these; ctest's time-out
// shows it as a hang.
TEST(IgnoreRules, HostilePatternsAreAnsweredWithoutBacktracking) {
  // The name has no 'b' anywhere, so the pattern ending in "b" can only fail, and a backtracking
  // matcher finds that only after trying every way to split the name among 30 stars.
  const std::string name = Repeated("a", 4096);
  // 2047 pieces of "a/" plus a closing "a" make 2048 levels in 4095 bytes. The last name is "a",
  // so the pattern ending in "/b" fails and the one ending in "/a" matches.
  const std::string deepPath = Repeated("a/", 2047) + "a";
  const struct {
    std::string rules;
    std::string path;
    bool ignored;
  } cases[] = {
      {Repeated("*a", 30) + "b", name, false},
      {Repeated("*a", 30), name, true},
      {Repeated("**/a/", 30) + "b", deepPath, false},
      {Repeated("**/a/", 30) + "a", deepPath, true},
  };
  for (const auto& c : cases) {
    const CIgnoreRules rules(c.rules, false);
    EXPECT_EQ(rules.Ignored(c.path, false), c.ignored) << c.rules;
  }
}

// What lies past each bound is left out, and said to be; what comes before
// still applies. A line the text bound cuts through ("dropped" ends right at
// the bound) is left out whole, not read as a shorter pattern.
TEST(IgnoreRules, BoundsLeaveOutTheExcessAndSaySo) {
  // Sized so that "dropped" ends exactly at kMostTextBytes when the bound minus 12 is even: 5
  // bytes of "kept\n", two bytes per "#\n" line, then 7 bytes of "dropped". With a bound of 20,
  // four padding lines give 5 + 8 + 7 = 20.
  const std::size_t paddingLines = (CIgnoreRules::kMostTextBytes - std::string_view("kept\ndropped").size()) / 2;
  // One byte over kMostLineBytes. The rule line below is the same number of '?', each matching one
  // byte, so it would match this name if the line were kept.
  const std::string longName(CIgnoreRules::kMostLineBytes + 1, 'x');
  const struct {
    const char* why;
    std::string rules;
    std::string droppedPath;
  } cases[] = {
      {"text too long", "kept\n" + Repeated("#\n", paddingLines) + "dropped-beyond\n", "dropped"},
      {"too many rules", "kept\n" + Repeated("other\n", CIgnoreRules::kMostRules - 1) + "dropped\n", "dropped"},
      {"line too long", "kept\n" + std::string(longName.size(), '?') + "\n", longName},
  };
  for (const auto& c : cases) {
    const CIgnoreRules rules(c.rules, false);
    // Complete turns false once anything has been left out.
    EXPECT_FALSE(rules.Complete()) << c.why;
    EXPECT_TRUE(rules.Ignored("kept", false)) << c.why;
    // The path the excess rule would have matched stays unignored, so the cut rule has no effect,
    // not even in shortened form.
    EXPECT_FALSE(rules.Ignored(c.droppedPath, false)) << c.why;
  }
  // "kept" plus kMostRules - 1 lines of "other" makes exactly kMostRules rules, and Complete stays
  // true: reaching the rule bound leaves nothing out, only passing it does.
  EXPECT_TRUE(CIgnoreRules("kept\n" + Repeated("other\n", CIgnoreRules::kMostRules - 1), false).Complete());
}

}  // namespace
