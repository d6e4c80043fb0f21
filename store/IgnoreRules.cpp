#include "store/IgnoreRules.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t kMalformed = std::string_view::npos;
constexpr std::string_view kAnyNames = "**";

// ---- the POSIX classes a bracket may name ----
// Over ASCII only: matching is byte-wise whatever the locale says.

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(unsigned char c) { return IsUpper(c) || IsLower(c); }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
bool IsGraph(unsigned char c) { return c > ' ' && c < 0x7f; }

struct NamedClass {
  std::string_view name;
  bool (*has)(unsigned char);
};

const NamedClass kNamedClasses[] = {
    {"alnum", IsAlnum},
    {"alpha", IsAlpha},
    {"blank", [](unsigned char c) { return c == ' ' || c == '\t'; }},
    {"cntrl", [](unsigned char c) { return c < ' ' || c == 0x7f; }},
    {"digit", IsDigit},
    {"graph", IsGraph},
    {"lower", IsLower},
    {"print", [](unsigned char c) { return c >= ' ' && c < 0x7f; }},
    {"punct", [](unsigned char c) { return IsGraph(c) && !IsAlnum(c); }},
    {"space", [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
    {"upper", IsUpper},
    {"xdigit", [](unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }},
};

const NamedClass* FindNamedClass(std::string_view name) {
  for (const NamedClass& named : kNamedClasses)
    if (named.name == name) return &named;
  return nullptr;
}

// ---- one name against one part of a pattern ----
// `byte` is the byte of the name to match, or -1 when only the extent of an
// element is wanted (checking a pattern while it is read).

// A class member at pattern[pos], '\' escaping it: its byte and the index
// after it; kMalformed when the pattern ends first.
std::size_t MemberByte(std::string_view pattern, std::size_t pos, unsigned char& member) {
  if (pattern[pos] == '\\') ++pos;
  if (pos >= pattern.size()) return kMalformed;
  member = static_cast<unsigned char>(pattern[pos]);
  return pos + 1;
}

// The bracket class opening at pattern[open]: the index after its closing
// ']' (kMalformed when it has none or names an unknown class) and whether
// `byte` matches it. A ']' right after the opening (or after its '!'/'^') is a
// member; "[:" not closed by ":]" is a plain '['; a '-' between two members
// makes a range, at either end it is a member.
std::size_t WalkClass(std::string_view pattern, std::size_t open, int byte, bool& matched) {
  std::size_t pos = open + 1;
  const bool negated = pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^');
  if (negated) ++pos;
  bool found = false;
  int rangeFrom = -1;  // the member before, which a '-' may stretch into a range
  for (bool first = true;; first = false) {
    if (pos >= pattern.size()) return kMalformed;
    if (pattern[pos] == ']' && !first) break;
    if (pattern[pos] == '-' && rangeFrom >= 0 && pos + 1 < pattern.size() && pattern[pos + 1] != ']') {
      unsigned char rangeTo = 0;
      pos = MemberByte(pattern, pos + 1, rangeTo);
      if (pos == kMalformed) return kMalformed;
      found = found || (byte >= rangeFrom && byte <= rangeTo);
      rangeFrom = -1;
      continue;
    }
    if (pattern.compare(pos, 2, "[:") == 0) {
      const std::size_t close = pattern.find(']', pos + 2);
      if (close == std::string_view::npos) return kMalformed;
      if (close > pos + 2 && pattern[close - 1] == ':') {
        const NamedClass* named = FindNamedClass(pattern.substr(pos + 2, close - pos - 3));
        if (named == nullptr) return kMalformed;
        found = found || (byte >= 0 && named->has(static_cast<unsigned char>(byte)));
        rangeFrom = -1;
        pos = close + 1;
        continue;
      }
    }
    unsigned char member = 0;
    pos = MemberByte(pattern, pos, member);
    if (pos == kMalformed) return kMalformed;
    found = found || byte == member;
    rangeFrom = member;
  }
  matched = found != negated;
  return pos + 1;
}

// The element at pattern[pos], which is not '*': '?', a bracket class, "\x"
// or a plain byte. Each matches exactly one byte. Returns the index after it
// (kMalformed when it is malformed) and whether `byte` matches it.
std::size_t Element(std::string_view pattern, std::size_t pos, int byte, bool& matched) {
  switch (pattern[pos]) {
    case '?':
      matched = byte >= 0;
      return pos + 1;
    case '[':
      return WalkClass(pattern, pos, byte, matched);
    case '\\':
      if (++pos == pattern.size()) return kMalformed;
      break;
    default:
      break;
  }
  matched = byte == static_cast<unsigned char>(pattern[pos]);
  return pos + 1;
}

// Whether `name` (no '/' in it) matches the well-formed name pattern
// `pattern`. Two pointers: on a mismatch the scan returns to just after the
// last '*' passed and lets that star take one byte more. As every other
// element takes exactly one byte, placing the rest after the last star as
// early as possible is never worse than a later placement, so earlier stars
// are never revisited: O(|pattern| x |name|) steps at worst.
bool MatchName(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t afterStar = kMalformed;  // where the pattern resumes after a mismatch
  std::size_t starTook = 0;            // the name's bytes before what that star has taken
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      afterStar = ++p;
      starTook = n;
      continue;
    }
    bool matched = false;
    const std::size_t next = p < pattern.size() ? Element(pattern, p, static_cast<unsigned char>(name[n]), matched) : p;
    if (matched) {
      p = next;
      ++n;
      continue;
    }
    if (afterStar == kMalformed) return false;
    p = afterStar;
    n = ++starTook;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- a pattern with '/' against the names of a path ----

// A "**" part that is not the last may match no name at all: the part after
// it is then live too.
void LetAnyNamesMatchNone(const std::vector<std::string>& parts, std::vector<char>& live) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (live[i] && parts[i] == kAnyNames) live[i + 1] = 1;
}

// Calls hit(d) for each depth d at which `parts` match names[0..d] whole.
// live[i]: parts[0..i) match the names walked so far, so part i is next. A
// "**" part takes any number of names; the last part of a pattern being "**",
// it takes at least one ("x/**" is what x holds, not x). Each step costs at
// most one name match per part, so the walk is O(|pattern| x |path|).
template <class Hit>
void ForEachPathMatch(const std::vector<std::string>& parts, std::span<const std::string_view> names, Hit hit) {
  const std::size_t count = parts.size();
  std::vector<char> live(count + 1, 0);
  std::vector<char> next(count + 1, 0);
  live[0] = 1;
  LetAnyNamesMatchNone(parts, live);
  for (std::size_t depth = 0; depth < names.size(); ++depth) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!live[i]) continue;
      if (parts[i] == kAnyNames) {
        next[i] = 1;
        if (i + 1 == count) next[count] = 1;
      } else if (MatchName(parts[i], names[depth])) {
        next[i + 1] = 1;
      } else {
        continue;
      }
      any = true;
    }
    if (!any) return;
    LetAnyNamesMatchNone(parts, next);
    live.swap(next);
    if (live[count]) hit(depth);
  }
}

