#include "platform/Keyring.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

namespace platform {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.vessa.Password",
                                      SECRET_SCHEMA_NONE,
                                      {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Frees a GError the call left, and says whether there was one.
bool Failed(GError* error) {
  if (!error) return false;
  g_error_free(error);
  return true;
}

}  // namespace

bool KeyringAvailable() {
  // A connection of its own: asking never starts a keyring, and never binds
  // the process to a bus that may go away.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (Failed(error) || !address) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (Failed(error) || !bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (Failed(error) || !reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

namespace {

// libsecret talks over the process's shared session connection and keeps
// its service object for the next call (letting it go leaks what its calls
// left queued, and the process never changes its session). That connection
// must not end the process when the bus goes. One call at a time.
class CKeyringSession {
 public:
  CKeyringSession() : lock_(Mutex()), usable_(KeyringAvailable()) {
    if (!usable_) return;
    static const bool prepared = [] {
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
        return true;
      }
      return false;
    }();
    usable_ = prepared;
  }
  CKeyringSession(const CKeyringSession&) = delete;
  CKeyringSession& operator=(const CKeyringSession&) = delete;
  bool Usable() const { return usable_; }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> lock_;
  bool usable_;
};

}  // namespace

bool StoreSecret(const std::string& kind, const std::string& account, const std::string& secret) {
  CKeyringSession session;
  if (!session.Usable()) return false;
  GError* error = nullptr;
  const std::string label = "Vessa " + kind + " password for " + account;
  const gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                     nullptr, &error, "kind", kind.c_str(), "account", account.c_str(),
                                                     nullptr);
  return !Failed(error) && stored;
}

bool LookupSecret(const std::string& kind, const std::string& account, std::string& secret) {
  CKeyringSession session;
  if (!session.Usable()) return false;
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, "kind", kind.c_str(), "account",
                                             account.c_str(), nullptr);
  if (Failed(error) || !found) return false;
  secret = found;
  secret_password_free(found);
  return true;
}

bool RemoveSecret(const std::string& kind, const std::string& account) {
  CKeyringSession session;
  if (!session.Usable()) return false;
  GError* error = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &error, "kind", kind.c_str(), "account", account.c_str(), nullptr);
  return !Failed(error);
}

}  // namespace platform
