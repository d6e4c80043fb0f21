/*
 * Starts a keyring daemon on a private session bus and points DBUS_SESSION_BUS_ADDRESS at that bus
 * for the object's lifetime. bus_ and home_ are declared before pid_, so they are built before
 * this body runs and destroyed after the destructor body. The destructor stops the daemon first,
 * then restores the earlier address.
 */
#include "tests/support/SecretService.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Keyring.h"
#include "tests/support/Spawn.h"

extern char** environ;

SecretService::SecretService() {
  // The old value is saved before anything changes, so the destructor can tell an unset variable
  // from an empty one.
  if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    oldAddress_ = address;
  }
  if (!bus_.Started()) return;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
  std::filesystem::create_directories(home_ / "data");
  chmod(home_.path().c_str(), 0700);
  // The daemon's own folders; the rest of the environment is the test's.
  std::vector<std::string> variables = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), "HOME=" + home_.path(),
                                        "XDG_DATA_HOME=" + home_ / "data", "XDG_RUNTIME_DIR=" + home_.path()};
  for (char** entry = environ; *entry; ++entry) {
    // The name keeps its '=' so "HOME=" cannot match "HOMEDIR=". An entry without '=' gives npos,
    // which wraps to 0 when one is added, so its name is empty and the entry is kept.
    const std::string name = std::string(*entry).substr(0, std::string(*entry).find('=') + 1);
    if (name != "DBUS_SESSION_BUS_ADDRESS=" && name != "HOME=" && name != "XDG_DATA_HOME=" && name != "XDG_RUNTIME_DIR=") {
      variables.push_back(*entry);
    }
  }
  std::vector<char*> envp;
  // envp points into variables, so variables must outlive the spawn call.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // --unlock reads the password from standard input: the login keyring is
  // made with it and opened.
  std::string args[] = {"bash", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <<< test-pw"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const bool spawned = posix_spawnp(&pid_, "bash", &actions, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) {
    pid_ = -1;
    return;
  }
  // This makes up to 200 tries 50 ms apart, about 10 seconds in all, before Started() stays false.
  for (int i = 0; i < 200 && !started_; ++i) {
    started_ = platform::KeyringAvailable();
    if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SecretService::~SecretService() {
  StopHelper(pid_);
  if (hadAddress_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}