// ---- reading a line ----

// Drops trailing spaces but escaped ones ("a\ " keeps its space).
std::string_view TrimTrailingSpaces(std::string_view line) {
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < line.size(); ++pos) {
    if (line[pos] == ' ') continue;
    if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
    keep = pos + 1;
  }
  return line.substr(0, keep);
}

// Cuts a pattern at its '/'s; an escaped "\/" cuts too, as no name holds a
// '/' to match it. A part of stars only, two or more, becomes "**". False
// when some element is malformed: such a pattern can never match.
bool SplitParts(std::string_view pattern, std::vector<std::string>& parts) {
  std::size_t begin = 0;
  for (std::size_t pos = 0; pos < pattern.size();) {
    const bool escapedSlash = pattern.compare(pos, 2, "\\/") == 0;
    if (escapedSlash || pattern[pos] == '/') {
      parts.emplace_back(pattern.substr(begin, pos - begin));
      pos += escapedSlash ? 2 : 1;
      begin = pos;
      continue;
    }
    bool matched = false;
    pos = pattern[pos] == '*' ? pos + 1 : Element(pattern, pos, -1, matched);
    if (pos == kMalformed) return false;
  }
  parts.emplace_back(pattern.substr(begin));
  for (std::string& part : parts)
    if (part.size() > 1 && part.find_first_not_of('*') == std::string::npos) part = kAnyNames;
  return true;
}

const std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first `bytes` of `text`, whole lines only: the line the bound cuts
// through is left out too, lest a cut pattern match what the whole one would not.
std::string_view WholeLinesWithin(std::string_view text, std::size_t bytes) {
  const std::size_t lastNewline = text.rfind('\n', bytes - 1);
  return lastNewline == std::string_view::npos ? std::string_view() : text.substr(0, lastNewline + 1);
}

// Takes the first line off `text`, its line feed dropped.
std::string_view TakeLine(std::string_view& text) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return line;
}

}  // namespace

std::span<const std::string_view> CIgnoreRules::DefaultPatterns() {
  // Backups and locks of Emacs and vim, lock files of LibreOffice and
  // Microsoft Office, the folder records of macOS Finder and Windows Explorer.
  static constexpr std::string_view kDefaults[] = {
      "*~", ".#*", "*.swp", "*.swx", ".~lock.*#", "~$*", ".DS_Store", "Thumbs.db",
  };
  return kDefaults;
}

