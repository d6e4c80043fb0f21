/*
 * Keeps the user's left-out folders in one form: a leading '/' and no empty, '.' or '..'
 * component. The list is sorted, with duplicates and folders nested in a kept one dropped.
 * LeftOutFolderOf finds the entry covering a path by binary search on the path and on each folder
 * above it. Excluded checks this list before the ignore rules, and the text helpers write and read
 * the list one folder per line.
 */
#include "store/SyncScope.h"

#include <algorithm>
#include <utility>

namespace {

bool IsAtOrBelow(std::string_view folder, std::string_view path) {
  // The '/' check keeps "/ab" from counting as below "/a".
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::string NormalLeftOutFolder(std::string_view path) {
  std::string normal;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;  // a leading, trailing or doubled '/'
    // A '.' or '..' anywhere rejects the whole path with an empty result, which callers drop.
    // "a//b/" becomes "/a/b".
    if (name == "." || name == "..") return "";
    normal += '/';
    normal += name;
  }
  return normal;
}

CSyncScope::CSyncScope(CIgnoreRules rules, std::vector<std::string> leftOut) : rules_(std::move(rules)) {
  for (const std::string& folder : leftOut) {
    std::string normal = NormalLeftOutFolder(folder);
    if (!normal.empty()) leftOut_.push_back(std::move(normal));
  }
  std::sort(leftOut_.begin(), leftOut_.end());
  leftOut_.erase(std::unique(leftOut_.begin(), leftOut_.end()), leftOut_.end());
  // A folder below another left-out one adds nothing ("/a" sorts before "/a/b").
  std::vector<std::string> outermost;
  for (std::string& folder : leftOut_) {
    // Each folder is compared only with the last one kept, which relies on the sort order.
    if (outermost.empty() || !IsAtOrBelow(outermost.back(), folder)) outermost.push_back(std::move(folder));
  }
  leftOut_ = std::move(outermost);
}

std::string CSyncScope::LeftOutFolderOf(std::string_view relPath) const {
  if (leftOut_.empty()) return "";
  std::string own;  // made only for a path not in the list's form
  std::string_view path = relPath;
  // A path without a leading '/' or with trailing ones is rebuilt in own. A path already in the
  // list's form is used without a copy.
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/')) {
    own = relPath.starts_with('/') ? std::string(relPath) : "/" + std::string(relPath);
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    path = own;
  }
  // The path itself, then each folder above it, is looked up in the list.
  const auto before = [](const std::string& folder, std::string_view key) { return folder < key; };
  // For "/a/b/c" the loop tries "/a/b/c", "/a/b" and "/a". rfind then finds the leading '/' at 0,
  // which ends the loop.
  for (std::size_t end = path.size(); end > 0 && end != std::string_view::npos; end = path.rfind('/', end - 1)) {
    const std::string_view folder = path.substr(0, end);
    const auto found = std::lower_bound(leftOut_.begin(), leftOut_.end(), folder, before);
    if (found != leftOut_.end() && *found == folder) return *found;
  }
  return "";
}

CSyncScope::Exclusion CSyncScope::Excluded(std::string_view relPath, bool isFolder) const {
  // A left-out path reports kLeftOut even when the ignore rules also match it.
  if (IsLeftOut(relPath)) return Exclusion::kLeftOut;
  return rules_.Ignored(relPath, isFolder) ? Exclusion::kIgnored : Exclusion::kNone;
}

std::string LeftOutFoldersText(const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) {
    const std::string normal = NormalLeftOutFolder(folder);
    if (normal.empty()) continue;
    text += normal;
    text += '\n';
  }
  return text;
}

std::vector<std::string> WithLeftOut(std::vector<std::string> folders, std::string_view folder, bool leaveOut) {
  const std::string normal = NormalLeftOutFolder(folder);
  // Each copy of the folder's normal form is removed first, so leaving a folder out twice keeps
  // one entry, and including it removes that entry.
  folders.erase(std::remove(folders.begin(), folders.end(), normal), folders.end());
  if (leaveOut && !normal.empty()) folders.push_back(normal);
  return folders;
}

std::vector<std::string> ParseLeftOutFolders(std::string_view text) {
  std::vector<std::string> folders;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Lines ending in CR LF read like plain ones; blank or rejected lines are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string normal = NormalLeftOutFolder(line);
    if (!normal.empty()) folders.push_back(std::move(normal));
  }
  return folders;
}
