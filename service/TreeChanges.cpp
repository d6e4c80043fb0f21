// Changes to the trees: new folders, new file versions, renames, removals.
#include <algorithm>

#include "service/Identifiers.h"
#include "service/ServerPath.h"
#include "service/Tree.h"

namespace {

// A subtree of one tree. Its statements bind ?1 owner, ?2 path, ?3 path + "/"
// and ?4 path + "0": the range between ?3 and ?4 holds exactly the paths
// below ?2.
struct Subtree {
  // For path "/a", `below` is "/a/" and `end` is "/a0"; since '0' follows '/', "/a/x" falls inside
  // the range while "/ab" and "/a.b" fall outside. For the root "", the range "/" to "0" holds
  // every path.
  Subtree(int64_t owner, const std::string& path) : owner(owner), path(path), below(path + "/"), end(path + "0") {}
  int64_t owner;
  std::string path, below, end;
};

// SQL condition "`column` is the subtree's path or lies below it".
std::string AtOrBelow(const char* column) {
  const std::string c = column;
  // The column name is pasted into the SQL, so only literal column names are passed.
  return "(" + c + " = ?2 OR (" + c + " > ?3 AND " + c + " < ?4))";
}

template <typename... More>
int Run(CServiceDb& db, const std::string& sql, const Subtree& tree, const More&... more) {
  // The subtree takes ?1 to ?4, and any further values bind in order from ?5.
  return db.Run(sql.c_str(), tree.owner, tree.path, tree.below, tree.end, more...);
}

bool Any(CServiceDb& db, const std::string& sql, const Subtree& tree) {
  // IntOr returns 0 when there is no row, so any nonzero value means a matching row exists.
  return db.IntOr(0, sql.c_str(), tree.owner, tree.path, tree.below, tree.end) != 0;
}

std::vector<std::string> Texts(CServiceDb& db, const std::string& sql, const Subtree& tree) {
  std::vector<std::string> texts;
  // Each row's first column is collected as text.
  CStatement rows = db.Query(sql.c_str(), tree.owner, tree.path, tree.below, tree.end);
  while (rows.Step()) texts.push_back(rows.Text(0));
  return texts;
}

}  // namespace

std::vector<std::string> CTree::DropUploads(int64_t owner, const std::string& path) {
  const Subtree tree(owner, path);
  const std::string uploads = "(SELECT id FROM uploads WHERE owner_id = ?1 AND " + AtOrBelow("path") + ")";
  // The chunk ids are read before the deletes so that the caller can release them.
  std::vector<std::string> ids = Texts(db_, "SELECT md5 FROM upload_chunks WHERE upload_id IN " + uploads, tree);
  // upload_chunks goes first, while the subquery can still find the upload ids.
  Run(db_, "DELETE FROM upload_chunks WHERE upload_id IN " + uploads, tree);
  Run(db_, "DELETE FROM uploads WHERE owner_id = ?1 AND " + AtOrBelow("path"), tree);
  return ids;
}

std::vector<int64_t> CTree::Audience(int64_t owner) {
  // A user who is a member of several of the owner's shares appears more than once; Touch removes
  // the duplicates.
  std::vector<int64_t> users{owner};
  CStatement rows = db_.Query(
      "SELECT m.user_id FROM share_members m JOIN shares s ON s.id = m.share_id WHERE s.owner_id = ?1", owner);
  while (rows.Step()) users.push_back(rows.Int(0));
  return users;
}

void CTree::Touch(std::vector<int64_t> users, const std::string& host) {
  // Sorting and then unique leave each user once, so no account is touched twice.
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  accounts_.Touch(users, host);
}

int CTree::MakeFolder(const Location& location, int64_t mtime, const std::string& host) {
  CTransaction transaction(db_);
  db_.LockAccounts({location.owner});
  // An existing folder makes the call succeed with no change, while an existing file returns 10.
  if (IsFolder(location)) return 0;
  EntryRecord entry;
  if (FindEntry(location.owner, location.path, entry)) return 10;
  // Only owner and path are given, so the root "" of the tree counts as a parent.
  if (!IsFolder({location.owner, ParentPath(location.path)})) return 20;
  db_.Run("INSERT INTO entries(owner_id, path, dir, size, mtime, version) VALUES(?1, ?2, 1, 0, ?3, 1)",
          location.owner, location.path, mtime);
  Touch(Audience(location.owner), host);
  transaction.Commit();
  return 0;
}

