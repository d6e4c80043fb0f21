/*
 * Holds the settings as strings in a map guarded by a recursive mutex and mirrors them in a SQLite
 * key/value table. Init records the path once. Load opens the database, creates the table when it
 * is missing, copies known rows into the map through LoadRow, moves remembered passwords to the
 * platform keyring, and closes. Each Store variant opens the database, writes one fixed key set
 * through SetValueByKey, and closes. The getters read only the map.
 */
#include "foundation/Config.h"

#include <cstdlib>

#include <sqlite3.h>

#include <iterator>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Sql.h"
#include "foundation/Util.h"
#include "platform/Keyring.h"

namespace {

constexpr const char* kTable = "config_table";

// The keys a row may set, in load order; proxy_flag is handled apart.
constexpr const char* kTextKeys[] = {
    CConfig::kLoginUser,   CConfig::kLoginPasswd,     CConfig::kHostId,          CConfig::kInstallPath,
    CConfig::kRootPath,    CConfig::kSchemaVersion,   CConfig::kServerRoot,      CConfig::kLogLevel,
    CConfig::kBackServer,  CConfig::kTransmiterServer, CConfig::kHeartbeatServer, CConfig::kHostName,
    CConfig::kAuthServer,  CConfig::kPassport,        CConfig::kDomain,          CConfig::kProxyType,
    CConfig::kProxyAddr,   CConfig::kProxyUser,       CConfig::kProxyPasswd,     CConfig::kTransferLanes,
    CConfig::kUploadLimit, CConfig::kDownloadLimit,   CConfig::kLeftOutFolders,  CConfig::kLeftOutKept,
    CConfig::kIgnoreDefaults, CConfig::kPauseOnMetered, CConfig::kMeteredLimit,
};

// Keys written by Store; proxy, transfer and scope keys have their own Store variants.
constexpr const char* kGeneralKeys[] = {
    CConfig::kLoginUser,  CConfig::kLoginPasswd,     CConfig::kHostId,     CConfig::kHostName,
    CConfig::kSchemaVersion, CConfig::kInstallPath,  CConfig::kRootPath,   CConfig::kServerRoot,
    CConfig::kLogLevel,   CConfig::kBackServer,      CConfig::kHeartbeatServer, CConfig::kTransmiterServer,
    CConfig::kAuthServer, CConfig::kPassport,        CConfig::kDomain,
};

constexpr const char* kProxyKeys[] = {
    CConfig::kProxyType, CConfig::kProxyAddr, CConfig::kProxyUser, CConfig::kProxyPasswd, CConfig::kProxyFlag,
};

bool IsTextKey(const std::string& key) {
  for (const char* known : kTextKeys) {
    if (key == known) return true;
  }
  return false;
}

// Only the login password goes through CUtil's encoding in the table; the proxy password is stored
// as given.
bool IsPassword(const std::string& key) { return key == CConfig::kLoginPasswd; }

// The passwords a keyring keeps, and what each is for there.
bool IsSecret(const std::string& key) { return key == CConfig::kLoginPasswd || key == CConfig::kProxyPasswd; }
const char* SecretKind(const std::string& key) { return key == CConfig::kLoginPasswd ? "login" : "proxy"; }

// Marker row recording that the missing-keyring notice was shown; it is not in kTextKeys, so Load
// never copies it into the map.
constexpr const char* kKeyringAbsentTold = "keyring_absent_told";

void LogError(const char* function, const std::string& message) { LogText(CLogger::kError, function, message); }

// A setting of kilobytes as bytes; 0 for none or an unreadable value.
int64_t KilobytesSetting(const std::string& text) {
  char* end = nullptr;
  const long long kilobytes = std::strtoll(text.c_str(), &end, 10);
  // strtoll must consume the whole text: "512" gives 524288 bytes, while "12k", "", "-5" and "0"
  // give 0. The cap of 2^40 kilobytes keeps the product at most 2^50, inside int64_t.
  if (text.empty() || *end != '\0' || kilobytes <= 0 || kilobytes > (int64_t{1} << 40)) return 0;
  return kilobytes * 1024;
}

}  // namespace

