/*
 * Checks CFileJournal, which keeps one SQLite row per path, keyed by the lower-cased path, with an
 * "active" version, an "updated" version and an on_disk flag. The fixture Inits and opens a
 * journal on a fresh database in a temporary folder. Helpers then read the table through a
 * separate RawDb connection, so each check sees what another program would see. Table-driven cases
 * run one operation on one prepared row and compare the row, the row count and the log. Other
 * tests cover the in-memory map that LoadMap or RefreshMap fills, and that FindItem, FindSameFile
 * and the cursor walks read, as well as prefix removal, folder renames, key encoding and batches.
 */
#include "store/FileJournal.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ParamName.h"
#include "tests/support/TempDir.h"
#include "tests/unit/store/JournalTestSupport.h"

namespace {

// Builds a file entry: the second constructor argument is 0 here and 1 in Folder. An mtime of 0 is
// what the "WithoutMtime" setups rely on to get rows without times.
CFileInfo File(const std::string& path, int64_t size, int64_t mtime, const std::string& chunkList = "") {
  CFileInfo info(path, 0, size);
  info.mtime = mtime;
  info.chunkList = chunkList;
  return info;
}

// A folder has size 0 and mtime 1, so its row prints as "A[R/B 1 0]" in the rename tests.
CFileInfo Folder(const std::string& path) {
  CFileInfo info(path, 1, 0);
  info.mtime = 1;
  return info;
}

// Doubles each single quote so a key can sit inside a quoted SQL literal in Row: "bob's" becomes
// "bob''s".
std::string Quoted(const std::string& text) {
  std::string quoted;
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted;
}

// Each test gets its own temporary folder, log capture and journal, so no rows or log lines carry
// over between tests.
class FileJournalTest : public testing::Test {
 protected:
  // Init must come before OpenDB: OpenDB without a path fails, as
  // OpenAndCloseAreLoggedAndASecondOpenFails shows. Tests that need a closed journal call CloseDB
  // themselves.
  void SetUp() override {
    ASSERT_EQ(journal_.Init(DbPath()), 1);
    ASSERT_EQ(journal_.OpenDB(), 1);
  }

  std::string DbPath() const { return dir_ / "client.db"; }

  // The row of `key` as another program sees it:
  // "<on_disk> A[<path> <mtime> <size>] U[<path> <mtime> <size>]", NULL as "-".
  std::string Row(const std::string& key) {
    // A second connection sees only committed rows, which is what lets the batch tests tell
    // committed work from pending work.
    RawDb raw(DbPath());
    const auto rows = raw.Rows(
        "SELECT on_disk, active_server_path, actvie_mtime, active_size, updated_server_path, updated_mtime, "
        "updated_size FROM file_journal_table WHERE server_path='" +
        Quoted(key) + "'");
    // A missing row is reported as text so it can be compared like any other expected row.
    if (rows.empty()) return "<no row>";
    const auto& r = rows[0];
    // After InSync this reads "1 A[R/A.txt 1500 10] U[- - -]". NULL columns print "-", while an
    // emptied version prints as an empty path and zeros, "U[ 0 0]", so the two cases stay apart.
    return r[0] + " A[" + r[1] + " " + r[2] + " " + r[3] + "] U[" + r[4] + " " + r[5] + " " + r[6] + "]";
  }

  // "key=active path" of every row in key order.
  std::vector<std::string> KeysAndActivePaths() {
    RawDb raw(DbPath());
    std::vector<std::string> out;
    for (const auto& row :
         raw.Rows("SELECT server_path, active_server_path FROM file_journal_table ORDER BY server_path")) {
      // Shows a key next to its active path, so a rename can be checked for lower-cased keys and
      // case-keeping paths at once.
      out.push_back(row[0] + "=" + row[1]);
    }
    return out;
  }

  // Keys come back sorted, which matches the sorted "after" lists of the prefix cases.
  std::vector<std::string> Keys() {
    RawDb raw(DbPath());
    std::vector<std::string> out;
    for (const auto& row : raw.Rows("SELECT server_path FROM file_journal_table ORDER BY server_path")) {
      out.push_back(row[0]);
    }
    return out;
  }

  // Members are destroyed in reverse order, so journal_ goes first, before the log capture and the
  // temporary folder it writes into.
  TempDir dir_;
  LogCapture log_;
  CFileJournal journal_;
};

// ---------------------------------------------------------------------------
// Set-up

TEST_F(FileJournalTest, InitCreatesTheTableOnceAndRefusesASecondPath) {
  // The stored CREATE text is compared whole, spacing and column names included, as SQLite keeps
  // it in sqlite_master.
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Value("SELECT sql FROM sqlite_master WHERE name='file_journal_table'"),
            "CREATE TABLE file_journal_table (id INTEGER primary key, server_path TEXT not null unique,"
            "                    active_server_path TEXT, active_chunklist TEXT, actvie_mtime INTEGER, "
            "active_size INTEGER, active_dir INTEGER,                    updated_server_path TEXT, "
            "updated_chunklist TEXT, updated_mtime INTEGER, updated_size INTEGER, updated_dir INTEGER, "
            "on_disk INTEGER)");

