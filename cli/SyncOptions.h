#pragma once
// vessa-sync's options: from the settings file
// ($XDG_CONFIG_HOME/vessa/vessa-sync.conf, or --config FILE), then the
// command line, which wins. The password never needs the command line: it
// may come from a file only its owner can read, from systemd's credentials
// ($CREDENTIALS_DIRECTORY/vessa-password), from VESSA_PASSWORD, or from the
// login remembered by an earlier run.
#include <string>
#include <utility>
#include <vector>

#include "engine/ConflictChoice.h"

class CConfig;

struct SyncOptions {
  std::string root;
  std::string user;
  std::string password;
  std::string passwordFile;
  std::string hostName;
  std::string authServer;
  bool once = false;
  bool yes = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  int logLevel = -1;
  int lanes = 0;  // 0: as the settings say
  // Folders to leave out (true) or take back in (false), root-relative, in
  // the order given; they change the account's stored list.
  std::vector<std::pair<bool, std::string>> scopeChanges;
  int ignoreDefaults = -1;  // the ignore rules' default list: 1 on, 0 off, -1 as stored
  // --resolve PATH CHOICE: settle this conflict copy, run a pass and exit
  // (the command line only: it is no setting).
  std::string resolvePath;
  ConflictChoice resolveChoice = ConflictChoice::kBoth;
  // On a metered link: 1 large files wait, 0 everything travels; the size in
  // kB from which a file waits. -1: as the account's settings say.
  int pauseOnMetered = -1;
  int meteredLimitKb = -1;
};

// The usage text (--help).
extern const char* const kSyncUsage;

// The options of the settings file and the command line; false with the
// problem (a bad option or value, an unreadable settings file).
bool ParseSyncOptions(int argc, char** argv, SyncOptions& options, std::string& problem);

// The password the options give or name (empty: none given). False with the
// problem when a password file cannot be read or others may read it.
bool PasswordOfOptions(const SyncOptions& options, std::string& password, std::string& problem);

// Stores the options' left-out folders and default-list switch with the
// account's settings; the next pass applies them. False when storing failed.
bool StoreScopeOptions(const SyncOptions& options, CConfig& config);

// Gives the options' metered-link rule to the engine's settings, for this
// process only.
void ApplyMeteredOptions(const SyncOptions& options, CConfig& config);

// $XDG_CONFIG_HOME/vessa/vessa-sync.conf (~/.config when unset).
std::string DefaultSyncSettingsFile();
