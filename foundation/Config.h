#pragma once
// The client's settings: text values in memory, persisted as key/value rows of
// `config_table` in client.db. The connection is opened and closed around each
// batch of work. One mutex serialises every use of the connection and of the
// values, so the user-interface and worker threads may share one instance.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct sqlite3;

class CConfig {
 public:
  // Keys of config_table, in load order.
  static constexpr const char* kLoginUser = "login_user";
  static constexpr const char* kLoginPasswd = "login_passwd";  // stored as Base64
  static constexpr const char* kHostId = "host_id";
  static constexpr const char* kInstallPath = "install_path";
  static constexpr const char* kRootPath = "root_path";
  static constexpr const char* kSchemaVersion = "schema_version";
  static constexpr const char* kServerRoot = "server_root";
  static constexpr const char* kLogLevel = "log_level";
  static constexpr const char* kBackServer = "back_server";
  static constexpr const char* kTransmiterServer = "transmiter_server";
  static constexpr const char* kHeartbeatServer = "heartbeat_server";
  static constexpr const char* kHostName = "host_name";
  static constexpr const char* kAuthServer = "auth_server";
  static constexpr const char* kPassport = "passport";
  static constexpr const char* kDomain = "domain";
  static constexpr const char* kProxyType = "proxy_type";
  static constexpr const char* kProxyAddr = "proxy_addr";
  static constexpr const char* kProxyUser = "proxy_user";
  static constexpr const char* kProxyPasswd = "proxy_passwd";
  static constexpr const char* kProxyFlag = "proxy_flag";  // held as an int
  static constexpr const char* kTransferLanes = "transfer_lanes";  // files in flight at once
  // The most kB/s all transfers together may upload / download; 0 or unset: no limit.
  static constexpr const char* kUploadLimit = "upload_limit_kbps";
  static constexpr const char* kDownloadLimit = "download_limit_kbps";
  // The folders left out of the synchronisation: root-relative paths, one a line.
  static constexpr const char* kLeftOutFolders = "left_out_folders";
  // The left-out folders whose local copy the user chose to keep, unsynced.
  static constexpr const char* kLeftOutKept = "left_out_kept";
  // "0": the ignore rules go without their default list of temporaries.
  static constexpr const char* kIgnoreDefaults = "ignore_defaults";
  // "0": transfers go on over a metered link as over any other; else files
  // of kMeteredLimit kB and more wait for a link that is not metered.
  static constexpr const char* kPauseOnMetered = "pause_on_metered";
  static constexpr const char* kMeteredLimit = "metered_limit_kb";

  // Defaults filled in at start for empty values: the reference service on
  // this machine.
  static constexpr const char* kDefaultSchemaVersion = "1001";
  static constexpr const char* kDefaultLogLevel = "4";
  static constexpr const char* kDefaultBackServer = "http://127.0.0.1:8080/axis2/services/vor_service_bs";
  static constexpr const char* kDefaultTransmiterServer =
      "http://127.0.0.1:8080/axis2/services/vor_service_trs";
  static constexpr const char* kDefaultHeartbeatServer = "http://127.0.0.1:8080/axis2/services/vor_service_hb";
  static constexpr const char* kDefaultAuthServer = "http://127.0.0.1:8080/vorportal/LoginServlet";
  static constexpr const char* kDefaultDomain = ".localhost";

  CConfig() = default;
  ~CConfig();
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  // Remembers the database path; fails when empty or already set.
  int Init(const std::string& dbPath);
  // Opens the connection; fails when no path, already open, or SQLite fails.
  int OpenDB();
  void Close();

  // Direct row access on an open connection. `login_passwd` is Base64 in the
  // table and plain here. GetValueByKey fails quietly when there is no row.
  // SetValueByKey writes nothing when the stored value is already `value`.
  int GetValueByKey(const std::string& key, std::string& value);
  int SetValueByKey(const std::string& key, const std::string& value);

  // Creates the table when missing and reads every row into memory.
  int Load();
  // Writes the 15 general keys / the 5 proxy keys.
  int Store();
  int StoreProxy();
  // Writes the transfer settings (lanes, rate limits, the metered link's rule).
  int StoreTransfer();
  // Writes what the synchronisation leaves out (left-out folders, whether
  // the ignore rules' default list applies).
  int StoreScope();
  // A rate limit setting in bytes per second (kUploadLimit, kDownloadLimit
  // hold kB/s); 0 for none or an unreadable value.
  int64_t RateLimit(const char* key) const;
  // root_path/login_user, the user folder; "" while no user is known.
  std::string UserFolder() const;
  // Whether the ignore rules' default list applies (ignore_defaults is not "0").
  bool IgnoreDefaultsOn() const;
  // Whether transfers pause on a metered link (pause_on_metered is not "0"),
  // and the size in bytes from which a file waits (0 for none or an
  // unreadable value: every file waits).
  bool PausesOnMetered() const;
  int64_t MeteredLimit() const;

  // Remembered passwords (kLoginPasswd, kProxyPasswd) live in the desktop's
  // keyring when one runs: client.db then keeps an empty value, a value found
  // there at Load moves to the keyring, and reads fill in the keyring's.
  // Without a keyring the value stays in client.db as before. True once per data
  // folder, after a password was remembered without a keyring: the user is
  // to be told so.
  bool TakeKeyringAbsentNotice();

  // Fills empty schema_version, log_level, the three service endpoints and
  // auth_server (with domain) with the defaults above.
  void FillEmptyDefaults();

  // In-memory values (no database access). Unknown keys read as "".
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
  int GetProxyFlag() const;
  void SetProxyFlag(int on);
  // Whether balloon notices are shown: on until first set; not persisted.
  int GetShowNotices() const;
  void SetShowNotices(int on);

 private:
  int StoreKeys(const char* function, const char* const* keys, std::size_t count);
  // Writes a row's stored text as it is (the database open).
  int WriteStored(const std::string& key, const std::string& stored);
  // The keyring account of a password key: the user, or the proxy's user@address.
  std::string SecretAccount(const std::string& key) const;
  // Load: passwords found in client.db move to a running keyring; empty ones
  // are filled from it.
  void KeepSecretsInKeyring();
  static int LoadRow(void* self, int columns, char** values, char** names);

  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string dbPath_;
  std::map<std::string, std::string> values_;
  int proxyFlag_ = 0;
  int showNotices_ = -1;  // -1: never set, reads as on
  bool keyringAbsent_ = false;  // a password went to client.db for want of a keyring
};