  // Once Init has set a path, a second Init with any other path returns 0 and logs an error.
  EXPECT_EQ(journal_.Init(dir_ / "other.db"), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::Init", "DB file exist!")));

  // An empty path is refused before any file is touched.
  CFileJournal unset;
  EXPECT_EQ(unset.Init(""), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::Init", "Need set config DB file!")));

  // A second journal on the same file finds the table there: logged, no failure.
  CFileJournal second;
  // The table already being there counts as success; only an info line tells of it.
  EXPECT_EQ(second.Init(DbPath()), 1);
  EXPECT_TRUE(log_.Contains(
      LogLine(CLogger::kInfo, "CFileJournal::Init", "SQL info: table file_journal_table already exists")));
}

TEST_F(FileJournalTest, OpenAndCloseAreLoggedAndASecondOpenFails) {
  // The "======" line comes from the OpenDB in SetUp.
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kDebug, "CFileJournal::OpenDB", "======")));
  EXPECT_EQ(journal_.OpenDB(), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::OpenDB", "DB file opened before!")));
  journal_.CloseDB();
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kDebug, "CFileJournal::CloseDB", "------")));

  // Without Init there is no path, so OpenDB fails with its own message.
  CFileJournal noPath;
  EXPECT_EQ(noPath.OpenDB(), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::OpenDB", "DB file undefined!")));
}

// ---------------------------------------------------------------------------
// Row transitions: each case starts from a fresh table, prepares the row of
// R/A.txt, runs one operation and looks at the table.

void InSync(CFileJournal& j) { j.AddActive(File("R/A.txt", 10, 1500, "k1")); }
// In sync, but with mtime 0: MarkRemove then has no time to negate and leaves the row as it is.
void InSyncWithoutMtime(CFileJournal& j) { j.AddActive(File("R/A.txt", 10, 0, "k1")); }
// Only the updated version is set and on_disk is 0: a version known to the service but not yet on
// disk.
void PendingDownload(CFileJournal& j) { j.AddUpdated(File("R/A.txt", 20, 2500, "k2")); }
// Both versions sit on one key, because AddUpdated over an existing row fills only its updated
// columns.
void PendingUpdate(CFileJournal& j) {
  InSync(j);
  PendingDownload(j);
}
// MarkRemove takes the lower-cased key here, while the row was added as "R/A.txt": lookups go
// through the key.
void PendingRemoval(CFileJournal& j) {
  InSync(j);
  j.MarkRemove("r/a.txt");
}
// A pending row whose mtime is 0, which MarkRemove deletes instead of marking.
void PendingWithoutMtime(CFileJournal& j) { j.AddUpdated(File("R/A.txt", 20, 0, "k2")); }
// No row at all, for the cases that add one or expect a failure.
void Nothing(CFileJournal&) {}

// One row-state case: a setup, one operation with its expected return, and how the table and log
// look afterwards.
struct Transition {
  const char* name;
  void (*setup)(CFileJournal&);
  int (*operation)(CFileJournal&);
  int result;
  const char* key;  // the row to look at afterwards
  const char* row;
  int rows;  // rows in the table afterwards
  // Only read when logFunction is set; cases without a log line leave it 0.
  int logLevel;
  const char* logFunction;  // null: no line to look for
  const char* logText;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const Transition& c, std::ostream* out) { *out << c.name; }

