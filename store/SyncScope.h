#pragma once
// What the engine leaves alone in the user folder: the entries the ignore
// rules name and the folders the user left out of the synchronisation. An
// entry outside the scope is neither uploaded nor downloaded, and neither
// side removes it because it is outside.
//
// A scope never changes once built; the engine publishes a new one when the
// rules file or the settings change, so other threads (the file-manager link)
// hold a std::shared_ptr<const CSyncScope> and read it without locks.
#include <string>
#include <string_view>
#include <vector>

#include "store/IgnoreRules.h"

class CSyncScope {
 public:
  enum class Exclusion { kNone, kIgnored, kLeftOut };

  // Leaves out nothing but the rules file.
  CSyncScope() = default;
  // `leftOut`: root-relative folders ("/big", "/a/b"), in any order; each is
  // normalised (one leading '/', no trailing '/', no empty name) and one that
  // names the root or an unsafe path ("..", ".") is dropped.
  CSyncScope(CIgnoreRules rules, std::vector<std::string> leftOut);

  // Why the entry at `relPath` (root-relative, "/docs/a.txt" or "docs/a.txt")
  // is outside the scope: at or below a left-out folder wins over a rule.
  Exclusion Excluded(std::string_view relPath, bool isFolder) const;
  bool Excludes(std::string_view relPath, bool isFolder) const {
    return Excluded(relPath, isFolder) != Exclusion::kNone;
  }
  // Whether `relPath` is a left-out folder or lies below one.
  bool IsLeftOut(std::string_view relPath) const { return !LeftOutFolderOf(relPath).empty(); }
  // The left-out folder `relPath` is or lies below; "" when none.
  std::string LeftOutFolderOf(std::string_view relPath) const;

  // The left-out folders, normalised and sorted, without duplicates or
  // folders below another one of the list.
  const std::vector<std::string>& LeftOutFolders() const { return leftOut_; }
  const CIgnoreRules& Rules() const { return rules_; }

 private:
  CIgnoreRules rules_;
  std::vector<std::string> leftOut_;
};

// A root-relative folder path in the scope's form ("/a/b", repeated '/'s
// dropped); "" when `path` names the root or holds a "." or ".." name.
std::string NormalLeftOutFolder(std::string_view path);
// The settings text of a left-out list (one folder a line) and back; lines
// that are no folder (NormalLeftOutFolder gives "") are dropped.
std::string LeftOutFoldersText(const std::vector<std::string>& folders);
// `folders` with `folder` (normalised) left out once more, or taken back in:
// a folder is in the list at most once.
std::vector<std::string> WithLeftOut(std::vector<std::string> folders, std::string_view folder, bool leaveOut);
std::vector<std::string> ParseLeftOutFolders(std::string_view text);
