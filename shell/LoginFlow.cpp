/*
 * Turns the login dialog's entries into configuration and worker state, and the stored state back
 * into entries. ReadKeys is the shared reader: it takes values from the database when that opens
 * and from memory otherwise. ServerFieldText and AuthUrlOfServerField convert between a stored
 * login URL and the short HOST:PORT form shown in the field. CommitLogin writes the user,
 * password, host, server and autostart in that order; it hands the worker its user and password
 * before the remember switch can blank the stored password.
 */
#include "shell/LoginFlow.h"

#include <string_view>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "platform/Autostart.h"
#include "platform/ComputerName.h"

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kLoginPath = "/vorportal/LoginServlet";

// The values of `keys` from client.db; the values in memory when the
// database cannot be opened just now.
void ReadKeys(CConfig& config, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  const bool open = config.OpenDB();
  for (const auto& [key, value] : keys) {
    // Each value is cleared first, so a key missing from the database reads as empty instead of
    // keeping the caller's old text.
    value->clear();
    if (open) {
      config.GetValueByKey(key, *value);
    } else {
      *value = config.Get(key);
    }
  }
  // Closed only after a successful open; a failed one leaves nothing to close.
  if (open) config.Close();
}

}  // namespace

LoginEntries LoadLoginEntries(CConfig& config) {
  LoginEntries entries;
  ReadKeys(config, {{CConfig::kLoginUser, &entries.user},
                    {CConfig::kLoginPasswd, &entries.password},
                    {CConfig::kHostName, &entries.hostName}});
  // This computer's name is used, and set in the configuration, only when no host name was stored
  // and the computer's name is itself not empty.
  if (entries.hostName.empty()) {
    entries.hostName = platform::ComputerName();
    if (!entries.hostName.empty()) config.Set(CConfig::kHostName, entries.hostName);
  }
  entries.server = ServerFieldText(config.Get(CConfig::kAuthServer));
  entries.autostart = platform::AutostartEnabled();
  // Read from memory rather than from the database, so the box reflects the password held in
  // memory, not the one ReadKeys just read.
  entries.remember = !config.Get(CConfig::kLoginPasswd).empty();
  return entries;
}

std::string ServerFieldText(const std::string& authUrl) {
  const std::string_view url = authUrl;
  if (url.size() > kHttp.size() + kLoginPath.size() && url.substr(0, kHttp.size()) == kHttp &&
      url.substr(url.size() - kLoginPath.size()) == kLoginPath) {
    const std::string_view host = url.substr(kHttp.size(), url.size() - kHttp.size() - kLoginPath.size());
    if (host.find('/') == std::string_view::npos) return std::string(host);
  }
  return authUrl;
}

std::string AuthUrlOfServerField(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::string field = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (field.find_first_of(" \t\r\n") != std::string::npos) return "";
  const auto scheme = field.find("://");
  // A leading slash would give a login URL with no host, so it is turned away.
  if (scheme == std::string::npos) return field[0] == '/' ? "" : "http://" + field + std::string(kLoginPath);
  const std::string name = field.substr(0, scheme);
  // The size check needs at least one character after "://".
  return (name == "http" || name == "https") && field.size() > scheme + 3 ? field : "";
}

StoredLogin ReadStoredLogin(CConfig& config) {
  StoredLogin stored;
  ReadKeys(config, {{CConfig::kLoginUser, &stored.user}, {CConfig::kLoginPasswd, &stored.password}});
  return stored;
}

bool IsComplete(const LoginEntries& entries) {
  return !entries.user.empty() && !entries.password.empty() && !entries.hostName.empty();
}

bool AsksUserChange(const LoginEntries& entries, const StoredLogin& stored) {
  // An empty stored user means a first login, which needs no question.
  return entries.user != stored.user && !stored.user.empty();
}

void CommitLogin(CWork& work, const LoginEntries& entries, const StoredLogin& stored, const std::string& program) {
  CConfig& config = work.GetConfig();
  // A different user makes the next synchronisation a full first one; the same user keeps the
  // stored name.
  if (entries.user != stored.user) {
    work.SetFirstSync(1);
    config.Set(CConfig::kLoginUser, entries.user);
  } else {
    config.Set(CConfig::kLoginUser, stored.user);
  }
  config.Set(CConfig::kLoginPasswd, entries.password);
  // The worker gets the password before the remember switch below may blank it in the
  // configuration.
  work.SetUser(config.Get(CConfig::kLoginUser), config.Get(CConfig::kLoginPasswd));
  // An existing host name is never overwritten, even if the field shows another.
  if (config.Get(CConfig::kHostName).empty()) config.Set(CConfig::kHostName, entries.hostName);
  // Compared in field form, so a stored URL the field shows unchanged is not rewritten and keeps
  // its exact form; an empty field leaves the stored URL alone.
  if (!entries.server.empty() && entries.server != ServerFieldText(config.Get(CConfig::kAuthServer))) {
    config.Set(CConfig::kAuthServer, AuthUrlOfServerField(entries.server));
  }
  // The autostart entry is added or removed on every commit, following the box.
  if (entries.autostart) {
    platform::EnableAutostart(program);
  } else {
    platform::DisableAutostart();
  }
  if (!entries.remember) config.Set(CConfig::kLoginPasswd, "");
}