// Read each case as state, operation, then result. For example, MarkRemove over InSync copies
// active into updated with the mtime negated (1500 becomes -1500) and sets on_disk to 0. OnDisk
// moves updated into active and empties updated; its log shows the updated values, then the old
// active ones. Keys are always lower-cased, while active_server_path keeps the case that was
// given, such as "R/a.TXT".
const Transition kTransitions[] = {
    {"AddUpdatedOfNewPathSetsOnlyUpdated", Nothing,
     [](CFileJournal& j) { return j.AddUpdated(File("R/A.txt", 20, 2500, "k2")); }, 1, "r/a.txt",
     "0 A[- - -] U[R/A.txt 2500 20]", 1, 0, nullptr, nullptr},
    {"AddActiveOfNewPathSetsOnlyActive", Nothing,
     [](CFileJournal& j) { return j.AddActive(File("R/A.txt", 10, 1500, "k1")); }, 1, "r/a.txt",
     "1 A[R/A.txt 1500 10] U[- - -]", 1, 0, nullptr, nullptr},
    {"AddUpdatedOverInSyncMakesPendingUpdate", InSync,
     [](CFileJournal& j) { return j.AddUpdated(File("R/A.txt", 20, 2500, "k2")); }, 1, "r/a.txt",
     "0 A[R/A.txt 1500 10] U[R/A.txt 2500 20]", 1, CLogger::kWarn, "CFileJournal::AddUpdated",
     "Duplicated adding (r/a.txt)"},
    {"AddActiveOverPendingUpdateReplacesAndClearsUpdated", PendingUpdate,
     [](CFileJournal& j) { return j.AddActive(File("R/a.TXT", 30, 3500, "k3")); }, 1, "r/a.txt",
     "1 A[R/a.TXT 3500 30] U[ 0 0]", 1, CLogger::kWarn, "CFileJournal::AddActive", "Duplicated adding (r/a.txt)"},
    {"OnDiskOfPendingDownload", PendingDownload, [](CFileJournal& j) { return j.OnDisk("R/A.TXT"); }, 1,
     "r/a.txt", "1 A[R/A.txt 2500 20] U[ 0 0]", 1, CLogger::kInfo, "CFileJournal::OnDisk",
     "Ondisk a file: R/A.TXT(0, 20, 2500 -> 0, 0, 0)"},
    {"OnDiskOfPendingUpdate", PendingUpdate, [](CFileJournal& j) { return j.OnDisk("r/a.txt"); }, 1, "r/a.txt",
     "1 A[R/A.txt 2500 20] U[ 0 0]", 1, CLogger::kInfo, "CFileJournal::OnDisk",
     "Ondisk a file: r/a.txt(0, 20, 2500 -> 0, 10, 1500)"},
    {"OnDiskOfInSyncFailsAndChangesNothing", InSync, [](CFileJournal& j) { return j.OnDisk("r/a.txt"); }, 0,
     "r/a.txt", "1 A[R/A.txt 1500 10] U[- - -]", 1, CLogger::kError, "CFileJournal::OnDisk",
     "Error item (key:r/a.txt)"},
    {"MarkRemoveOfInSyncNegatesMtime", InSync, [](CFileJournal& j) { return j.MarkRemove("R/A.txt"); }, 1,
     "r/a.txt", "0 A[R/A.txt 1500 10] U[R/A.txt -1500 10]", 1, 0, nullptr, nullptr},
    // A pass cut short may have brought the pending version in without
    // recording it: the row must stay a removal, never become "no row" (the
    // file would then read as a new local one and go back to the service).
    {"MarkRemoveOfPendingDownloadRemovesItsVersion", PendingDownload,
     [](CFileJournal& j) { return j.MarkRemove("r/a.txt"); }, 1, "r/a.txt", "0 A[ 0 0] U[R/A.txt -2500 20]", 1, 0,
     nullptr, nullptr},
    {"MarkRemoveOfPendingUpdateKeepsBothVersions", PendingUpdate,
     [](CFileJournal& j) { return j.MarkRemove("r/a.txt"); }, 1, "r/a.txt",
     "0 A[R/A.txt 1500 10] U[R/A.txt -2500 20]", 1, 0, nullptr, nullptr},
    {"MarkRemoveOfPendingRemovalKeepsIt", PendingRemoval, [](CFileJournal& j) { return j.MarkRemove("r/a.txt"); },
     1, "r/a.txt", "0 A[R/A.txt 1500 10] U[R/A.txt -1500 10]", 1, 0, nullptr, nullptr},
    {"MarkRemoveOfPendingRowWithoutTimesDeletesIt", PendingWithoutMtime,
     [](CFileJournal& j) { return j.MarkRemove("r/a.txt"); }, 1, "r/a.txt", "<no row>", 0, 0, nullptr, nullptr},
    {"MarkRemoveWithoutMtimeChangesNothing", InSyncWithoutMtime,
     [](CFileJournal& j) { return j.MarkRemove("r/a.txt"); }, 1, "r/a.txt", "1 A[R/A.txt 0 10] U[- - -]", 1, 0,
     nullptr, nullptr},
    {"MarkRemoveOfMissingRowFails", Nothing, [](CFileJournal& j) { return j.MarkRemove("r/a.txt"); }, 0, "r/a.txt",
     "<no row>", 0, CLogger::kError, "CFileJournal::MarkRemove", "Fail to get item(key:r/a.txt)"},
    {"RemoveActiveOfPendingUpdateMakesPendingDownload", PendingUpdate,
     [](CFileJournal& j) { return j.RemoveActive("r/a.txt"); }, 1, "r/a.txt", "0 A[ 0 0] U[R/A.txt 2500 20]", 1, 0,
     nullptr, nullptr},
    {"RemoveActiveWithoutUpdatedFails", InSync, [](CFileJournal& j) { return j.RemoveActive("r/a.txt"); }, 0,
     "r/a.txt", "1 A[R/A.txt 1500 10] U[- - -]", 1, CLogger::kError, "CFileJournal::RemoveActive",
     "Fail to remov (r/a.txt) for NO updated"},
    {"ModifyOnDiskReplacesActive", InSync, [](CFileJournal& j) { return j.Modify(File("R/A.txt", 11, 1600)); }, 1,
     "r/a.txt", "1 A[R/A.txt 1600 11] U[ 0 0]", 1, 0, nullptr, nullptr},
    {"ModifyNotOnDiskReplacesUpdated", PendingUpdate,
     [](CFileJournal& j) { return j.Modify(File("R/A.txt", 21, 2600)); }, 1, "r/a.txt",
     "0 A[R/A.txt 1500 10] U[R/A.txt 2600 21]", 1, 0, nullptr, nullptr},
    {"ModifyOfMissingRowFails", Nothing, [](CFileJournal& j) { return j.Modify(File("R/A.txt", 21, 2600)); }, 0,
     "r/a.txt", "<no row>", 0, CLogger::kError, "CFileJournal::Modify", "Fail to get item(r/a.txt)"},
    {"RemoveDeletesTheRow", InSync, [](CFileJournal& j) { return j.Remove("R/A.txt"); }, 1, "r/a.txt", "<no row>",
     0, 0, nullptr, nullptr},
    {"RemoveOfMissingRowFails", Nothing, [](CFileJournal& j) { return j.Remove("r/a.txt"); }, 0, "r/a.txt",
     "<no row>", 0, CLogger::kError, "CFileJournal::Remove", "Fail to get item(key:r/a.txt)"},
    {"RenameOnDiskMovesTheActivePath", InSync, [](CFileJournal& j) { return j.Rename("R/A.txt", "R/B.TXT"); }, 1,
     "r/b.txt", "1 A[R/B.TXT 1500 10] U[- - -]", 1, 0, nullptr, nullptr},
    {"RenameNotOnDiskMovesTheUpdatedPath", PendingDownload,
     [](CFileJournal& j) { return j.Rename("r/a.txt", "R/B.TXT"); }, 1, "r/b.txt",
     "0 A[- - -] U[R/B.TXT 2500 20]", 1, 0, nullptr, nullptr},
};

// Joins the fixture to the parameter, so each case gets a fresh table.
class FileJournalTransitionTest : public FileJournalTest, public testing::WithParamInterface<Transition> {};