CConfig::~CConfig() { Close(); }

int CConfig::Init(const std::string& dbPath) {
  // The mutex is recursive because methods call each other under it, such as SetValueByKey through
  // GetValueByKey and Load through OpenDB.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dbPath.empty()) {
    LogError("CConfig::Init", "{CConfig::Init} Need set config DB file!");
    return 0;
  }
  // The path can be set only once; a second Init fails and keeps the first path.
  if (!dbPath_.empty()) {
    LogError("CConfig::Init", "{CConfig::Init} DB file exist!");
    return 0;
  }
  dbPath_ = dbPath;
  return 1;
}

int CConfig::OpenDB() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dbPath_.empty()) {
    LogError("CConfig::OpenDB", "{CConfig::OpenDB} DB file undefined!");
    return 0;
  }
  // Opening an already open handle fails, so each OpenDB must be matched by a Close before the
  // next.
  if (db_) {
    LogError("CConfig::OpenDB", "{CConfig::OpenDB} DB file opened before!");
    return 0;
  }
  std::string error;
  db_ = SqlOpen(dbPath_, error);
  if (!db_) {
    LogError("CConfig::OpenDB", "{CConfig::OpenDB} Could not open database: " + error);
    return 0;
  }
  return 1;
}

void CConfig::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

int CConfig::GetValueByKey(const std::string& key, std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!db_) {
    LogError("CConfig::GetValueByKey", "{CConfig::GetValuebyKey} DB is not open!");
    return 0;
  }
  CSqlTable table;
  std::string error;
  if (!table.Run(db_, StrFormat("SELECT value FROM %s WHERE key='%s';", kTable, SqlEscape(key).c_str()), error)) {
    LogError("CConfig::GetValueByKey", "{CConfig::GetValueByKey} SQL error: " + error);
    return 0;
  }
  // With no row the result is 0 and value is left untouched, which SetValueByKey reads as a key
  // not yet stored.
  if (table.Rows() < 1) return 0;
  const char* stored = table.At(0, 0);
  value = stored ? stored : "";
  if (IsPassword(key)) value = CUtil::DecodePassword(value);
  // An empty stored secret means the keyring holds it, so the value is fetched there under the
  // account SecretAccount builds.
  if (IsSecret(key) && value.empty()) platform::LookupSecret(SecretKind(key), SecretAccount(key), value);
  return 1;
}

int CConfig::SetValueByKey(const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!db_) {
    LogError("CConfig::SetValueByKey", "{CConfig::SetValuebyKey} DB is not open!");
    return 0;
  }
  std::string current;
  const bool exists = GetValueByKey(key, current);
  // The comparison uses the value as GetValueByKey returns it, keyring lookup included, so writes
  // that change nothing are skipped.
  if (exists && current == value) return 1;
  std::string kept = value;
  // With a keyring, the row is blanked once the keyring takes or drops the secret, and the plain
  // value is written if that call fails. Without one, a non-empty secret goes to the table and
  // raises keyringAbsent_.
  if (IsSecret(key) && platform::KeyringAvailable()) {
    const std::string account = SecretAccount(key);
    if (value.empty() ? platform::RemoveSecret(SecretKind(key), account)
                      : platform::StoreSecret(SecretKind(key), account, value)) {
      kept.clear();  // the keyring has it
    } else {
      LogError("CConfig::SetValueByKey", std::string("Fail to keep the ") + SecretKind(key) + " password in the keyring");
    }
  } else if (IsSecret(key) && !value.empty()) {
    keyringAbsent_ = true;
  }
  return WriteStored(key, IsPassword(key) ? CUtil::EncodePassword(kept) : kept);
}

