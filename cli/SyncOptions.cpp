/*
 * Turns the command line and a settings file into SyncOptions, then supplies the password and
 * writes the scope and metered choices into the account's CConfig. ParseSyncOptions reads the
 * settings file first and the arguments after it, so an argument overrides the file. Both sources
 * go through the same name-to-setter table, so a value is checked the same way wherever it comes
 * from. PasswordOfOptions runs after parsing and takes the first source that gives a password.
 * StoreScopeOptions and ApplyMeteredOptions change the config only for fields that parsing set to
 * a non-negative value.
 */
#include "cli/SyncOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "platform/Paths.h"
#include "store/SyncScope.h"

const char* const kSyncUsage =
    "usage: vessa-sync [OPTION]...\n"
    "Keeps a folder in step with the Vessa storage service, without a desktop.\n"
    "\n"
    "  --root DIR            the data folder: the user folder is DIR/USER (default ~/Vessa)\n"
    "  --user NAME           the account (default: the one remembered)\n"
    "  --password-file FILE  read the password from FILE (it must not be readable by others)\n"
    "  --password PW         the password (seen by other users in the process list:\n"
    "                        prefer --password-file or VESSA_PASSWORD)\n"
    "  --host-name NAME      this computer's name at the service (default: the host name)\n"
    "  --auth-server URL     the service's login page\n"
    "  --once                one synchronisation run, then exit\n"
    "  --yes                 answer OK to questions (another user, removing many entries)\n"
    "  --quiet               print only errors, questions and how the run ended\n"
    "  --lanes N             most file dialogues in flight, 1 to 256 (default 128)\n"
    "  --leave-out FOLDER    leave FOLDER (relative to the user folder) out of the\n"
    "                        synchronisation on this computer; repeatable\n"
    "  --take-in FOLDER      take a left-out FOLDER back in; repeatable\n"
    "  --ignore-defaults yes|no  whether the default ignore list of editor and office\n"
    "                        temporaries applies besides USER/.vessaignore (default yes)\n"
    "  --resolve PATH mine|theirs|both  settle the conflict copy PATH (absolute, or\n"
    "                        relative to the user folder): keep this computer's version\n"
    "                        (the copy's content takes the original name), the\n"
    "                        service's, or both; then one run, and exit\n"
    "  --metered pause|ignore  on a metered network (as NetworkManager tells), files\n"
    "                        from the metered limit up wait for another network\n"
    "                        (pause, the default) or travel as on any other (ignore)\n"
    "  --metered-limit KB    the metered limit: smaller files still travel on a\n"
    "                        metered network (default 0: none)\n"
    "  --log-level N         0 off ... 4 info ... 6 all (the log is ROOT/.log)\n"
    "  --config FILE         read the settings from FILE instead of\n"
    "                        $XDG_CONFIG_HOME/vessa/vessa-sync.conf\n"
    "  --help, --version     print this text or the version, and exit\n"
    "\n"
    "An option's value may also follow an equals sign (--metered=ignore).\n"
    "The settings file holds the same settings as \"name = value\" lines (root, user,\n"
    "password-file, host-name, auth-server, lanes, log-level, yes, quiet, leave-out,\n"
    "take-in, ignore-defaults, metered, metered-limit); the command line wins.\n"
    "Left-out folders are kept with the account's settings until taken back in. The password comes from --password, VESSA_PASSWORD, --password-file,\n"
    "systemd's credential vessa-password, or the login remembered by an earlier run.\n"
    "\n"
    "Exit status: 0 the run finished (or a clean stop by a signal), 1 it ended\n"
    "unfinished, 2 the login failed or was refused, 3 bad arguments or the engine\n"
    "could not start, 4 a --resolve choice was refused (nothing was changed).\n";