TEST_P(FileJournalTransitionTest, LeavesTheRowInItsNextState) {
  const Transition& t = GetParam();
  // Setups ignore their return values; the operations they use are checked as cases of their own.
  t.setup(journal_);
  EXPECT_EQ(t.operation(journal_), t.result);
  EXPECT_EQ(Row(t.key), t.row);
  // The count catches an operation that touched a row other than the one it looks at.
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), t.rows);
  if (t.logFunction) {
    // On failure the whole captured log is printed, to show which line came instead.
    EXPECT_TRUE(log_.Contains(LogLine(t.logLevel, t.logFunction, t.logText))) << log_.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(FileJournalRows, FileJournalTransitionTest, testing::ValuesIn(kTransitions), ByRowName());

// ---------------------------------------------------------------------------
// Reading rows back

TEST_F(FileJournalTest, RowWithoutActiveVersionReadsBackWithEmptyActivePath) {
  // Added in one letter case and looked up in another: both go through ToKey.
  ASSERT_EQ(journal_.AddUpdated(File("R/Docs/A.txt", 20, 2500, "k1,k2")), 1);
  // FindItem reads the loaded map, not the table, so the row is only found after LoadMap.
  ASSERT_EQ(journal_.LoadMap(), 1);
  CFileItem item;
  ASSERT_EQ(journal_.FindItem("R/DOCS/a.TXT", item), 1);
  EXPECT_EQ(item.serverPath, "r/docs/a.txt");
  // A NULL active column reads back as an empty path.
  EXPECT_EQ(item.active.path, "");
  EXPECT_EQ(item.updated.path, "R/Docs/A.txt");
  EXPECT_EQ(item.updated.chunkList, "k1,k2");
  EXPECT_EQ(item.updated.size, 20);
  EXPECT_EQ(item.updated.mtime, 2500);
  EXPECT_EQ(item.onDisk, 0);
  // A key that is not in the map returns 0.
  EXPECT_EQ(journal_.FindItem("r/docs/b.txt", item), 0);
}

TEST_F(FileJournalTest, PathWithSingleQuotesIsStoredFoundAndRemoved) {
  // Quotes at the start, middle and end of path parts, so every SQL statement that builds a
  // literal is reached.
  const std::string path = "R/Bob's 'notes'/it's.txt";
  ASSERT_EQ(journal_.AddActive(File(path, 5, 100)), 1);
  EXPECT_EQ(Row("r/bob's 'notes'/it's.txt"), "1 A[R/Bob's 'notes'/it's.txt 100 5] U[- - -]");
  ASSERT_EQ(journal_.MarkRemove(path), 1);  // an UPDATE with the quoted key
  ASSERT_EQ(journal_.LoadMap(), 1);
  CFileItem item;
  ASSERT_EQ(journal_.FindItem(path, item), 1);
  // MarkRemove negated the mtime of 100 into the updated version.
  EXPECT_EQ(item.updated.mtime, -100);
  EXPECT_EQ(journal_.Remove(path), 1);
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 0);
}

TEST_F(FileJournalTest, RowWithNeitherVersionIsRefused) {
  // A default entry has an empty path and no versions, so the insert is refused and AddActive logs
  // the empty key.
  EXPECT_EQ(journal_.AddActive(CFileInfo()), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::_AddItem",
                                    "Fail to insert for both NULL actvie {} and update {}")));
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::AddActive", "Fail to add item(key:)")));
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 0);
}

TEST_F(FileJournalTest, LoadMapReadsBothVersionsAndLogsEveryKey) {
  ASSERT_EQ(journal_.AddActive(File("R/A", 1, 10, "k1")), 1);
  ASSERT_EQ(journal_.AddUpdated(File("R/A", 2, 20, "k2")), 1);
  ASSERT_EQ(journal_.LoadMap(), 1);
  CFileItem item;
  ASSERT_EQ(journal_.FindItem("r/a", item), 1);
  EXPECT_EQ(item.active.chunkList, "k1");
  EXPECT_EQ(item.updated.chunkList, "k2");
  const std::string text = log_.Text();
  const size_t head = text.find(LogLine(CLogger::kDebug, "CFileJournal::LoadMap",
                                        "--------------------- DB filesystem ------------------------"));
  const size_t row = text.find(LogLine(CLogger::kDebug, "CFileJournal::LoadMap", "DB FS: r/a"));
  const size_t tail = text.find(LogLine(CLogger::kDebug, "CFileJournal::LoadMap", std::string(60, '-')));
  ASSERT_NE(head, std::string::npos);
  ASSERT_NE(row, std::string::npos);
  ASSERT_NE(tail, std::string::npos);
  EXPECT_LT(head, row);
  EXPECT_LT(row, tail);
}