// Expects db_ open and does not check it; the row is updated when the SELECT finds the key and
// inserted otherwise.
int CConfig::WriteStored(const std::string& key, const std::string& stored) {
  CSqlTable table;
  std::string error;
  const bool exists = table.Run(db_, StrFormat("SELECT value FROM %s WHERE key='%s';", kTable, SqlEscape(key).c_str()),
                                error) && table.Rows() > 0;
  const std::string sql =
      exists ? StrFormat("UPDATE %s SET value='%s' WHERE key='%s'", kTable, SqlEscape(stored).c_str(),
                         SqlEscape(key).c_str())
             : StrFormat("INSERT INTO %s(key, value) VALUES('%s', '%s');", kTable, SqlEscape(key).c_str(),
                         SqlEscape(stored).c_str());
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    LogError("CConfig::SetValueByKey", std::string("{CConfig::SetValueByKey} SQL error: ") +
                                           (message ? message : sqlite3_errmsg(db_)));
    sqlite3_free(message);
    return 0;
  }
  return 1;
}

std::string CConfig::SecretAccount(const std::string& key) const {
  // Built from the map at call time: user "u" with proxy address "proxy:3128" gives the proxy
  // account "u@proxy:3128".
  return key == kLoginPasswd ? Get(kLoginUser) : Get(kProxyUser) + "@" + Get(kProxyAddr);
}

// Called by Load before Close, since WriteStored needs db_.
void CConfig::KeepSecretsInKeyring() {
  const bool keyring = platform::KeyringAvailable();
  for (const char* key : {kLoginPasswd, kProxyPasswd}) {
    std::string& value = values_[key];
    if (!keyring) {
      if (!value.empty()) keyringAbsent_ = true;  // remembered before: the user is told too
      continue;
    }
    const std::string account = SecretAccount(key);
    if (value.empty()) {
      // An empty entry may have a keyring copy; LookupSecret fills the map entry through the
      // reference.
      platform::LookupSecret(SecretKind(key), account, value);
    } else if (platform::StoreSecret(SecretKind(key), account, value)) {
      WriteStored(key, "");
      LogText(CLogger::kInfo, "CConfig::Load", std::string("Moved the remembered ") + SecretKind(key) +
                                                   " password to the keyring");
    }
  }
}

bool CConfig::TakeKeyringAbsentNotice() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The flag is consumed on every call past this point; OpenDB needs the database closed on entry.
  if (!keyringAbsent_) return false;
  keyringAbsent_ = false;
  if (!OpenDB()) return false;
  std::string told;
  // The stored "1" makes the notice true only the first time across runs, not once per process.
  const bool first = !GetValueByKey(kKeyringAbsentTold, told) || told != "1";
  if (first) WriteStored(kKeyringAbsentTold, "1");
  Close();
  return first;
}

int CConfig::LoadRow(void* self, int columns, char** values, char** names) {
  auto* config = static_cast<CConfig*>(self);
  // This is the sqlite3_exec callback for SELECT *, whose columns are id, key and value, hence
  // indices 1 and 2. Rows of any other shape, or with a null key, are skipped, and returning 0
  // lets sqlite3_exec go on to the next row.
  if (columns <= 2 || std::string(names[1]) != "key" || std::string(names[2]) != "value" || !values[1]) {
    return 0;
  }
  const std::string key = values[1];
  const std::string value = values[2] ? values[2] : "";
  // Any value other than "1", NULL included, reads as 0; keys outside kTextKeys are ignored.
  if (key == kProxyFlag) {
    config->proxyFlag_ = value == "1" ? 1 : 0;
  } else if (IsTextKey(key)) {
    config->values_[key] = IsPassword(key) ? CUtil::DecodePassword(value) : value;
  }
  return 0;
}

int CConfig::Load() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!OpenDB()) return 0;
  char* error = nullptr;
  const std::string create =
      StrFormat("create table %s(id int primary key, key text not null unique, value text);", kTable);
  // The create runs on every load and fails once the table exists, so its error is logged only as
  // info.
  if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    LogText(CLogger::kInfo, "CConfig::Load", std::string("{CConfig::Load} SQL info: ") + (error ? error : ""));
  }
  sqlite3_free(error);
  error = nullptr;
  const std::string select = StrFormat("SELECT * from %s", kTable);
  if (sqlite3_exec(db_, select.c_str(), &CConfig::LoadRow, this, &error) != SQLITE_OK) {
    LogError("CConfig::Load", std::string("{CConfig::Load} SQL error: ") + (error ? error : ""));
    sqlite3_free(error);
    return 0;
  }
  KeepSecretsInKeyring();
  Close();
  return 1;
}