bool CTree::CommitFile(const Location& location, int64_t baseVersion, int64_t size, int64_t mtime,
                       const std::vector<ChunkRef>& chunks, const std::string& host) {
  CTransaction transaction(db_);
  db_.LockAccounts({location.owner});
  EntryRecord entry;
  const bool exists = FindEntry(location.owner, location.path, entry);
  // An existing file moves on only when its version equals baseVersion (for example, 3 against 3),
  // and a folder is always refused. With no entry, baseVersion must be 0 and the parent must be a
  // folder.
  const bool refused = exists ? entry.dir != 0 || entry.version != baseVersion
                              : baseVersion != 0 || !IsFolder({location.owner, ParentPath(location.path)});
  if (refused) {
    // Nothing changed: an upload's transaction that meets a newer version
    // goes on to drop the upload, rather than fail as a whole.
    transaction.Commit();
    return false;
  }
  std::vector<std::string> released;
  if (exists) {
    // The old chunk ids are gathered before their rows go, and they are released only after the
    // new rows are in, so any chunk that the new version names again is referenced by then.
    CStatement old = db_.Query("SELECT md5 FROM entry_chunks WHERE entry_id = ?1", entry.id);
    while (old.Step()) released.push_back(old.Text(0));
    db_.Run("DELETE FROM entry_chunks WHERE entry_id = ?1", entry.id);
    db_.Run("UPDATE entries SET size = ?2, mtime = ?3, version = version + 1 WHERE id = ?1", entry.id, size, mtime);
  } else {
    // RETURNING gives the new entry's id.
    entry.id = db_.IntOr(0,
                         "INSERT INTO entries(owner_id, path, dir, size, mtime, version) VALUES(?1, ?2, 0, ?3, ?4, 1) "
                         "RETURNING id",
                         location.owner, location.path, size, mtime);
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    // idx is the chunk's position, which EntryChunks and VisitEntries sort by; md5 comes from
    // ChunkId of the key, and the key itself is stored unchanged.
    db_.Run("INSERT INTO entry_chunks(entry_id, idx, md5, key_text, size) VALUES(?1, ?2, ?3, ?4, ?5)", entry.id,
            static_cast<int64_t>(i), ChunkId(chunks[i].key), chunks[i].key, chunks[i].size);
  }
  chunks_.ReleaseUnused(released);
  Touch(Audience(location.owner), host);
  transaction.Commit();
  return true;
}

bool CTree::Occupied(const Viewer& viewer, const Location& location) {
  EntryRecord entry;
  // A tree root, a share root, an existing entry, or a mount point of another user's share in the
  // viewer's own tree each count as taken.
  if (location.path.empty() || location.shareRoot || FindEntry(location.owner, location.path, entry)) return true;
  for (const ShareView& share : viewer.shares) {
    if (share.owner != viewer.user.id && location.owner == viewer.user.id && share.mount == location.path) {
      return true;
    }
  }
  return false;
}

int CTree::MoveRefusal(const Viewer& viewer, const Location& from, const Location& to) {
  EntryRecord entry;
  // The checks run in order: empty source gives 9, missing entry 7, taken target 26, missing
  // parent folder 20, and moving into its own subtree 9 (for example, /a to /a/b).
  if (from.path.empty()) return 9;
  if (!FindEntry(from.owner, from.path, entry)) return 7;
  if (Occupied(viewer, to)) return 26;
  if (!IsFolder({to.owner, ParentPath(to.path)})) return 20;
  if (from.owner == to.owner) return IsBelow(to.path, from.path) ? 9 : 0;
  // A shared folder or a mount cannot leave its owner's tree.
  const Subtree tree(from.owner, from.path);
  // Crossing trees is refused with 14 when the subtree holds a share folder of the source owner or
  // a mount of the source owner as a member.
  if (Any(db_, "SELECT 1 FROM shares WHERE owner_id = ?1 AND " + AtOrBelow("folder"), tree) ||
      Any(db_, "SELECT 1 FROM share_members WHERE user_id = ?1 AND " + AtOrBelow("mount"), tree)) {
    return 14;
  }
  return 0;
}

int CTree::Rename(const Viewer& viewer, const Location& from, const Location& to, const std::string& host) {
  // Moving a mount changes only the member's membership row, never any entries.
  if (from.mount) return MoveMount(viewer, from, to, host);
  CTransaction transaction(db_);
  // Both trees are locked because entries may leave one tree and enter the other.
  db_.LockAccounts({from.owner, to.owner});
  if (const int reason = MoveRefusal(viewer, from, to)) return reason;
  // The audiences of both trees are touched, since the entries vanish from one and appear in the
  // other.
  std::vector<int64_t> users = Audience(from.owner);
  const std::vector<int64_t> target = Audience(to.owner);
  users.insert(users.end(), target.begin(), target.end());
  // Unfinished uploads under the source are dropped, not carried to the new place.
  const std::vector<std::string> released = DropUploads(from.owner, from.path);
  const Subtree tree(from.owner, from.path);
  // substr() counts from 1, and takes an INTEGER where the bound value is
  // a BIGINT (PostgreSQL converts it only when told).
  const int64_t cut = static_cast<int64_t>(from.path.size() + 1);
  Run(db_,
      "UPDATE entries SET owner_id = ?5, path = ?6 || substr(path, CAST(?7 AS INTEGER)) WHERE owner_id = ?1 AND " +
          AtOrBelow("path"),
      tree, to.owner, to.path, cut);
  // Only within one tree can shares and mounts move along; a cross-tree move holding either was
  // already refused.
  if (from.owner == to.owner) {  // shares and mounts inside move along
    Run(db_,
        "UPDATE shares SET folder = ?5 || substr(folder, CAST(?6 AS INTEGER)) WHERE owner_id = ?1 AND " +
            AtOrBelow("folder"),
        tree, to.path, cut);
    Run(db_,
        "UPDATE share_members SET mount = ?5 || substr(mount, CAST(?6 AS INTEGER)) WHERE user_id = ?1 AND " +
            AtOrBelow("mount"),
        tree, to.path, cut);
  }
  chunks_.ReleaseUnused(released);
  Touch(users, host);
  transaction.Commit();
  return 0;
}