TEST_F(FileJournalTest, ClosedDatabaseFailsEveryStatementWithItsLine) {
  journal_.CloseDB();
  // AddActive first looks the row up and then inserts it, and both steps log "DB is not open!"
  // before AddActive logs its own failure.
  EXPECT_EQ(journal_.AddActive(File("R/A", 1, 10)), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::_GetItem", "DB is not open!")));
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::_AddItem", "DB is not open!")));
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::AddActive", "Fail to add item(key:r/a)")));
  EXPECT_EQ(journal_.RemoveAll("r/a"), 1);  // always succeeds
  EXPECT_TRUE(log_.Contains(
      LogLine(CLogger::kError, "CFileJournal::_DelAllItem", "{CFileJournal::GetValuebyKey} DB is not open!")));
  EXPECT_EQ(journal_.LoadMap(), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::LoadMap", "DB is not open!")));
  // RenameFolder and BeginBatch also return 0 on a closed journal; their log lines are not checked
  // here.
  EXPECT_EQ(journal_.RenameFolder("R/a", "R/b"), 0);
  EXPECT_EQ(journal_.BeginBatch(), 0);
}

TEST_F(FileJournalTest, CleanDBNeedsAClosedJournalAndEmptiesTableAndMap) {
  ASSERT_EQ(journal_.AddActive(File("R/A", 1, 10)), 1);
  ASSERT_EQ(journal_.LoadMap(), 1);
  // While open, CleanDB returns 0 and logs this message.
  EXPECT_EQ(journal_.CleanDB(), 0);  // the engine holds it open
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::CleanDB", "DB is not open!")));

  journal_.CloseDB();
  // Once closed, CleanDB empties both the table and the loaded map, so lookups and both walks find
  // nothing.
  ASSERT_EQ(journal_.CleanDB(), 1);
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 0);
  CFileItem item;
  EXPECT_EQ(journal_.FindItem("r/a", item), 0);
  EXPECT_EQ(journal_.FirstItem(item), 0);
  EXPECT_EQ(journal_.LastItem(item), 0);
  EXPECT_EQ(journal_.OpenDB(), 1);  // CleanDB closed it again
}

// A refresh keeps the map it loaded while no row was written through the
// journal (another program's row is then not read: proof that nothing was),
// and reads the table again after a committed write or one rolled back when
// the connection closed.
TEST_F(FileJournalTest, RefreshMapReadsTheTableAgainOnlyAfterAWrite) {
  // Writes a row through its own connection, so the journal does not count it as a write of its
  // own.
  const auto addedByAnotherProgram = [&](const std::string& key) {
    RawDb(DbPath()).Rows("INSERT INTO file_journal_table(server_path, active_server_path, on_disk) VALUES('" + key +
                         "', '" + key + "', 1)");
  };
  ASSERT_EQ(journal_.AddActive(File("R/A", 1, 10)), 1);
  ASSERT_EQ(journal_.RefreshMap(), 1);  // never loaded
  CFileItem item;
  EXPECT_EQ(journal_.FindItem("r/a", item), 1);

  // Close and reopen with no write through the journal: RefreshMap keeps the old map, so the
  // outside row stays unseen.
  journal_.CloseDB();
  addedByAnotherProgram("r/other");
  ASSERT_EQ(journal_.OpenDB(), 1);
  ASSERT_EQ(journal_.RefreshMap(), 1);
  EXPECT_EQ(journal_.FindItem("r/other", item), 0);

  // A write through the journal makes the next RefreshMap read the whole table, the outside row
  // included.
  ASSERT_EQ(journal_.AddActive(File("R/B", 1, 10)), 1);
  journal_.CloseDB();
  ASSERT_EQ(journal_.OpenDB(), 1);
  ASSERT_EQ(journal_.RefreshMap(), 1);
  EXPECT_EQ(journal_.FindItem("r/b", item), 1);
  EXPECT_EQ(journal_.FindItem("r/other", item), 1);

  // The batch is rolled back on close, yet the refresh still reloads: "r/later" is found, while
  // the rolled-back "r/c" is not.
  addedByAnotherProgram("r/later");
  ASSERT_EQ(journal_.BeginBatch(), 1);
  ASSERT_EQ(journal_.AddActive(File("R/C", 1, 10)), 1);
  journal_.CloseDB();  // the open batch is rolled back
  ASSERT_EQ(journal_.OpenDB(), 1);
  ASSERT_EQ(journal_.RefreshMap(), 1);
  EXPECT_EQ(journal_.FindItem("r/later", item), 1);
  EXPECT_EQ(journal_.FindItem("r/c", item), 0);
}

// The walks hand every row into the caller's one item: nothing of a row
// given before (its chunk list, an owner or chunks the caller added) is
// left on the next, in either direction.
TEST_F(FileJournalTest, WalksGiveEachRowWholeIntoOneReusedItem) {
  // The rows are a file with a chunk list, a folder and a pending download, so neighbouring rows
  // differ in every field that could leak.
  ASSERT_EQ(journal_.AddActive(File("R/B.txt", 20, 2500, "kb")), 1);
  ASSERT_EQ(journal_.AddActive(Folder("R/A")), 1);
  ASSERT_EQ(journal_.AddUpdated(File("R/C.txt", 30, 3500, "kc")), 1);
  ASSERT_EQ(journal_.LoadMap(), 1);
  CFileItem item;
  // The item is dirtied before the walk to prove that each step overwrites the whole item.
  item.active.owner = "left over";
  item.active.chunks.resize(2);
  std::vector<std::string> forward;
  for (int more = journal_.FirstItem(item); more; more = journal_.NextItem(item)) {
    forward.push_back(item.serverPath);
    EXPECT_TRUE(item.active.owner.empty() && item.active.chunks.empty()) << item.serverPath;
    if (item.serverPath == "r/a") {
      EXPECT_EQ(item.active.path, "R/A");
      EXPECT_EQ(item.active.chunkList, "") << "the file before it gave its list";
      EXPECT_EQ(item.active.size, 0);
    }
    if (item.serverPath == "r/c.txt") {
      EXPECT_EQ(item.active.path, "");
      EXPECT_EQ(item.active.chunkList, "");
      EXPECT_EQ(item.updated.chunkList, "kc");
      EXPECT_EQ(item.onDisk, 0);
    }
    // The item is dirtied again after each row, so leftovers from any step would show on the next
    // one.
    item.active.owner = "left over";
    item.updated.chunks.resize(1);
  }
  EXPECT_EQ(forward, (std::vector<std::string>{"r/a", "r/b.txt", "r/c.txt"}));
  std::vector<std::string> backward;
  // The backward walk reuses the item still dirty from the forward walk.
  for (int more = journal_.LastItem(item); more; more = journal_.PrevItem(item)) {
    backward.push_back(item.serverPath);
    EXPECT_TRUE(item.updated.chunks.empty()) << item.serverPath;
    item.updated.chunks.resize(1);
  }
  EXPECT_EQ(backward, (std::vector<std::string>{"r/c.txt", "r/b.txt", "r/a"}));
  // FindItem also fills the whole item: its empty updated path comes from this row, not from the
  // last one walked.
  ASSERT_EQ(journal_.FindItem("R/B.TXT", item), 1);
  EXPECT_EQ(item.active.chunkList, "kb");
  EXPECT_EQ(item.updated.path, "");
}

// ---------------------------------------------------------------------------
// Whole-prefix operations

struct PrefixRemoval {
  const char* name;
  const char* prefix;
  // "before" paths are added as active rows; "after" lists the remaining keys in sorted order.
  std::vector<std::string> before;
  std::vector<std::string> after;
};

void PrintTo(const PrefixRemoval& c, std::ostream* out) { *out << c.name; }

// RemoveAll matches a plain text prefix of the lower-cased key, with no folder boundary, so "A/B"
// also takes "a/bc". The characters _, % and backslash match only themselves, and a quote in the
// prefix works.
const PrefixRemoval kRemovals[] = {
    // A plain prefix: a sibling whose name extends the folder's goes too.
    {"PlainPrefix", "A/B", {"a/b", "a/b/c", "a/bc", "a/c", "b/a/b"}, {"a/c", "b/a/b"}},
    {"UnderscoreIsNoWildcard", "R/My_Docs", {"r/my_docs", "r/my_docs/x", "r/myxdocs/y"}, {"r/myxdocs/y"}},
    {"PercentIsNoWildcard", "r/100%", {"r/100%/a", "r/100x/b", "r/1000/c"}, {"r/1000/c", "r/100x/b"}},
    {"BackslashIsNoEscape", "r/a\\_", {"r/a\\_/x", "r/a\\b/y", "r/a_/z"}, {"r/a\\b/y", "r/a_/z"}},
    {"QuoteInPrefix", "r/bob's", {"r/bob's/a", "r/bobs/b"}, {"r/bobs/b"}},
};

class FileJournalRemoveAllTest : public FileJournalTest, public testing::WithParamInterface<PrefixRemoval> {};

TEST_P(FileJournalRemoveAllTest, RemovesExactlyTheRowsBeginningWithThePrefix) {
  const PrefixRemoval& c = GetParam();
  for (const std::string& path : c.before) ASSERT_EQ(journal_.AddActive(File(path, 1, 1)), 1);
  EXPECT_EQ(journal_.RemoveAll(c.prefix), 1);
  EXPECT_EQ(Keys(), c.after);
  // The log names the prefix in key form, so "A/B" is logged as "a/b".
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kInfo, "CFileJournal::RemoveAll",
                                    "Remove all item like key: " + CFileJournal::ToKey(c.prefix) + " from DB")));
}

