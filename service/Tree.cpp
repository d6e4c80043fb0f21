// The viewer's shares, server paths in both directions, lookups and listings.
#include "service/Tree.h"

#include "service/ServerPath.h"

// A linear search of the viewer's shares; null when the viewer neither owns the share nor is a
// member.
const ShareView* Viewer::Share(int64_t id) const {
  for (const ShareView& share : shares) {
    if (share.id == id) return &share;
  }
  return nullptr;
}

Viewer CTree::LoadViewer(const UserRecord& user) {
  // The first half lists shares the user owns with the folder as its mount; the second lists
  // memberships with the member's own mount, and ?1 serves both halves.
  auto lock = db_.Lock();
  Viewer viewer{user, {}};
  CStatement rows = db_.Query(
      "SELECT s.id, s.owner_id, u.name, s.folder, s.folder FROM shares s JOIN users u ON u.id = s.owner_id "
      "WHERE s.owner_id = ?1 "
      "UNION ALL SELECT s.id, s.owner_id, u.name, s.folder, m.mount FROM share_members m "
      "JOIN shares s ON s.id = m.share_id JOIN users u ON u.id = s.owner_id WHERE m.user_id = ?1",
      user.id);
  while (rows.Step()) viewer.shares.push_back({rows.Int(0), rows.Int(1), rows.Text(2), rows.Text(3), rows.Text(4)});
  return viewer;
}

// The head of the path is either the viewer's name, which means their own tree with any mounts in
// it, or a share id. For example, with share 5 of bob's /Proj mounted at ann's /Work, "ann/Work/x"
// and "5/x" both lead to bob's /Proj/x.
int CTree::Resolve(const Viewer& viewer, const std::string& serverPath, Location& location) {
  ServerPathParts parts;
  if (!SplitServerPath(serverPath, parts)) return 9;
  const int64_t self = viewer.user.id;
  int64_t id = 0;
  if (parts.head == viewer.user.name) {
    for (const ShareView& share : viewer.shares) {
      // The first share whose mount covers the path wins; the owner's own shares match too, since
      // their mount equals their folder.
      if (!IsAtOrBelow(parts.rest, share.mount)) continue;
      const bool root = parts.rest == share.mount;
      location = {share.owner, Rebase(parts.rest, share.mount, share.folder), share.id, root,
                  root && share.owner != self};
      return 0;
    }
    // No mount covers the path, so it lies in the viewer's own tree, reached through no share.
    location = {self, parts.rest, 0, false, false};
    return 0;
  }
  // The head must parse as a share id that is in the viewer's list; otherwise the reply is 7.
  const ShareView* share = ParseShareId(parts.head, id) ? viewer.Share(id) : nullptr;
  if (!share) return 7;
  const bool root = parts.rest.empty();
  location = {share->owner, share->folder + parts.rest, share->id, root, root && share->owner != self};
  return 0;
}

// This works as the reverse of Resolve: a path strictly below a shared folder is named by share
// id, the folder itself by the viewer's name plus its mount, and anything else of the viewer's own
// tree by name plus path.
bool CTree::Present(const Viewer& viewer, int64_t owner, std::string_view path, std::string& name) const {
  for (const ShareView& share : viewer.shares) {
    if (share.owner != owner) continue;
    if (IsBelow(path, share.folder)) {
      // For folder /Proj of share 5, the path /Proj/x becomes "5/x".
      name = std::to_string(share.id);
      name += path.substr(share.folder.size());
      return true;
    }
    if (path == share.folder) {
      name = viewer.user.name + share.mount;
      return true;
    }
  }
  // A path in another user's tree that lies in none of the viewer's shares cannot be seen.
  if (owner != viewer.user.id) return false;
  name = viewer.user.name;
  name += path;
  return true;
}

bool CTree::FindEntry(int64_t owner, const std::string& path, EntryRecord& entry) {
  auto lock = db_.Lock();
  CStatement row = db_.Query(
      "SELECT id, owner_id, path, dir, size, mtime, version FROM entries WHERE owner_id = ?1 AND path = ?2", owner,
      path);
  if (!row.Step()) return false;
  entry = {row.Int(0), row.Int(1), row.Text(2), static_cast<int>(row.Int(3)), row.Int(4), row.Int(5), row.Int(6)};
  return true;
}

std::vector<ChunkRef> CTree::EntryChunks(int64_t entryId) {
  auto lock = db_.Lock();
  std::vector<ChunkRef> chunks;
  // The LEFT JOIN keeps chunk rows that have no matching chunks row, and idx keeps them in file
  // order.
  CStatement rows = db_.Query(
      "SELECT c.key_text, c.size, k.storage_key FROM entry_chunks c LEFT JOIN chunks k ON k.md5 = c.md5 "
      "WHERE c.entry_id = ?1 ORDER BY c.idx",
      entryId);
  while (rows.Step()) chunks.push_back({rows.Text(0), rows.Int(1), rows.Text(2)});
  return chunks;
}

