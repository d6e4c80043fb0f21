// Remembered passwords and the desktop's keyring, against a real Secret
// Service (gnome-keyring-daemon on a bus of the test's own).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "foundation/Config.h"
#include "foundation/Util.h"
#include "platform/Keyring.h"
#include "tests/support/SecretService.h"
#include "tests/support/TempDir.h"

namespace {

// A row of client.db as it lies on disk.
std::string StoredValue(const std::string& db, const std::string& key) {
  sqlite3* handle = nullptr;
  std::string value = "<none>";
  if (sqlite3_open(db.c_str(), &handle) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT value FROM config_table WHERE key=?", -1, &statement, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the key text, so the binding does not
    // depend on the string after this call.
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return value;
}

// Loads client.db into a fresh configuration.
void Reload(CConfig& config, const std::string& db) {
  // ASSERT_TRUE in a void helper returns only from Reload, so a test that calls it keeps running
  // after a failed Init or Load.
  ASSERT_TRUE(config.Init(db));
  ASSERT_TRUE(config.Load());
}

class ConfigKeyringTest : public testing::Test {
 protected:
  // Each test starts with no reachable keyring: the caller's bus address is saved and replaced by
  // a socket path that does not exist. A test that wants a keyring starts its own service, as the
  // second test does.
  void SetUp() override {
    if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // no keyring to begin with
  }
  void TearDown() override {
    // An address that was empty before the test cannot be told apart from one that was unset, so
    // both cases end with the variable unset.
    if (saved_.empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }
  }
  std::string saved_;
  TempDir dir_;
};

// The notice reports true only on its first take. It stays off after a reload of the same database
// and after a later password change, so the fact that the user was told lives with the data
// folder, not with one CConfig object.
TEST_F(ConfigKeyringTest, WithoutAKeyringThePasswordStaysInTheDatabaseAndTheUserIsToldOnce) {
  const std::string db = dir_ / "client.db";
  CConfig config;
  Reload(config, db);
  config.Set(CConfig::kLoginUser, "alice");
  config.Set(CConfig::kLoginPasswd, "pw1");
  ASSERT_TRUE(config.Store());
  EXPECT_EQ(StoredValue(db, CConfig::kLoginPasswd), CUtil::EncodePassword("pw1"));
  EXPECT_TRUE(config.TakeKeyringAbsentNotice());
  EXPECT_FALSE(config.TakeKeyringAbsentNotice());
  CConfig later;
  Reload(later, db);
  EXPECT_EQ(later.Get(CConfig::kLoginPasswd), "pw1");
  EXPECT_FALSE(later.TakeKeyringAbsentNotice()) << "once per data folder";
  later.Set(CConfig::kLoginPasswd, "pw2");
  ASSERT_TRUE(later.Store());
  EXPECT_FALSE(later.TakeKeyringAbsentNotice());

  // A password remembered before any of this is told of too, once.
  TempDir other;
  {
    CConfig old;
    Reload(old, other / "client.db");
    old.Set(CConfig::kLoginUser, "bob");
    old.Set(CConfig::kLoginPasswd, "pw3");
    ASSERT_TRUE(old.Store());
  }
  // Here the first object never took its notice, and the next object that loads the database
  // reports it.
  CConfig upgraded;
  Reload(upgraded, other / "client.db");
  EXPECT_TRUE(upgraded.TakeKeyringAbsentNotice());
}

TEST_F(ConfigKeyringTest, PasswordsMoveToTheKeyringAndLiveThere) {
  const std::string db = dir_ / "client.db";
  {
    CConfig before;  // remembered while no keyring ran
    Reload(before, db);
    before.Set(CConfig::kLoginUser, "alice");
    before.Set(CConfig::kLoginPasswd, "pw1");
    before.Set(CConfig::kProxyUser, "pu");
    before.Set(CConfig::kProxyAddr, "proxy.lan:3128");
    before.Set(CConfig::kProxyPasswd, "proxy-pw");
    ASSERT_TRUE(before.Store());
    ASSERT_TRUE(before.StoreProxy());
  }
  SecretService keyring;
  ASSERT_TRUE(keyring.Started()) << "gnome-keyring (scripts/install-deps installs it)";

  CConfig config;
  Reload(config, db);
  EXPECT_EQ(config.Get(CConfig::kLoginPasswd), "pw1");
  EXPECT_EQ(config.Get(CConfig::kProxyPasswd), "proxy-pw");
  EXPECT_EQ(StoredValue(db, CConfig::kLoginPasswd), "") << "moved out of client.db";
  EXPECT_EQ(StoredValue(db, CConfig::kProxyPasswd), "");
  std::string secret;
  ASSERT_TRUE(platform::LookupSecret("login", "alice", secret));
  EXPECT_EQ(secret, "pw1");
  ASSERT_TRUE(platform::LookupSecret("proxy", "pu@proxy.lan:3128", secret));
  EXPECT_EQ(secret, "proxy-pw");

  // A new password goes to the keyring; a reader of client.db gets it there.
  config.Set(CConfig::kLoginPasswd, "pw2");
  ASSERT_TRUE(config.Store());
  EXPECT_EQ(StoredValue(db, CConfig::kLoginPasswd), "");
  CConfig reader;
  Reload(reader, db);
  EXPECT_EQ(reader.Get(CConfig::kLoginPasswd), "pw2");
  // GetValueByKey also answers with the keyring's password, even though the row in the file is
  // empty.
  ASSERT_TRUE(reader.OpenDB());
  ASSERT_TRUE(reader.GetValueByKey(CConfig::kLoginPasswd, secret));
  EXPECT_EQ(secret, "pw2");
  reader.Close();

  // Not remembered any more: the keyring forgets it too.
  reader.Set(CConfig::kLoginPasswd, "");
  ASSERT_TRUE(reader.Store());
  EXPECT_FALSE(platform::LookupSecret("login", "alice", secret));
  EXPECT_FALSE(reader.TakeKeyringAbsentNotice());
}

}  // namespace