INSTANTIATE_TEST_SUITE_P(FileJournalPrefixes, FileJournalRemoveAllTest, testing::ValuesIn(kRemovals), ByRowName());

struct FolderRename {
  const char* name;
  const char* from;
  const char* to;
  std::vector<std::string> before;  // active paths
  std::vector<std::string> after;   // "key=active path"
};

void PrintTo(const FolderRename& c, std::ostream* out) { *out << c.name; }

// Unlike RemoveAll, RenameFolder moves the folder itself and only the paths below "from/", so
// "a/bc" and "R/DocsOld/x" stay where they are. New keys are lower-cased, active paths take the
// new name's case, and the names below keep theirs ("Plan.TXT").
const FolderRename kFolderRenames[] = {
    {"MovesEntriesBelowAndTheFolder",
     "a/b",
     "a/c",
     {"a", "a/b", "a/b/x", "a/b/y/z", "a/bc"},
     {"a=a", "a/bc=a/bc", "a/c=a/c", "a/c/x=a/c/x", "a/c/y/z=a/c/y/z"}},
    {"KeysStayLowerCaseActivePathsTakeTheNewCase",
     "R/Docs",
     "R/Work Notes",
     {"R/Docs", "R/Docs/Plan.TXT", "R/DocsOld/x"},
     {"r/docsold/x=R/DocsOld/x", "r/work notes=R/Work Notes", "r/work notes/plan.txt=R/Work Notes/Plan.TXT"}},
    {"QuotesInBothNames",
     "R/Bob's",
     "R/Ann's 'Box'",
     {"R/Bob's", "R/Bob's/it's.txt", "R/Bobs/x"},
     {"r/ann's 'box'=R/Ann's 'Box'", "r/ann's 'box'/it's.txt=R/Ann's 'Box'/it's.txt", "r/bobs/x=R/Bobs/x"}},
    {"UnderscoreIsNoWildcard",
     "R/my_docs",
     "R/ours",
     {"R/my_docs", "R/my_docs/f", "R/myxdocs/g"},
     {"r/myxdocs/g=R/myxdocs/g", "r/ours=R/ours", "r/ours/f=R/ours/f"}},
};

class FileJournalRenameFolderTest : public FileJournalTest, public testing::WithParamInterface<FolderRename> {};

TEST_P(FileJournalRenameFolderTest, MovesTheFolderAndEverythingBelowIt) {
  const FolderRename& c = GetParam();
  for (const std::string& path : c.before) ASSERT_EQ(journal_.AddActive(File(path, 1, 1)), 1);
  ASSERT_EQ(journal_.RenameFolder(c.from, c.to), 1);
  EXPECT_EQ(KeysAndActivePaths(), c.after);

  // Every moved row is found again under the new name in any letter case.
  ASSERT_EQ(journal_.LoadMap(), 1);
  // The map is reloaded from the rewritten table, so the old keys are gone from it.
  for (const std::string& entry : c.after) {
    const std::string key = entry.substr(0, entry.find('='));
    CFileItem item;
    EXPECT_EQ(journal_.FindItem(key, item), 1) << key;
    // serverPath comes back as the lower-cased key, however the lookup was spelled.
    EXPECT_EQ(item.serverPath, key);
  }
}