bool CTree::IsFolder(const Location& location) {
  // A tree root (empty path) or a share root counts as a folder without any lookup.
  if (location.path.empty() || location.shareRoot) return true;
  EntryRecord entry;
  return FindEntry(location.owner, location.path, entry) && entry.dir == 1;
}

int CTree::List(const Viewer& viewer, const Location& folder, ListWhat what, const Visitor& visit) {
  auto lock = db_.Lock();
  if (!IsFolder(folder)) return 7;
  // The root pseudo-entry is the viewer's name as a folder, with size 0 and mtime 1.
  if (what.withRoot) visit({viewer.user.name, 1, "", 0, 1, {}});
  VisitEntries(viewer, folder.owner, folder.path, what.withStorageKeys, visit);
  // Other users' mounted shares are added only when the listing is of the viewer's own tree and
  // not reached through a share.
  if (folder.owner != viewer.user.id || folder.shareId != 0) return 0;
  // Shares of others mounted inside the listed part of the viewer's tree.
  for (const ShareView& share : viewer.shares) {
    // The viewer's own shares are skipped, since the first VisitEntries already covered their
    // folders; only mounts strictly below the listed folder count, which means every mount when
    // the folder is the root.
    if (share.owner == viewer.user.id || !IsBelow(share.mount, folder.path)) continue;
    // The mount point is listed with the share id in `dir` and the owner's name, then the owner's
    // entries below the shared folder, which Present names by share id.
    visit({viewer.user.name + share.mount, static_cast<int>(share.id), share.ownerName, 0, 1, {}});
    VisitEntries(viewer, share.owner, share.folder, what.withStorageKeys, visit);
  }
  return 0;
}

void CTree::VisitEntries(const Viewer& viewer, int64_t owner, const std::string& folder, bool withStorageKeys,
                         const Visitor& visit) {
  // One pass over the entries below the folder with their chunks; the
  // range "folder/" .. "folder0" holds exactly the paths below it. An entry
  // is handed on once its last chunk row is read. The storage keys cost a
  // look-up per chunk, made only for a listing that shows them.
  CStatement rows =
      withStorageKeys
          ? db_.Query("SELECT e.id, e.path, e.dir, e.size, e.mtime, c.key_text, c.size, k.storage_key FROM entries e "
                      "LEFT JOIN entry_chunks c ON c.entry_id = e.id LEFT JOIN chunks k ON k.md5 = c.md5 "
                      "WHERE e.owner_id = ?1 AND e.path > ?2 AND e.path < ?3 ORDER BY e.path, c.idx",
                      owner, folder + "/", folder + "0")
          : db_.Query("SELECT e.id, e.path, e.dir, e.size, e.mtime, c.key_text, c.size, '' FROM entries e "
                      "LEFT JOIN entry_chunks c ON c.entry_id = e.id "
                      "WHERE e.owner_id = ?1 AND e.path > ?2 AND e.path < ?3 ORDER BY e.path, c.idx",
                      owner, folder + "/", folder + "0");
  // One entry is filled again and again: its strings keep their room, so a
  // listing of a hundred thousand entries allocates next to nothing.
  int64_t current = 0;
  // This tells whether the entry whose rows are being read is visible; rows of an invisible entry
  // are all skipped.
  bool visible = false;
  ListedEntry entry;
  std::size_t chunkCount = 0;
  // Trimming to the count drops ChunkRefs left over from the previous entry, while the vector
  // keeps its capacity.
  const auto handOn = [&] {
    entry.chunks.resize(chunkCount);
    visit(entry);
  };
  while (rows.Step()) {
    // Rows are ordered by path and chunk index, so a change of entry id marks the end of the
    // previous entry's rows.
    if (rows.Int(0) != current) {
      if (visible) handOn();
      current = rows.Int(0);
      const std::string_view path = rows.View(1);
      // Present writes the server path straight into the reused entry.
      visible = Present(viewer, owner, path, entry.serverPath);
      if (!visible) continue;
      entry.dir = static_cast<int>(rows.Int(2));
      entry.owner.clear();
      entry.size = rows.Int(3);
      entry.mtime = rows.Int(4);
      chunkCount = 0;
      // A folder that is itself shared is reported with its share id in `dir` and the owner's
      // name.
      for (const ShareView& share : viewer.shares) {
        if (share.owner == owner && share.folder == path) {
          entry.dir = static_cast<int>(share.id);
          entry.owner = share.ownerName;
        }
      }
    }
    // An entry without chunks, such as a folder, comes as one row with no key_text from the LEFT
    // JOIN, and adds no chunk.
    if (!visible || rows.View(5).empty()) continue;
    // Existing slots are overwritten in place, and a new one is added only once all of them are in
    // use.
    if (chunkCount == entry.chunks.size()) entry.chunks.emplace_back();
    ChunkRef& chunk = entry.chunks[chunkCount++];
    chunk.key = rows.View(5);
    chunk.size = rows.Int(6);
    chunk.storageKey = rows.View(7);
  }
  // The final entry has no following row to trigger its hand-on, so it is handed on here.
  if (visible) handOn();
}