int CTree::MoveMount(const Viewer& viewer, const Location& from, const Location& to, const std::string& host) {
  CTransaction transaction(db_);
  db_.LockAccounts({viewer.user.id});
  // The target must be in the member's own tree, not reached through any share.
  if (to.owner != viewer.user.id || to.shareId != 0) return 14;  // a mount stays in the member's own tree
  if (Occupied(viewer, to)) return 26;
  if (!IsFolder({to.owner, ParentPath(to.path)})) return 20;
  // Only this member's row for the share changes; the owner and other members are unaffected.
  db_.Run("UPDATE share_members SET mount = ?3 WHERE share_id = ?1 AND user_id = ?2", from.shareId,
          viewer.user.id, to.path);
  // A mount is personal, so only the member's hosts are told.
  Touch({viewer.user.id}, host);
  transaction.Commit();
  return 0;
}

std::vector<std::string> CTree::DeleteEntries(int64_t owner, const std::string& path) {
  std::vector<std::string> ids = DropUploads(owner, path);
  const Subtree tree(owner, path);
  const std::string entries = "(SELECT id FROM entries WHERE owner_id = ?1 AND " + AtOrBelow("path") + ")";
  // Entry chunk ids are read before the deletes and appended to the upload ids; the combined list
  // may hold duplicates.
  const std::vector<std::string> named = Texts(db_, "SELECT md5 FROM entry_chunks WHERE entry_id IN " + entries, tree);
  ids.insert(ids.end(), named.begin(), named.end());
  Run(db_, "DELETE FROM entry_chunks WHERE entry_id IN " + entries, tree);
  Run(db_, "DELETE FROM entries WHERE owner_id = ?1 AND " + AtOrBelow("path"), tree);
  return ids;
}

void CTree::EndShare(int64_t shareId, const std::string& host) {
  std::vector<int64_t> members;
  // Members are gathered before their rows are deleted so they can still be touched; the owner is
  // not among them.
  CStatement rows = db_.Query("SELECT user_id FROM share_members WHERE share_id = ?1", shareId);
  while (rows.Step()) members.push_back(rows.Int(0));
  db_.Run("DELETE FROM share_members WHERE share_id = ?1", shareId);
  db_.Run("DELETE FROM shares WHERE id = ?1", shareId);
  Touch(members, host);
}

int CTree::Remove(const Viewer& viewer, const Location& location, const std::string& host) {
  CTransaction transaction(db_);
  // The viewer is locked as well, since leaving a share changes the viewer's own membership.
  db_.LockAccounts({location.owner, viewer.user.id});
  if (location.path.empty()) return 11;  // a tree root stays
  // Leaving deletes only the viewer's membership row; the owner's folder stays.
  if (location.mount) {                  // the member leaves the share
    db_.Run("DELETE FROM share_members WHERE share_id = ?1 AND user_id = ?2", location.shareId, viewer.user.id);
    Touch({viewer.user.id}, host);
    transaction.Commit();
    return 0;
  }
  EntryRecord entry;
  if (!FindEntry(location.owner, location.path, entry)) return 0;  // already gone: nothing to do
  // The audience is read before any share ends, so members of shares that are about to end are
  // still told.
  const std::vector<int64_t> audience = Audience(location.owner);
  const Subtree tree(location.owner, location.path);
  const std::string shares = "SELECT id FROM shares WHERE owner_id = ?1 AND " + AtOrBelow("folder");
  // Every share whose folder is at or below the removed path ends; the ids come back as text and
  // are parsed with stoll.
  for (const std::string& id : Texts(db_, shares, tree)) EndShare(std::stoll(id), host);
  // The owner's own mounts of other users' shares inside the removed path are dropped as well.
  Run(db_, "DELETE FROM share_members WHERE user_id = ?1 AND " + AtOrBelow("mount"), tree);
  // The entries and uploads go, and every chunk id they named is handed to ReleaseUnused.
  chunks_.ReleaseUnused(DeleteEntries(location.owner, location.path));
  Touch(audience, host);
  transaction.Commit();
  return 0;
}
