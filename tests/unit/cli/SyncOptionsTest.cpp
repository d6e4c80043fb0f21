/*
 * Tests how ParseSyncOptions merges a settings file with the command line, which inputs it refuses
 * and with what reason, and how ApplyMeteredOptions, StoreScopeOptions and PasswordOfOptions carry
 * parsed options into a CConfig or a password. Each test starts with no default settings file and
 * with VESSA_PASSWORD and CREDENTIALS_DIRECTORY unset, so values come only from what the test
 * itself writes or sets. Args builds an argv shaped like main's, Parse hands it over, and FileOf
 * writes files with a chosen mode into a temporary directory.
 */
#include "cli/SyncOptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "foundation/Config.h"
#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace {

// argv as main receives it.
class Args {
 public:
  // The program name comes first, so it is counted in argc: {"--user", "bob"} gives argc 3. The
  // char pointers are taken only after every insert, because growing words_ can move the strings
  // and their buffers.
  Args(std::initializer_list<std::string> words) : words_{"vessa-sync"} {
    words_.insert(words_.end(), words);
    for (std::string& word : words_) pointers_.push_back(word.data());
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Takes Args by value so a test can pass a braced list of words directly; the words stay alive for
// the whole call.
bool Parse(Args args, SyncOptions& options, std::string& problem) {
  return ParseSyncOptions(args.argc(), args.argv(), options, problem);
}

class SyncOptionsTest : public ::testing::Test {
 protected:
  // The config directory must exist before a test writes the default settings file into it; the
  // environment variables are cleared because PasswordOfOptions reads them as password sources.
  void SetUp() override {
    std::filesystem::create_directories(platform::ConfigDir());
    std::filesystem::remove(DefaultSyncSettingsFile());
    unsetenv("VESSA_PASSWORD");
    unsetenv("CREDENTIALS_DIRECTORY");
  }
  // Removes the default file again so its contents never reach another test.
  void TearDown() override { std::filesystem::remove(DefaultSyncSettingsFile()); }

  // A file of `mode` holding `text`.
  std::string FileOf(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ / name;
    WriteFile(path, text);
    // chmod runs after the write so the file ends with exactly `mode`, whatever the process umask
    // is.
    chmod(path.c_str(), mode);
    return path;
  }

  TempDir dir_;
};

TEST_F(SyncOptionsTest, TheSettingsFileGivesWhatTheCommandLineDoesNotSay) {
  // The file exercises comment lines, spaces around "=" or none, a blank line, trailing spaces
  // (trimmed from the auth server), "~" expanded to the home folder and "yes" read as true.
  WriteFile(DefaultSyncSettingsFile(),
            "# a comment\n"
            "root = ~/Vessa\n"
            "user=alice\n"
            "\n"
            "auth-server = http://127.0.0.1:8080  \n"
            "lanes = 96\n"
            "quiet = yes\n");
  SyncOptions options;
  std::string problem;
  // "--once" is a flag with no value; "--user bob" overrides the file's "alice".
  ASSERT_TRUE(Parse({"--user", "bob", "--once"}, options, problem)) << problem;
  EXPECT_EQ(options.root, platform::HomeDir() + "/Vessa");
  EXPECT_EQ(options.user, "bob");  // the command line wins
  EXPECT_EQ(options.authServer, "http://127.0.0.1:8080");
  EXPECT_EQ(options.lanes, 96);
  EXPECT_TRUE(options.quiet);
  EXPECT_TRUE(options.once);
  EXPECT_TRUE(options.resolvePath.empty());

  SyncOptions resolving;
  // --resolve takes two words, the conflict copy (spaces kept because it is one argv word) and the
  // choice; "theirs" becomes kTheirs.
  ASSERT_TRUE(Parse({"--resolve", "docs/a b.txt.conflict(2026-01-02-03-04-05-006)", "theirs", "--yes"}, resolving,
                    problem))
      << problem;
  EXPECT_EQ(resolving.resolvePath, "docs/a b.txt.conflict(2026-01-02-03-04-05-006)");
  EXPECT_EQ(resolving.resolveChoice, ConflictChoice::kTheirs);
  EXPECT_TRUE(resolving.yes);
  SyncOptions joined;
  // With "--resolve=" the split is at the first "=" only, so a path holding its own "=" survives
  // intact; the choice still follows as the next word.
  ASSERT_TRUE(Parse({"--resolve=x=y.txt.conflict(2026-01-02-03-04-05-006)", "mine"}, joined, problem)) << problem;
  EXPECT_EQ(joined.resolvePath, "x=y.txt.conflict(2026-01-02-03-04-05-006)");
  EXPECT_EQ(joined.resolveChoice, ConflictChoice::kMine);

  SyncOptions other;
  const std::string named = FileOf("other.conf", "user = carol\n", 0644);
  // The default file written at the start of this test still exists, yet it is not read once
  // --config names another file.
  ASSERT_TRUE(Parse({"--config", named}, other, problem)) << problem;
  EXPECT_EQ(other.user, "carol");
  EXPECT_TRUE(other.root.empty()) << "the default file is not read beside a named one";
}

TEST_F(SyncOptionsTest, BadInputIsRefusedWithItsReason) {
  struct Case {
    const char* settings;  // the default settings file, "" for none
    std::initializer_list<std::string> args;
    const char* problem;   // a part of the reason
  };
  // Rows show what is checked: a value out of range (257 lanes, while 96 passed above), trailing
  // junk ("12x"), paths with ".." or only "/", a flag given a value (reported under its bare
  // name), and a --resolve without a choice, with a choice other than mine or theirs, or with an
  // empty path. A settings file is refused line by line, with its name and line number: actions,
  // lanes of 0, lines without "=", and a password are not settings.
  const Case cases[] = {
      {"", {"--frobnicate"}, "unknown option: --frobnicate"},
      {"", {"stray"}, "unknown option: stray"},
      {"", {"--user"}, "missing value after --user"},
      {"", {"--lanes", "257"}, "bad value: --lanes 257"},
      {"", {"--lanes", "12x"}, "bad value: --lanes 12x"},
      {"", {"--log-level", "x"}, "bad value: --log-level x"},
      {"", {"--leave-out", "a/../b"}, "bad value: --leave-out a/../b"},
      {"", {"--take-in", "/"}, "bad value: --take-in /"},
      {"", {"--ignore-defaults", "maybe"}, "bad value: --ignore-defaults maybe"},
      {"", {"--metered", "sometimes"}, "bad value: --metered sometimes"},
      {"", {"--metered-limit=-1"}, "bad value: --metered-limit -1"},
      {"", {"--once=yes"}, "unknown option: --once"},
      {"", {"--config", "/nonexistent/vessa.conf"}, "cannot read the settings file /nonexistent/vessa.conf"},
      {"", {"--resolve", "a.txt.conflict(2026-01-02-03-04-05-006)"}, "--resolve needs a conflict copy and mine"},
      {"", {"--resolve", "a.txt", "yours"}, "--resolve needs a conflict copy and mine"},
      {"", {"--resolve", "", "mine"}, "--resolve needs a conflict copy and mine"},
      {"resolve = a.txt mine\n", {}, ":1: not a setting: resolve = a.txt mine"},  // an action, no setting
      {"lanes = 0\n", {}, "vessa-sync.conf:1: not a setting: lanes = 0"},
      {"user alice\n", {}, ":1: not a setting: user alice"},
      {"# fine\npassword = secret\n", {}, ":2: not a setting: password = secret"},  // never in a file
  };
  for (const Case& c : cases) {
    // Each case starts without the previous case's settings file; a file is written only when the
    // row's text is non-empty.
    std::filesystem::remove(DefaultSyncSettingsFile());
    if (*c.settings) WriteFile(DefaultSyncSettingsFile(), c.settings);
    SyncOptions options;
    std::string problem;
    EXPECT_FALSE(Parse(c.args, options, problem)) << c.problem;
    // Only a part of the reason is matched, so the message may carry more, such as the full path
    // of the settings file before ":1:".
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  // --help and --version answer even beside a broken settings file.
  SyncOptions options;
  std::string problem;
  // The last case left a default file holding a refused "password" line, yet --version still
  // parses.
  ASSERT_TRUE(Parse({"--version"}, options, problem)) << problem;
  EXPECT_TRUE(options.version);
}

// The metered-link rule from the file, the command line (with or without
// "="), reaching the engine's settings; unsaid, the settings keep theirs.
TEST_F(SyncOptionsTest, TheMeteredRuleReachesTheSettings) {
  const std::string named = FileOf("metered.conf", "metered = ignore\nmetered-limit = 64\n", 0644);
  struct Case {
    std::initializer_list<std::string> args;
    bool pauses;
    int64_t limit;
  };
  // With no options the CConfig keeps its own values (pausing, limit 0); the file turns pausing
  // off and sets 64, which arrives as 64 * 1024 bytes; the command line then wins over the file,
  // both as "--metered=pause" and as "--metered-limit 512".
  const Case cases[] = {
      {{}, true, 0},  // the defaults
      {{"--config=" + named}, false, 64 * 1024},
      {{"--config", named, "--metered=pause", "--metered-limit", "512"}, true, 512 * 1024},
  };
  for (const Case& c : cases) {
    SyncOptions options;
    std::string problem;
    ASSERT_TRUE(Parse(c.args, options, problem)) << problem;
    CConfig config;
    ApplyMeteredOptions(options, config);
    EXPECT_EQ(config.PausesOnMetered(), c.pauses);
    EXPECT_EQ(config.MeteredLimit(), c.limit);
  }
}

// The settings file's folders come first, then the command line's, each
// changing the account's stored list in turn.
TEST_F(SyncOptionsTest, LeftOutFoldersChangeTheStoredListInOrder) {
  // The file leaves out "big/" (no leading slash, a trailing one) and turns the default ignore
  // rules off.
  WriteFile(DefaultSyncSettingsFile(), "leave-out = big/\nignore-defaults = no\n");
  SyncOptions options;
  std::string problem;
  ASSERT_TRUE(Parse({"--leave-out", "/photos/2019", "--take-in", "old", "--take-in", "/big"}, options, problem))
      << problem;
  CConfig config;
  ASSERT_EQ(config.Init(dir_ / "client.db"), 1);
  ASSERT_EQ(config.Load(), 1);
  config.Set(CConfig::kLeftOutFolders, "/old\n/music\n");
  // Traced in order: "/old\n/music\n" gains "/big" from the file, then "/photos/2019"; taking in
  // "old" removes "/old" and "/big" removes "/big", leaving "/music\n/photos/2019\n". Names are
  // matched once written with a leading slash and no trailing one.
  ASSERT_TRUE(StoreScopeOptions(options, config));

  // A second CConfig opened on the same database shows the change was saved, not only held in the
  // first object.
  CConfig stored;
  ASSERT_EQ(stored.Init(dir_ / "client.db"), 1);
  ASSERT_EQ(stored.Load(), 1);
  EXPECT_EQ(stored.Get(CConfig::kLeftOutFolders), "/music\n/photos/2019\n");
  EXPECT_EQ(stored.Get(CConfig::kIgnoreDefaults), "0");
}

TEST_F(SyncOptionsTest, APasswordFileOthersMayReadIsRefused) {
  SyncOptions options;
  std::string password;
  std::string problem;
  // An owner-only file (0600) is accepted and its trailing newline stripped.
  options.passwordFile = FileOf("pw", "s3cret\n", 0600);
  ASSERT_TRUE(PasswordOfOptions(options, password, problem)) << problem;
  EXPECT_EQ(password, "s3cret");

  // Any read bit beyond the owner's is refused: group (0640), others (0604), group with write
  // (0660). FileOf reuses one path, and its chmod sets each mode anew.
  for (const mode_t loose : {0640, 0604, 0660}) {
    options.passwordFile = FileOf("loose", "s3cret\n", loose);
    EXPECT_FALSE(PasswordOfOptions(options, password, problem)) << std::oct << loose;
    EXPECT_NE(problem.find("may be read by others"), std::string::npos) << problem;
  }
  // A missing file fails with a read error, not a permission one.
  options.passwordFile = dir_ / "missing";
  EXPECT_FALSE(PasswordOfOptions(options, password, problem));
  EXPECT_NE(problem.find("cannot read the password file"), std::string::npos) << problem;
}

TEST_F(SyncOptionsTest, ThePasswordComesFromTheFirstSourceThatGivesOne) {
  std::filesystem::create_directories(dir_ / "credentials");
  // With no other source, the file vessa-password in CREDENTIALS_DIRECTORY gives the password,
  // even at mode 0400.
  FileOf("credentials/vessa-password", "from-systemd\n", 0400);
  setenv("CREDENTIALS_DIRECTORY", (dir_ / "credentials").c_str(), 1);
  SyncOptions options;
  std::string password;
  std::string problem;
  ASSERT_TRUE(PasswordOfOptions(options, password, problem)) << problem;
  EXPECT_EQ(password, "from-systemd");

  // The sources are tried from the strongest down: a password file beats the credentials directory
  // (and "\r\n" is stripped as well), VESSA_PASSWORD beats the file, and options.password beats
  // them all.
  options.passwordFile = FileOf("pw", "from-file\r\n", 0600);
  ASSERT_TRUE(PasswordOfOptions(options, password, problem)) << problem;
  EXPECT_EQ(password, "from-file");
  setenv("VESSA_PASSWORD", "from-env", 1);
  ASSERT_TRUE(PasswordOfOptions(options, password, problem)) << problem;
  EXPECT_EQ(password, "from-env");
  options.password = "from-args";
  ASSERT_TRUE(PasswordOfOptions(options, password, problem)) << problem;
  EXPECT_EQ(password, "from-args");

  unsetenv("VESSA_PASSWORD");
  unsetenv("CREDENTIALS_DIRECTORY");
  SyncOptions none;
  // No source at all is a success with an empty password, not a failure.
  ASSERT_TRUE(PasswordOfOptions(none, password, problem)) << problem;
  EXPECT_TRUE(password.empty()) << "no source: the remembered login is used";
}

}  // namespace
