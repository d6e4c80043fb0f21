/*
 * Copies a service into an empty target, chunks first and rows second. MigrateService refuses a
 * target that already has users. It then gathers the chunks that file versions name, reads and
 * checks each one against its MD5 and size, and stores it in the target. Only after every chunk
 * has arrived does it open one target transaction. Inside it, the rows of each table in Tables,
 * the chunk rows and, on a shared target, the moved id sequences are written before the commit.
 */
#include "service/Migrate.h"

#include <string>
#include <vector>

#include "service/Identifiers.h"

namespace {

// A table's columns, each an integer ('i') or a text ('t'). Unfinished
// uploads are left behind (a service forgets them when it starts anyway),
// and so are the login secrets, which the target makes for itself.
struct Table {
  const char* name;
  std::vector<std::pair<std::string, char>> columns;
};

// Built once, on the first call. MigrateService copies the tables in this order. Each table's
// column order serves both its SELECT and its INSERT, so the i-th value read binds to ?(i+1).
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"users",
       {{"id", 'i'}, {"name", 't'}, {"ha1", 't'}, {"head_digest", 't'}, {"change_seq", 'i'}, {"created", 'i'}}},
      {"hosts", {{"id", 't'}, {"user_id", 'i'}, {"computer_name", 't'}, {"created", 'i'}, {"pending_event", 'i'}}},
      {"passports", {{"value", 't'}, {"user_id", 'i'}, {"expires", 'i'}}},
      {"entries",
       {{"id", 'i'}, {"owner_id", 'i'}, {"path", 't'}, {"dir", 'i'}, {"size", 'i'}, {"mtime", 'i'}, {"version", 'i'}}},
      {"entry_chunks", {{"entry_id", 'i'}, {"idx", 'i'}, {"md5", 't'}, {"key_text", 't'}, {"size", 'i'}}},
      {"shares", {{"id", 'i'}, {"owner_id", 'i'}, {"folder", 't'}}},
      {"share_members", {{"share_id", 'i'}, {"user_id", 'i'}, {"mount", 't'}}},
      {"messages", {{"id", 'i'}, {"type", 'i'}, {"create_time", 'i'}, {"expire_time", 'i'}, {"info", 't'}}},
      {"counters", {{"name", 't'}, {"value", 'i'}}},
  };
  return tables;
}

// Column names or numbered placeholders, in column order: for counters, "name, value" or "?1, ?2".
std::string Joined(const Table& table, bool placeholders) {
  std::string text;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i) text += ", ";
    text += placeholders ? "?" + std::to_string(i + 1) : table.columns[i].first;
  }
  return text;
}

// The rows of one table, as they are bound again.
int64_t CopyTable(const Table& table, CServiceDb& from, CServiceDb& to) {
  // For counters this gives "SELECT name, value FROM counters" and "INSERT INTO counters(name,
  // value) VALUES(?1, ?2)".
  const std::string select = "SELECT " + Joined(table, false) + " FROM " + table.name;
  const std::string insert =
      "INSERT INTO " + std::string(table.name) + "(" + Joined(table, false) + ") VALUES(" + Joined(table, true) + ")";
  int64_t copied = 0;
  // The source lock is held until every row of the table has been read and re-inserted.
  auto lock = from.Lock();
  CStatement rows = from.Query(select.c_str());
  while (rows.Step()) {
    // A new statement for each row, its values bound positionally in column order.
    CStatement row = to.Query(insert.c_str());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      // The column's type letter picks the reader, so an integer column stays an integer in the
      // target and is not sent as text.
      if (table.columns[i].second == 'i') {
        row.Bind(rows.Int(static_cast<int>(i)));
      } else {
        row.Bind(rows.Text(static_cast<int>(i)));
      }
    }
    row.Run();
    // The count goes to the caller's progress line.
    ++copied;
  }
  return copied;
}

// The stored chunks a file version names: the only ones worth carrying.
std::vector<ChunkRow> NamedChunks(CServiceDb& db) {
  std::vector<ChunkRow> chunks;
  auto lock = db.Lock();
  // Keeps only chunks that are marked stored and that at least one entry_chunks row names.
  // Ordering by md5 makes the copy and its progress run in the same order every time.
  CStatement rows = db.Query(
      "SELECT md5, storage_key, size FROM chunks WHERE stored = 1 AND "
      "EXISTS (SELECT 1 FROM entry_chunks WHERE entry_chunks.md5 = chunks.md5) ORDER BY md5");
  while (rows.Step()) chunks.push_back(ChunkRow{rows.Text(0), rows.Text(1), rows.Int(2), true});
  return chunks;
}

