/*
 * Validates and takes apart path texts by plain string scanning. SplitServerPath checks the head
 * itself and hands the rest to IsValidTreePath, and NormalizeTreePath applies the same check to
 * administrator input. The remaining helpers are string arithmetic on tree paths that have already
 * been validated.
 */
#include "service/ServerPath.h"

#include <charconv>

namespace {

// Refuses control bytes, DEL and backslash; bytes 0x80 and above pass, so UTF-8 names are allowed.
bool IsBadByte(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

// "/a/b" components: each non-empty, not "." or "..", no bad byte.
bool IsValidTreePath(const std::string& path) {
  // The empty path is the tree's root and is valid.
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  size_t at = 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    // "/a//b" gives an empty part after the first slash and "/a/" an empty last part, so both are
    // refused.
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (const char c : path) {
    if (IsBadByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool SplitServerPath(const std::string& path, ServerPathParts& parts) {
  if (path.empty() || path.size() > kMaxServerPath) return false;
  const size_t slash = path.find('/');
  parts.head = path.substr(0, slash);
  // The rest keeps its leading slash: "alice/docs" splits into "alice" and "/docs", and "alice"
  // alone into "alice" and "".
  parts.rest = slash == std::string::npos ? "" : path.substr(slash);
  if (parts.head.empty() || parts.head == "." || parts.head == "..") return false;
  for (const char c : parts.head) {
    if (IsBadByte(static_cast<unsigned char>(c))) return false;
  }
  // "alice/" is refused rather than read as the tree's root.
  if (slash != std::string::npos && parts.rest == "/") return false;
  return IsValidTreePath(parts.rest);
}

bool NormalizeTreePath(const std::string& text, std::string& treePath) {
  // "docs/x" becomes "/docs/x", and "/" becomes the root "".
  std::string path = text.empty() || text.front() == '/' ? text : "/" + text;
  if (path == "/") path.clear();
  if (path.size() > kMaxServerPath || !IsValidTreePath(path)) return false;
  treePath = path;
  return true;
}

bool ParseShareId(const std::string& text, int64_t& id) {
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading '-', which the front check refuses; the length check has already
  // limited the text to ten characters.
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' || text.front() == '+') {
    return false;
  }
  // The range excludes 0 and 1, so "1" is not a share id.
  if (value < 2 || value > 2147483647) return false;
  id = value;
  return true;
}

std::string ParentPath(const std::string& treePath) {
  const size_t slash = treePath.rfind('/');
  return slash == std::string::npos ? "" : treePath.substr(0, slash);
}

std::string BaseName(const std::string& treePath) { return treePath.substr(treePath.rfind('/') + 1); }

bool IsBelow(std::string_view path, std::string_view folder) {
  // The slash test keeps "/ab" from counting as below "/a"; with folder "", every non-empty tree
  // path passes because it starts with '/'.
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) { return path == folder || IsBelow(path, folder); }

std::string Rebase(const std::string& path, const std::string& from, const std::string& to) {
  // For example, "/a/b/c" rebased from "/a" to "/x" gives "/x/b/c".
  return to + path.substr(from.size());
}

bool IsValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  bool digitsOnly = true;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsBadByte(byte) || c == '/' || c == ':' || c == '"') return false;
    if (c < '0' || c > '9') digitsOnly = false;
  }
  // "123" is refused while "u123" passes.
  return !digitsOnly;
}