int CConfig::StoreKeys(const char* function, const char* const* keys, std::size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dbPath_.empty()) {
    LogError(function, "{CConfig::Store} DB file undefined!");
    return 0;
  }
  // The OpenDB result is not checked here; SetValueByKey tests db_ for each key, and 1 is returned
  // whatever the writes return.
  OpenDB();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = keys[i];
    // The proxy flag is written as "1" or "0"; every other key takes its map value, which is empty
    // when unset.
    SetValueByKey(key, key == kProxyFlag ? (proxyFlag_ ? "1" : "0") : Get(key));
  }
  Close();
  return 1;
}

int CConfig::Store() { return StoreKeys("CConfig::Store", kGeneralKeys, std::size(kGeneralKeys)); }

int CConfig::StoreProxy() { return StoreKeys("CConfig::StoreProxy", kProxyKeys, std::size(kProxyKeys)); }

int CConfig::StoreTransfer() {
  static constexpr const char* kTransferKeys[] = {kTransferLanes, kUploadLimit, kDownloadLimit, kPauseOnMetered,
                                                  kMeteredLimit};
  return StoreKeys("CConfig::StoreTransfer", kTransferKeys, std::size(kTransferKeys));
}

int CConfig::StoreScope() {
  static constexpr const char* kScopeKeys[] = {kLeftOutFolders, kLeftOutKept, kIgnoreDefaults};
  return StoreKeys("CConfig::StoreScope", kScopeKeys, std::size(kScopeKeys));
}

std::string CConfig::UserFolder() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string user = Get(kLoginUser);
  // With root "/data" and user "u" this gives "/data/u"; with no user it is empty rather than the
  // root.
  return user.empty() ? std::string() : Get(kRootPath) + "/" + user;
}

// Anything but "0", an unset key included, counts as on; PausesOnMetered reads its key the same
// way.
bool CConfig::IgnoreDefaultsOn() const { return Get(kIgnoreDefaults) != "0"; }

// 0 means no limit, which is what KilobytesSetting returns for unset or unreadable values.
int64_t CConfig::RateLimit(const char* key) const { return KilobytesSetting(Get(key)); }

bool CConfig::PausesOnMetered() const { return Get(kPauseOnMetered) != "0"; }

int64_t CConfig::MeteredLimit() const { return KilobytesSetting(Get(kMeteredLimit)); }

void CConfig::FillEmptyDefaults() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::pair<const char*, const char*> defaults[] = {
      {kSchemaVersion, kDefaultSchemaVersion},       {kLogLevel, kDefaultLogLevel},
      {kBackServer, kDefaultBackServer},             {kTransmiterServer, kDefaultTransmiterServer},
      {kHeartbeatServer, kDefaultHeartbeatServer},
  };
  for (const auto& [key, value] : defaults) {
    // Only empty entries are filled, so values loaded from the table win.
    if (Get(key).empty()) Set(key, value);
  }
  // The cookie domain belongs to the authentication server it came with.
  if (Get(kAuthServer).empty()) {
    Set(kAuthServer, kDefaultAuthServer);
    Set(kDomain, kDefaultDomain);
  }
}

std::string CConfig::Get(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void CConfig::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  values_[key] = value;
}

int CConfig::GetProxyFlag() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return proxyFlag_;
}

void CConfig::SetProxyFlag(int on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  proxyFlag_ = on ? 1 : 0;
}

int CConfig::GetShowNotices() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return showNotices_ < 0 ? 1 : showNotices_;
}

void CConfig::SetShowNotices(int on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  showNotices_ = on;
}
