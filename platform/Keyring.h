#pragma once
// The desktop's keyring: the Secret Service of the session bus
// (org.freedesktop.secrets, through libsecret), where remembered passwords
// belong. Only a keyring that already runs is used: none is started, so a
// session without one never waits for a prompt. The calls wait for the
// answer of that local service.
#include <string>

namespace platform {

// Whether a Secret Service runs on the session bus.
bool KeyringAvailable();

// A secret of the program, found by what it is for (`kind`: "login",
// "proxy") and whose it is (`account`). False when no keyring takes it.
bool StoreSecret(const std::string& kind, const std::string& account, const std::string& secret);
// False when there is no keyring or no such secret.
bool LookupSecret(const std::string& kind, const std::string& account, std::string& secret);
// True when the keyring holds no such secret afterwards.
bool RemoveSecret(const std::string& kind, const std::string& account);

}  // namespace platform