std::optional<CIgnoreRules::Rule> CIgnoreRules::ParseRule(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with('#')) return std::nullopt;
  line = TrimTrailingSpaces(line);
  Rule rule;
  rule.negated = line.starts_with('!');
  if (rule.negated) line.remove_prefix(1);
  rule.foldersOnly = line.ends_with('/');
  if (rule.foldersOnly) line.remove_suffix(1);
  // Any '/' anchors, even one inside a bracket class that will never match it.
  rule.anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with('/')) line.remove_prefix(1);
  if (line.empty() || !SplitParts(line, rule.parts)) return std::nullopt;
  ClassifyPlain(rule);
  return rule;
}

CIgnoreRules::CIgnoreRules(std::string_view text, bool withDefaults) {
  if (withDefaults)
    for (const std::string_view pattern : DefaultPatterns()) rules_.push_back(*ParseRule(pattern));
  if (text.size() > kMostTextBytes) {
    text = WholeLinesWithin(text, kMostTextBytes);
    complete_ = false;
  }
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t userRules = 0;
  while (!text.empty()) {
    const std::string_view line = TakeLine(text);
    if (line.size() > kMostLineBytes) {
      complete_ = false;
      continue;
    }
    std::optional<Rule> rule = ParseRule(line);
    if (!rule) continue;
    if (userRules == kMostRules) {
      complete_ = false;
      return;
    }
    rules_.push_back(std::move(*rule));
    ++userRules;
  }
}

// A name pattern whose only wildcard is '*' ("*.o", "*~", ".#*",
// ".~lock.*#", "Thumbs.db": nearly every pattern) is matched by finding its
// literal pieces in order; a scan asks about every name it meets.
void CIgnoreRules::ClassifyPlain(Rule& rule) {
  if (rule.anchored) return;
  const std::string& pattern = rule.parts.front();
  if (pattern.empty() || pattern.find_first_of("?[\\") != std::string::npos) return;
  rule.plain = true;
  rule.pieces.clear();
  for (std::size_t at = 0; at <= pattern.size();) {
    const std::size_t star = std::min(pattern.find('*', at), pattern.size());
    rule.pieces.push_back(pattern.substr(at, star - at));
    at = star + 1;
  }
}

bool CIgnoreRules::MatchesName(const Rule& rule, std::string_view name) {
  if (!rule.plain) return MatchName(rule.parts.front(), name);
  const std::vector<std::string>& pieces = rule.pieces;
  const std::string& first = pieces.front();
  if (pieces.size() == 1) return name == first;
  const std::string& last = pieces.back();
  if (name.size() < first.size() + last.size() || !name.starts_with(first) || !name.ends_with(last)) return false;
  // The pieces between the first and the last, each leftmost in what is left.
  std::size_t at = first.size();
  const std::size_t end = name.size() - last.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = name.substr(0, end).find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

void CIgnoreRules::Apply(const Rule& rule, std::span<const std::string_view> names, bool isFolder,
                         std::vector<char>& ignored) {
  const auto hit = [&](std::size_t depth) {
    const bool folder = depth + 1 < names.size() || isFolder;
    if (folder || !rule.foldersOnly) ignored[depth] = !rule.negated;
  };
  if (rule.anchored) {
    ForEachPathMatch(rule.parts, names, hit);
    return;
  }
  for (std::size_t depth = 0; depth < names.size(); ++depth)
    if (MatchesName(rule, names[depth])) hit(depth);
}

bool CIgnoreRules::Ignored(std::string_view relPath, bool isFolder) const {
  if (relPath.starts_with('/')) relPath.remove_prefix(1);
  if (relPath.empty()) return false;
  if (!isFolder && relPath == kFileName) return true;
  // Reused: a scan asks for every entry of the user folder.
  thread_local std::vector<std::string_view> names;
  thread_local std::vector<char> ignored;
  names.clear();
  for (std::size_t begin = 0;;) {
    const std::size_t slash = relPath.find('/', begin);
    names.push_back(relPath.substr(begin, slash - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  // ignored[d]: what the last rule matching names[0..d] says of that entry.
  ignored.assign(names.size(), 0);
  for (const Rule& rule : rules_) Apply(rule, names, isFolder, ignored);
  // An ignored folder on the way down hides everything below it, whatever
  // rules say of those entries; without one the entry's own verdict stands.
  // Either way one ignored depth settles it.
  return std::find(ignored.begin(), ignored.end(), 1) != ignored.end();
}
