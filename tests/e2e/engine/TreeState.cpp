/*
 * Builds snapshots of a user's tree that tests can compare with ==. Each snapshot maps a path
 * below the user folder, such as "/docs/one.bin", to "<folder>" or to "size:md5" for a file.
 * LocalTree reads the disk. ServiceTree reads the service listing and joins each file's chunk
 * bytes, so both sides hash the same content. FilesBelow lists the files under a folder at any
 * depth.
 */
#include "tests/e2e/engine/TreeState.h"

#include <filesystem>

#include "foundation/Format.h"
#include "foundation/Util.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

const char* const kFolderState = "<folder>";

// Size first, then the MD5 hex of the bytes. Empty content skips hashing and gives "0:empty". One
// byte "x" gives "1:" followed by its digest.
std::string FileState(const std::string& bytes) {
  std::string digest = "empty";
  if (!bytes.empty()) CUtil::Md5Hex(bytes.data(), bytes.size(), digest);
  return std::to_string(bytes.size()) + ":" + digest;
}

TreeState LocalTree(const std::string& userFolder) {
  TreeState tree;
  std::error_code error;
  // An error ends the walk quietly and returns what was gathered so far, so a missing folder
  // yields an empty tree rather than a failure.
  for (auto it = fs::recursive_directory_iterator(userFolder, error); !error && it != fs::end(it);
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // These names are left out of the local tree, so their presence never makes the comparison
    // with the service differ.
    if (name == "desktop.ini" || name == ".vessashare") continue;
    const std::string rel = "/" + fs::relative(it->path(), userFolder).string();
    tree[rel] = it->is_directory() ? kFolderState : FileState(ReadFile(it->path().string()));
  }
  return tree;
}

TreeState ServiceTree(ServerUser& user, ServiceProcess& service) {
  const CBack::FileMap listing = user.List();
  std::map<std::string, std::string> shareFolders;  // id -> path below the root
  const std::string root = user.Root();
  // Server paths begin with a head segment. The user's root maps to the rest of the path, and a
  // known share id maps to its recorded path plus the rest. An unknown head gives "/?" plus the
  // whole path, so the entry shows as a mismatch. A path with no slash gives an empty result and
  // is skipped.
  const auto relative = [&](const std::string& serverPath) {
    const std::size_t slash = serverPath.find('/');
    if (slash == std::string::npos) return std::string();
    const std::string head = serverPath.substr(0, slash);
    const std::string rest = serverPath.substr(slash);
    if (head == root) return rest;
    const auto share = shareFolders.find(head);
    return share == shareFolders.end() ? "/?" + serverPath : share->second + rest;
  };
  for (const auto& [key, entry] : listing) {
    // A first pass records every entry whose dir value exceeds 1 as a share folder, keyed by that
    // value as text, before the second pass resolves paths through it.
    if (entry.dir > 1) shareFolders[std::to_string(entry.dir)] = relative(entry.path);
  }
  TreeState tree;
  for (const auto& [key, entry] : listing) {
    const std::string rel = relative(entry.path);
    if (rel.empty()) continue;
    if (entry.dir != 0) {
      tree[rel] = kFolderState;
      continue;
    }
    std::string bytes;
    // Chunks are joined in listed order, each fetched by its lowercased key and storage id, so
    // FileState hashes the same bytes that a local read would.
    for (const CChunkInfo& chunk : user.Describe(entry.path).chunks) {
      bytes += service.ChunkBytes(LowerAscii(chunk.key), chunk.storageId);
    }
    tree[rel] = FileState(bytes);
  }
  return tree;
}

std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // Folders themselves are not listed, only the files found inside them at any depth.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
    if (!it->is_directory()) files.push_back(it->path().string());
  }
  return files;
}