// Stops at the first chunk that cannot be read, fails its check or cannot be stored. Chunks stored
// before that point stay in the target store.
bool CopyChunks(const std::vector<ChunkRow>& chunks, MigrateSource from, MigrateSource to, std::ostream& progress,
                std::string& error) {
  int64_t bytes = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkRow& chunk = chunks[i];
    const std::shared_ptr<const IHeldBytes> held = from.chunks.Read(chunk);
    if (!held) {
      error = "cannot read chunk " + chunk.id + " (" + chunk.storageKey + ")";
      return false;
    }
    // The check comes before the store, so bytes that disagree with their recorded MD5 or size
    // never reach the target.
    if (Md5Lower(held->data(), held->size()) != chunk.id || static_cast<int64_t>(held->size()) != chunk.size) {
      error = "chunk " + chunk.id + " (" + chunk.storageKey + ") is corrupt: its bytes do not match its MD5 or size";
      return false;
    }
    std::string why;
    // Any result other than kOk counts as a failure, with the store's reason attached.
    if (to.chunks.StoreVerified(chunk, {held->data(), held->size()}, why) != CChunkStore::Stored::kOk) {
      error = "cannot store chunk " + chunk.id + ": " + why;
      return false;
    }
    bytes += chunk.size;
    // Prints a line every 100 chunks and after the last one. With 250 chunks, lines appear at 100,
    // 200 and 250. The MiB figure is rounded down by integer division.
    if ((i + 1) % 100 == 0 || i + 1 == chunks.size()) {
      progress << "chunks: " << i + 1 << " of " << chunks.size() << " (" << bytes / (1024 * 1024) << " MiB)"
               << std::endl;
    }
  }
  return true;
}

// Runs inside MigrateService's transaction. Each chunk row is written as stored, and the intent
// recorded in the target under the same storage key is dropped now that a row names the object.
void CopyChunkRows(const std::vector<ChunkRow>& chunks, CServiceDb& to) {
  for (const ChunkRow& chunk : chunks) {
    to.Run("INSERT INTO chunks(md5, storage_key, size, stored) VALUES(?1, ?2, ?3, 1)", chunk.id, chunk.storageKey,
           chunk.size);
    to.Run("DELETE FROM chunk_intents WHERE storage_key = ?1", chunk.storageKey);
  }
}

// PostgreSQL hands out row ids from sequences that the copied rows, which
// kept their ids, did not advance.
void MoveIdentitiesPastCopiedRows(CServiceDb& db) {
  // With is_called false, the next id is exactly MAX(id)+1. If users holds ids up to 42, the next
  // new user gets 43; an empty table starts at 1.
  static const char* const kMoves[] = {
      "SELECT setval(pg_get_serial_sequence('users', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM users), false)",
      "SELECT setval(pg_get_serial_sequence('entries', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM entries), false)",
      "SELECT setval(pg_get_serial_sequence('shares', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM shares), false)",
      "SELECT setval(pg_get_serial_sequence('messages', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM messages), "
      "false)",
  };
  for (const char* move : kMoves) db.Query(move).Run();
}

}  // namespace

bool MigrateService(MigrateSource from, MigrateSource to, std::ostream& progress, std::string& error) {
  {
    // The lock is scoped to this check and released before the long chunk copy.
    auto lock = to.db.Lock();
    // Any existing user makes the target count as not empty.
    if (to.db.IntOr(0, "SELECT COUNT(*) FROM users") != 0) {
      error = "the target already holds users: migrate only into an empty service";
      return false;
    }
  }
  // Chunks are copied before the transaction opens, so the slow transfers happen outside it.
  const std::vector<ChunkRow> chunks = NamedChunks(from.db);
  if (!CopyChunks(chunks, from, to, progress, error)) return false;
  CTransaction transaction(to.db);
  for (const Table& table : Tables()) {
    progress << table.name << ": " << CopyTable(table, from.db, to.db) << " rows" << std::endl;
  }
  CopyChunkRows(chunks, to.db);
  // Only a shared target needs its sequences moved.
  if (to.db.Shared()) MoveIdentitiesPastCopiedRows(to.db);
  transaction.Commit();
  return true;
}
