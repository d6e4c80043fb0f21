// The account's folders read from client.db beside the worker's journal: a
// connection of its own, read-only, never waiting for the worker's batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/FileJournal.h"
#include "store/JournalFolders.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempDir.h"
#include "tests/unit/store/JournalTestSupport.h"

namespace {

using Names = std::vector<std::string>;

class JournalFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(journal_.Init(db_), 1);
    ASSERT_EQ(journal_.OpenDB(), 1);
  }
  void Add(const CFileInfo& version) { ASSERT_EQ(journal_.AddActive(version), 1) << version.path; }

  TempDir dir_;
  const std::string db_ = dir_ / "client.db";
  CFileJournal journal_;
};

TEST_F(JournalFoldersTest, ListsTheFoldersOfAFolderWhileTheWorkerHoldsABatch) {
  for (const char* folder :
       {"R/Docs", "R/Docs/Reports", "R/Docs/Reports/2024", "R/Docs/Old", "R/apps", "R/Zeta", "R/文档", "R/my_docs",
        "R/my_docs/x", "R/myxdocs", "R/myxdocs/y", "R/gone", "R/from Ann/stray"}) {
    Add(JournalFolder(folder));
  }
  for (const char* file : {"R/a.txt", "R/Docs/b.txt", "77/notes.txt"}) Add(JournalFile(file));
  Add(JournalFolder("R/from Ann", 77));  // shared with the user: its content lies under its id
  Add(JournalFolder("77/Sub"));
  Add(JournalFolder("77/Sub/deep"));
  ASSERT_EQ(journal_.AddUpdated(JournalFolder("R/incoming")), 1);  // on the service, not yet here
  ASSERT_EQ(journal_.MarkRemove("R/gone"), 1);                     // removals waiting
  ASSERT_EQ(journal_.MarkRemove("R/Docs/Old"), 1);

  // The worker's batch is under way: a row written, client.db's write lock held.
  ASSERT_EQ(journal_.BeginBatch(), 1);
  Add(JournalFolder("R/Docs/new"));

  CJournalFolders folders;
  ASSERT_TRUE(folders.Open(db_, "R"));
  struct Case {
    const char* folder;
    Names names;
  };
  const Case cases[] = {
      {"/", {"apps", "Docs", "from Ann", "incoming", "my_docs", "myxdocs", "Zeta", "文档"}},
      {"", {"apps", "Docs", "from Ann", "incoming", "my_docs", "myxdocs", "Zeta", "文档"}},
      {"/Docs", {"Reports"}},  // no file, no removal, nothing uncommitted
      {"/docs/", {"Reports"}},
      {"/Docs/Reports", {"2024"}},
      {"/from Ann", {"Sub"}},  // from its id, not its path
      {"/from Ann/Sub", {"deep"}},
      {"/my_docs", {"x"}},
      {"/incoming", {}},
      {"/nope", {}},
      {"/a.txt", {}},
      {"/gone", {}},
      {"/from Ann/notes.txt", {}},
      {"/Docs/../Docs", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(folders.Children(c.folder), c.names) << c.folder;

  ASSERT_EQ(journal_.CommitBatch(), 1);
  EXPECT_EQ(folders.Children("/Docs"), (Names{"new", "Reports"})) << "the commit is seen";
}

TEST_F(JournalFoldersTest, NamesTravelInTheLocalCodePage) {
  const CodePageOverride gbk("GBK");
  const std::string name = "\xCE\xC4\xB5\xB5";  // 文档
  Add(JournalFolder("R/" + name));
  Add(JournalFolder("R/" + name + "/" + name));
  CJournalFolders folders;
  ASSERT_TRUE(folders.Open(db_, "R"));
  EXPECT_EQ(folders.Children("/"), Names{name});
  EXPECT_EQ(folders.Children("/" + name), Names{name});
  EXPECT_EQ(RawDb(db_).Value("SELECT active_server_path FROM file_journal_table WHERE active_dir = 1 LIMIT 1"),
            "R/文档")
      << "UTF-8 in the table";
}

TEST_F(JournalFoldersTest, OpensNothingItCannotRead) {
  CJournalFolders folders;
  EXPECT_FALSE(folders.Open(db_, "")) << "no root given, no row to tell it";
  EXPECT_FALSE(folders.IsOpen());
  EXPECT_TRUE(folders.Children("/").empty());
  EXPECT_FALSE(folders.Open(dir_ / "missing.db", "R"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db")) << "never created";
  Add(JournalFolder("R/docs"));
  ASSERT_TRUE(folders.Open(db_, "R"));
  EXPECT_EQ(folders.Children("/"), Names{"docs"});
  EXPECT_TRUE(CJournalFolders().Children("/").empty()) << "never opened";
}

// Passes that did not store the server root in the settings still leave it
// in every key of the user's own tree.
TEST(JournalFoldersRootTest, TakesTheRootFromTheKeysWhenTheSettingsLackIt) {
  struct Case {
    std::vector<CFileInfo> rows;
    bool known;
    Names top;
  };
  const Case cases[] = {
      {{JournalFolder("77/sub"), JournalFolder("Alice/from Ann", 77), JournalFolder("Alice/Docs")},
       true,
       {"Docs", "from Ann"}},
      {{JournalFolder("12345/docs"), JournalFile("12345/a.txt")}, true, {"docs"}},  // a root of digits, alone
      {{JournalFolder("100/z"), JournalFolder("alice"), JournalFolder("alice/y"), JournalFolder("alice/y/deep")},
       true,
       {"y"}},
      {{JournalFolder("12/a"), JournalFolder("34/b")}, false, {}},  // only share ids: no telling
  };
  for (const Case& c : cases) {
    TempDir dir;
    CFileJournal journal;
    ASSERT_EQ(journal.Init(dir / "client.db"), 1);
    ASSERT_EQ(journal.OpenDB(), 1);
    for (const CFileInfo& row : c.rows) ASSERT_EQ(journal.AddActive(row), 1);
    CJournalFolders folders;
    EXPECT_EQ(folders.Open(dir / "client.db", ""), c.known) << c.rows[0].path;
    EXPECT_EQ(folders.Children("/"), c.top) << c.rows[0].path;
  }
}

}  // namespace