INSTANTIATE_TEST_SUITE_P(FileJournalFolders, FileJournalRenameFolderTest, testing::ValuesIn(kFolderRenames),
                         ByRowName());

TEST_F(FileJournalTest, RenameFolderLeavesUpdatedPathsAndMissingActivePathsAlone) {
  ASSERT_EQ(journal_.AddActive(Folder("R/A")), 1);
  ASSERT_EQ(journal_.AddUpdated(File("R/A/new.txt", 3, 30)), 1);  // pending download below
  ASSERT_EQ(journal_.RenameFolder("R/A", "R/B"), 1);
  // The key moved under r/b, but the updated path was not rewritten and the NULL active path stays
  // NULL.
  EXPECT_EQ(Row("r/b/new.txt"), "0 A[- - -] U[R/A/new.txt 30 3]");
  EXPECT_EQ(Row("r/b"), "1 A[R/B 1 0] U[- - -]");
}

TEST_F(FileJournalTest, FailedRenameFolderMovesNothing) {
  // Both R/A and R/B exist, so renaming R/A to R/B must clash on the unique key.
  for (const char* path : {"R/A", "R/A/x", "R/B"}) ASSERT_EQ(journal_.AddActive(File(path, 1, 1)), 1);
  // The folder's own row cannot take the key of the existing R/B.
  EXPECT_EQ(journal_.RenameFolder("R/A", "R/B"), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::RenameFolder",
                                    "SQL error: UNIQUE constraint failed: file_journal_table.server_path")));
  // The rename is all or nothing: even R/A/x, which had no clash, keeps its old key.
  EXPECT_EQ(KeysAndActivePaths(), (std::vector<std::string>{"r/a=R/A", "r/a/x=R/A/x", "r/b=R/B"}));
}

// ---------------------------------------------------------------------------
// Walks and searches of the map