namespace {

// Accepts exactly one character between low and high, so for log-level "4" gives 4 while "04", "7"
// and "" all fail.
bool IsDigitIn(const std::string& value, char low, char high) {
  return value.size() == 1 && value[0] >= low && value[0] <= high;
}

// `value` as a decimal number from `low` to `high` into `into`.
bool IsNumberIn(const std::string& value, int low, int high, int& into) {
  // Only plain digits pass, so a sign, a space or "0x" fails, and at most nine digits keeps atoi
  // within an int. `into` is left untouched on any failure.
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::atoi(value.c_str());
  if (number < low || number > high) return false;
  into = number;
  return true;
}

// The largest nine-digit number, which is the most IsNumberIn can read.
constexpr int kMostMeteredLimitKb = 999999999;

// A value that is neither yes nor no counts as no for "yes" and "quiet", but "ignore-defaults"
// rejects it.
bool IsYes(const std::string& value) { return value == "yes" || value == "true" || value == "1"; }
bool IsNo(const std::string& value) { return value == "no" || value == "false" || value == "0"; }

// A left-out folder to add (or take back in) when `value` names one.
bool AddScopeChange(SyncOptions& options, bool leaveOut, const std::string& value) {
  // An empty result from NormalLeftOutFolder marks the value as unusable. Changes keep their
  // order, so "--leave-out a --take-in a" ends with a taken in.
  std::string folder = NormalLeftOutFolder(value);
  if (folder.empty()) return false;
  options.scopeChanges.emplace_back(leaveOut, std::move(folder));
  return true;
}

using Setter = std::function<bool(SyncOptions&, const std::string&)>;

// Each setting by its name (without "--"); a setter is false for a bad value.
const std::map<std::string, Setter>& Setters() {
  // Built once on first use. Each setter assigns first and then reports whether the value was
  // acceptable, with the comma operator, so an empty "root" is still stored before the false ends
  // the parse.
  static const std::map<std::string, Setter> setters = {
      {"root", [](SyncOptions& o, const std::string& v) { return o.root = v, !v.empty(); }},
      {"user", [](SyncOptions& o, const std::string& v) { return o.user = v, !v.empty(); }},
      {"password", [](SyncOptions& o, const std::string& v) { return o.password = v, true; }},
      {"password-file", [](SyncOptions& o, const std::string& v) { return o.passwordFile = v, !v.empty(); }},
      {"host-name", [](SyncOptions& o, const std::string& v) { return o.hostName = v, !v.empty(); }},
      {"auth-server", [](SyncOptions& o, const std::string& v) { return o.authServer = v, !v.empty(); }},
      {"log-level",
       [](SyncOptions& o, const std::string& v) { return IsDigitIn(v, '0', '6') && (o.logLevel = v[0] - '0', true); }},
      {"lanes",
       [](SyncOptions& o, const std::string& v) { return IsNumberIn(v, 1, CWork::kMostTransferLanes, o.lanes); }},
      {"yes", [](SyncOptions& o, const std::string& v) { return o.yes = IsYes(v), true; }},
      {"quiet", [](SyncOptions& o, const std::string& v) { return o.quiet = IsYes(v), true; }},
      {"leave-out", [](SyncOptions& o, const std::string& v) { return AddScopeChange(o, true, v); }},
      {"take-in", [](SyncOptions& o, const std::string& v) { return AddScopeChange(o, false, v); }},
      {"ignore-defaults",
       [](SyncOptions& o, const std::string& v) { return (IsYes(v) || IsNo(v)) && (o.ignoreDefaults = IsYes(v), true); }},
      {"metered",
       [](SyncOptions& o, const std::string& v) {
         // The && stores the choice only when the value is "pause" or "ignore".
         return (v == "pause" || v == "ignore") && (o.pauseOnMetered = v == "pause", true);
       }},
      {"metered-limit",
       [](SyncOptions& o, const std::string& v) { return IsNumberIn(v, 0, kMostMeteredLimitKb, o.meteredLimitKb); }},
  };
  return setters;
}

// Checks names of command-line options. "password" counts as a setting here, although
// ReadSettingsFile refuses it.
bool IsSetting(const std::string& name) { return Setters().count(name) > 0; }

bool SetOption(SyncOptions& options, const std::string& name, const std::string& value) {
  const auto found = Setters().find(name);
  // An unknown name and a bad value both give false, and the callers cannot tell them apart.
  return found != Setters().end() && found->second(options, value);
}

std::string Trim(const std::string& text) {
  // Strips spaces, tabs and the carriage return of CRLF files. A line of only these becomes "".
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  // For "  a b \r": first is 2, last is 4, so substr(2, 3) gives "a b".
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "name = value" lines; blank lines and lines starting with "#" are skipped.
// A missing default file is no problem; a missing named one is.
bool ReadSettingsFile(const std::string& path, bool mustExist, SyncOptions& options, std::string& problem) {
  std::ifstream in(path);
  if (!in) {
    if (mustExist) problem = "cannot read the settings file " + path;
    // A missing default file returns true and sets no problem. A file named by --config must
    // exist.
    return !mustExist;
  }
  std::string line;
  // Line numbers in problems start at 1 and count skipped lines, so they match an editor's
  // numbering.
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    // With no "=", the whole line becomes the name, and the check below rejects it.
    const std::string name = Trim(line.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
    // Only a leading "~/" is expanded, as HomeDir() + "/rest". "~user" is kept as written.
    if (value.rfind("~/", 0) == 0) value = platform::HomeDir() + value.substr(1);  // no shell expands it here
    // Only a password line is refused here; "password-file" is accepted like any other setting.
    if (equals == std::string::npos || name == "password" || !SetOption(options, name, value)) {
      problem = path + ":" + std::to_string(number) + ": not a setting: " + line;
      return false;
    }
  }
  return true;
}

// The settings file named by --config, when given.
std::string ConfigArgument(int argc, char** argv) {
  // The first --config wins. A bare "--config" as the last argument is passed over here and then
  // rejected by ParseSyncOptions as missing its value.
  constexpr const char* kWithValue = "--config=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) return argv[i + 1];
    if (arg.rfind(kWithValue, 0) == 0) return arg.substr(std::string(kWithValue).size());
  }
  return "";
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& problem) {
  struct stat st {};
  // The file must exist and be a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "cannot read the password file " + path;
    return false;
  }
  // Any group or other permission bit, or another owner, is refused: mode 600 or 400 passes, 640
  // does not.
  if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
    problem = "the password file " + path + " may be read by others: it must be yours, mode 600";
    return false;
  }
  std::ifstream in(path);
  // Only the first line is the password. An empty file fails, but a file whose first line is blank
  // gives an empty password and true.
  if (!in || !std::getline(in, password)) {
    problem = "cannot read the password file " + path;
    return false;
  }
  // Drops the carriage return that a CRLF file leaves at the end of the line.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace

