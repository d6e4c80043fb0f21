#pragma once
// Which entries of the user folder the sync engine leaves alone: the rules of
// the folder's `.vessaignore`, optionally after a default list of editor and
// office temporaries. An ignored entry is neither uploaded nor downloaded,
// and neither side removes it because of a rule.
//
// The rules file has gitignore's syntax, one pattern a line (UTF-8, LF or
// CRLF, a leading byte-order mark skipped):
//  - blank lines and lines starting with '#' are skipped; "\#" and "\!" start
//    a pattern with a literal '#' or '!';
//  - trailing spaces are dropped unless escaped ("a\ ");
//  - a leading '!' negates: what it matches is not ignored; the last rule
//    that matches an entry decides;
//  - a trailing '/' makes the rule match folders only;
//  - a '/' at the start or in the middle anchors the pattern at the root;
//    without one it matches an entry's name at any depth;
//  - '*' matches any run of bytes, '?' any one byte, neither a '/'; "[a-z]"
//    matches one byte of the class, "[!a-z]" and "[^a-z]" one byte outside
//    it, "[[:digit:]]" and the other POSIX names work inside a class; '\'
//    makes the next byte literal;
//  - "**" as a whole part of the path: "**/x" is x at any depth, "x/**"
//    everything inside x, "a/**/b" zero or more folders between a and b.
// An entry inside an ignored folder is ignored whatever later rules say: a
// folder left alone is not looked into, so nothing inside it is re-included.
// A rule that can never match (an unclosed '[', a trailing lone '\') is
// dropped. Matching is byte-wise and case-sensitive. The rules file at the
// root is always ignored, whatever the rules say: it never travels.
//
// Cost: one answer for a path of L bytes takes O(L x P) byte steps at most,
// P being the total length of the patterns, and O(N + K) memory for N names in
// the path and K parts in the longest pattern. '*' within a name uses the
// two-pointer scan: a failed attempt resumes just after the last '*' passed,
// never further back, so a name of t bytes costs O(t x min(t, p) + p) against
// a pattern of p bytes. "**" keeps the set of pattern parts reached while
// walking the path's names. No input makes the matcher backtrack
// exponentially, and the bounds below keep P finite whatever the file holds.
// Any thread, once built.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CIgnoreRules {
 public:
  static constexpr std::string_view kFileName = ".vessaignore";
  // Bounds on what is read of a rules file: bytes, rules (defaults not
  // counted), bytes of one line.
  static constexpr std::size_t kMostTextBytes = 1 << 20;
  static constexpr std::size_t kMostRules = 10000;
  static constexpr std::size_t kMostLineBytes = 4096;

  // The default list, in the order it is applied, for the options dialog.
  static std::span<const std::string_view> DefaultPatterns();

  // Ignores nothing but the rules file.
  CIgnoreRules() = default;
  // The rules of `text` (a rules file's content), after the default list when
  // `withDefaults`. Text past kMostTextBytes, rules past kMostRules and lines
  // longer than kMostLineBytes are left out, and Complete() says so.
  explicit CIgnoreRules(std::string_view text, bool withDefaults = true);

  // Whether the entry at `relPath` ("docs/a.txt", "/docs/a.txt": relative to
  // the user folder, '/' between names) is left alone. The root is never.
  bool Ignored(std::string_view relPath, bool isFolder) const;

  // False when part of the text was left out for a bound.
  bool Complete() const { return complete_; }

 private:
  struct Rule {
    // The pattern cut at its '/'s; a part "**" stands for any number of names.
    std::vector<std::string> parts;
    // A name pattern whose only wildcard is '*': its literal pieces between
    // the '*'s ("*.o" -> "", ".o"), matched without the general matcher.
    bool plain = false;
    std::vector<std::string> pieces;
    bool anchored = false;  // matched against the whole path, else against each name
    bool negated = false;
    bool foldersOnly = false;
  };

  // The rule of one line of a rules file; nothing when the line holds none (a
  // blank line, a comment, a pattern that can never match).
  static std::optional<Rule> ParseRule(std::string_view line);
  static void ClassifyPlain(Rule& rule);
  static bool MatchesName(const Rule& rule, std::string_view name);
  // Sets ignored[d] for each depth d at which `rule` matches names[0..d].
  static void Apply(const Rule& rule, std::span<const std::string_view> names, bool isFolder,
                    std::vector<char>& ignored);

  std::vector<Rule> rules_;
  bool complete_ = true;
};