TEST_F(FileJournalTest, WalksVisitKeysInBothOrders) {
  // One item is reused by every walk below.
  CFileItem item;
  // Before any map was loaded, the cursors are at the end.
  EXPECT_EQ(journal_.NextItem(item), 0);
  EXPECT_EQ(journal_.PrevItem(item), 0);

  // The rows are added out of order; the walks follow key order, not insertion order.
  for (const char* path : {"a/b", "a", "a/b/c"}) ASSERT_EQ(journal_.AddActive(Folder(path)), 1);
  ASSERT_EQ(journal_.LoadMap(), 1);

  std::vector<std::string> backward;
  for (int more = journal_.LastItem(item); more; more = journal_.PrevItem(item)) backward.push_back(item.serverPath);
  EXPECT_EQ(backward, (std::vector<std::string>{"a/b/c", "a/b", "a"}));
  EXPECT_EQ(journal_.PrevItem(item), 0);  // stays at the end

  std::vector<std::string> forward;
  for (int more = journal_.FirstItem(item); more; more = journal_.NextItem(item)) forward.push_back(item.serverPath);
  EXPECT_EQ(forward, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  // The forward walk also stays at the end once it has passed the last key.
  EXPECT_EQ(journal_.NextItem(item), 0);

  // A refill restarts the cursors on the new map.
  ASSERT_EQ(journal_.LastItem(item), 1);
  ASSERT_EQ(journal_.AddActive(Folder("b")), 1);
  ASSERT_EQ(journal_.LoadMap(), 1);
  // After LoadMap both cursors are at the end until FirstItem or LastItem places them again.
  EXPECT_EQ(journal_.PrevItem(item), 0);
  EXPECT_EQ(journal_.NextItem(item), 0);
  ASSERT_EQ(journal_.LastItem(item), 1);
  EXPECT_EQ(item.serverPath, "b");
}

// A match must be on disk and have the same size and chunk list; the path and mtime of the probe
// are ignored, since the probe's 9 differs from every row's 5.
TEST_F(FileJournalTest, FindSameFileTakesTheFirstInSyncFileWithSameSizeAndChunks) {
  // Its size and chunks match and its key sorts first, so only the on-disk rule keeps it out.
  ASSERT_EQ(journal_.AddUpdated(File("R/a-pending", 10, 5, "k1,k2")), 1);  // not on disk
  ASSERT_EQ(journal_.AddActive(File("R/b-other-size", 11, 5, "k1,k2")), 1);
  ASSERT_EQ(journal_.AddActive(File("R/c-other-chunks", 10, 5, "k1,k3")), 1);
  ASSERT_EQ(journal_.AddActive(File("R/d-match", 10, 5, "k1,k2")), 1);
  ASSERT_EQ(journal_.AddActive(File("R/e-match-later", 10, 5, "k1,k2")), 1);
  // "r/0-empty" sorts before all the others, so it would be found first if empty files could
  // match.
  ASSERT_EQ(journal_.AddActive(File("R/0-empty", 0, 5, "")), 1);
  ASSERT_EQ(journal_.LoadMap(), 1);

  CFileItem item;
  // Both "r/d-match" and "r/e-match-later" fit; the first in key order is returned.
  ASSERT_EQ(journal_.FindSameFile(File("/elsewhere", 10, 9, "k1,k2"), item), 1);
  EXPECT_EQ(item.serverPath, "r/d-match");
  EXPECT_EQ(journal_.FindSameFile(File("/elsewhere", 10, 9, "k9"), item), 0);
  EXPECT_EQ(journal_.FindSameFile(File("/empty", 0, 9, ""), item), 0);  // empty files never match
}

// ---------------------------------------------------------------------------
// Keys and text encodings

struct KeyCase {
  const char* codePage;  // "" for the locale's (UTF-8 in the tests)
  std::string path;
  std::string key;
};

// ToKey lowers only ASCII letters that stand as characters of their own under the code page set
// for the case. Bytes of multibyte characters are kept as they are.
TEST(FileJournalKeyTest, LowersAsciiLettersOnly) {
  const KeyCase cases[] = {
      {"", "R/Docs/A_B.TXT", "r/docs/a_b.txt"},
      {"", "R/\xC3\x84rger/\xE4\xB8\x84Z", "r/\xC3\x84rger/\xE4\xB8\x84z"},  // UTF-8 bytes are all >= 0x80
      {"GBK", "R/\xD6\xD0\xCE\xC4/A", "r/\xD6\xD0\xCE\xC4/a"},
      // GBK 0x81 0x41 is one character whose trail byte is 'A': it stays.
      {"GBK", "R/\x81\x41\x42", "r/\x81\x41\x62"},
  };
  for (const KeyCase& c : cases) {
    CodePageOverride codePage(c.codePage);
    EXPECT_EQ(CFileJournal::ToKey(c.path), c.key) << c.path;
  }
}

// Under a UTF-8 locale the path goes into the table unchanged, and its key differs only in the
// ASCII letters.
TEST_F(FileJournalTest, ChinesePathIsUtf8InTheTable) {
  const std::string utf8 = "R/\xE4\xB8\xAD\xE6\x96\x87/A.txt";  // R/中文/A.txt
  ASSERT_EQ(journal_.AddActive(File(utf8, 1, 1)), 1);
  EXPECT_EQ(KeysAndActivePaths(), std::vector<std::string>{"r/\xE4\xB8\xAD\xE6\x96\x87/a.txt=" + utf8});
}

// Paths in memory use the process code page, while the table holds UTF-8. Keys and active paths
// are converted on the way in, and back on load, so FindItem returns the same bytes that were
// added.
TEST_F(FileJournalTest, GbkPathInMemoryIsUtf8InTheTable) {
  CodePageOverride codePage("GBK");
  const std::string gbk = "R/\xD6\xD0\xCE\xC4/\x81\x41.txt";                 // R/中文/丄.txt
  const std::string utf8 = "R/\xE4\xB8\xAD\xE6\x96\x87/\xE4\xB8\x84.txt";  // the same in UTF-8
  ASSERT_EQ(journal_.AddActive(File(gbk, 1, 1)), 1);
  EXPECT_EQ(KeysAndActivePaths(), std::vector<std::string>{"r/\xE4\xB8\xAD\xE6\x96\x87/\xE4\xB8\x84.txt=" + utf8});

  ASSERT_EQ(journal_.LoadMap(), 1);
  CFileItem item;
  ASSERT_EQ(journal_.FindItem(gbk, item), 1);
  EXPECT_EQ(item.active.path, gbk);
  // A folder named in the process code page still matches the UTF-8 keys of its rows.
  EXPECT_EQ(journal_.RenameFolder("R/\xD6\xD0\xCE\xC4", "R/X"), 1);
  EXPECT_EQ(KeysAndActivePaths(), std::vector<std::string>{"r/x/\xE4\xB8\x84.txt=R/X/\xE4\xB8\x84.txt"});
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(FileJournalTest, BatchIsSeenByOthersOnlyAfterCommit) {
  // Everything between BeginBatch and CommitBatch stays out of sight of other connections until
  // the commit.
  ASSERT_EQ(journal_.BeginBatch(), 1);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(journal_.AddUpdated(File("R/f" + std::to_string(i), i, i)), 1);
  ASSERT_EQ(journal_.OnDisk("r/f7"), 1);  // reads its own uncommitted rows
  // A folder rename inside the batch, and a failed one that must undo only itself.
  ASSERT_EQ(journal_.AddActive(Folder("R/dir")), 1);
  ASSERT_EQ(journal_.AddActive(File("R/dir/x", 1, 1)), 1);
  ASSERT_EQ(journal_.RenameFolder("R/dir", "R/moved"), 1);
  // "r/f1" already exists among the 300 rows, so this rename fails. Only its own changes are
  // undone: the earlier move to R/moved survives the commit.
  EXPECT_EQ(journal_.RenameFolder("R/moved", "R/f1"), 0);
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 0);
  ASSERT_EQ(journal_.CommitBatch(), 1);
  // 302 is the 300 files plus R/moved and R/moved/x.
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 302);
  // OnDisk, run inside the batch, moved the updated version into active.
  EXPECT_EQ(Row("r/f7"), "1 A[R/f7 7 7] U[ 0 0]");
  EXPECT_EQ(Row("r/moved/x"), "1 A[R/moved/x 1 1] U[- - -]");
}

TEST_F(FileJournalTest, AbandonedBatchLeavesNothing) {
  {
    // Held on the heap so its destruction, with a batch still open, happens at the end of the
    // block.
    auto journal = std::make_unique<CFileJournal>();
    ASSERT_EQ(journal->Init(DbPath()), 1);
    ASSERT_EQ(journal->OpenDB(), 1);
    ASSERT_EQ(journal->BeginBatch(), 1);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(journal->AddActive(File("R/f" + std::to_string(i), 1, 1)), 1);
  }  // destroyed mid-batch
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 0);
  ASSERT_EQ(journal_.AddActive(File("R/after", 1, 1)), 1);  // the file is not left locked
  EXPECT_EQ(RawDb(DbPath()).Count("file_journal_table"), 1);
}

TEST_F(FileJournalTest, CommitWithoutBatchFails) {
  // Without BeginBatch there is no transaction, so SQLite's own error is logged and 0 is returned.
  EXPECT_EQ(journal_.CommitBatch(), 0);
  EXPECT_TRUE(log_.Contains(LogLine(CLogger::kError, "CFileJournal::CommitBatch",
                                    "SQL error: cannot commit - no transaction is active")));
}

}  // namespace