std::string DefaultSyncSettingsFile() { return platform::ConfigDir() + "/vessa-sync.conf"; }

bool ParseSyncOptions(int argc, char** argv, SyncOptions& options, std::string& problem) {
  // --help and --version answer even when the settings file is broken.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") options.help = true;
    if (arg == "--version") options.version = true;
  }
  if (options.help || options.version) return true;
  const std::string named = ConfigArgument(argc, argv);
  if (!ReadSettingsFile(named.empty() ? DefaultSyncSettingsFile() : named, !named.empty(), options, problem)) {
    return false;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--name=value" is "--name value".
    const std::size_t equals = arg.find('=');
    const bool joined = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    const std::string joinedValue = joined ? arg.substr(equals + 1) : "";
    if (joined) arg.resize(equals);
    // A joined form such as "--yes=no" skips this branch and is set through the table with its own
    // value. "once" is not in the table, so SetOption ignores it and the flag is set directly.
    if (!joined && (arg == "--once" || arg == "--yes" || arg == "--quiet")) {
      SetOption(options, arg.substr(2), "yes");
      if (arg == "--once") options.once = true;
      continue;
    }
    // Example "--resolve a/b mine": i moves to "a/b", argv[i + 1] is read as the choice, and ++i
    // steps past it. With "--resolve=a/b mine" only the choice is consumed.
    if (arg == "--resolve") {
      // Two values: the copy (or "--resolve=PATH"), then the choice.
      const std::string path = joined ? joinedValue : (i + 1 < argc ? argv[++i] : "");
      if (path.empty() || i + 1 >= argc || !ParseConflictChoice(argv[i + 1], options.resolveChoice)) {
        problem = "--resolve needs a conflict copy and mine, theirs or both";
        return false;
      }
      options.resolvePath = path;
      ++i;
      continue;
    }
    // Bare words are rejected here, and so is any "--" name missing from the table other than
    // --config.
    if (arg.rfind("--", 0) != 0 || (arg != "--config" && !IsSetting(arg.substr(2)))) {
      problem = "unknown option: " + arg;
      return false;
    }
    if (!joined && i + 1 >= argc) {
      problem = "missing value after " + arg;
      return false;
    }
    // The value of --config is consumed but not set, because ConfigArgument already read that
    // file.
    const std::string value = joined ? joinedValue : argv[++i];
    if (arg != "--config" && !SetOption(options, arg.substr(2), value)) {
      problem = "unknown option or bad value: " + arg + " " + value;
      return false;
    }
  }
  return true;
}

bool PasswordOfOptions(const SyncOptions& options, std::string& password, std::string& problem) {
  // Sources in order: --password or a file setting, then VESSA_PASSWORD, then --password-file,
  // then the systemd credential.
  password = options.password;
  if (password.empty() && std::getenv("VESSA_PASSWORD")) password = std::getenv("VESSA_PASSWORD");
  if (password.empty() && !options.passwordFile.empty()) {
    // When a password file is named and nothing came before it, its result is final and the
    // credential directory is never checked.
    return ReadPasswordFile(options.passwordFile, password, problem);
  }
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (password.empty() && credentials && *credentials) {
    const std::string path = std::string(credentials) + "/vessa-password";
    struct stat st {};
    // A missing credential file is no error: the result is true with an empty password.
    if (::stat(path.c_str(), &st) == 0) return ReadPasswordFile(path, password, problem);
  }
  return true;
}

bool StoreScopeOptions(const SyncOptions& options, CConfig& config) {
  // Nothing to change returns true without writing or calling StoreScope.
  if (options.scopeChanges.empty() && options.ignoreDefaults < 0) return true;
  std::vector<std::string> leftOut = ParseLeftOutFolders(config.Get(CConfig::kLeftOutFolders));
  // Each change is applied in order to the list stored so far, so later options win over earlier
  // ones.
  for (const auto& [leaveOut, folder] : options.scopeChanges) leftOut = WithLeftOut(std::move(leftOut), folder, leaveOut);
  config.Set(CConfig::kLeftOutFolders, LeftOutFoldersText(leftOut));
  if (options.ignoreDefaults >= 0) config.Set(CConfig::kIgnoreDefaults, options.ignoreDefaults ? "1" : "0");
  // Success only when StoreScope returns exactly 1.
  return config.StoreScope() == 1;
}

void ApplyMeteredOptions(const SyncOptions& options, CConfig& config) {
  // A negative value means the option was not given, and the stored setting stays as it is.
  if (options.pauseOnMetered >= 0) config.Set(CConfig::kPauseOnMetered, options.pauseOnMetered ? "1" : "0");
  if (options.meteredLimitKb >= 0) config.Set(CConfig::kMeteredLimit, std::to_string(options.meteredLimitKb));
}
