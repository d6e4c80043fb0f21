#include "platform/SystemEvents.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// How long the start waits for NetworkManager's first answer, so that a
// first run on a metered link already knows it is one.
constexpr int kFirstReadingMs = 2000;

// Everything GDBus touches lives on the listener's thread and its own main
// context; the engine's threads only read the link, set the handler and
// release the sleep lock, under mutexes.
class CSystemBus final : public ISystemEvents {
 public:
  explicit CSystemBus(std::function<void(const std::string&)> log)
      : log_(std::move(log)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] { Run(); });
  }

  ~CSystemBus() override {
    g_cancellable_cancel(cancellable_);
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    ReleaseLock();
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void SetHandler(ISystemEventHandler* handler) override {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = handler;
  }

  NetworkLink Link() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }

  // True once the link is read, or known to be unknown.
  bool WaitForFirstReading(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return read_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return linkRead_; });
  }

  void ReadyForSleep() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sleeping_) CloseLockLocked();  // a late answer must not drop the lock taken after the wake
  }

 private:
  void Run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable_, &error);
    if (address) {
      ++pending_;
      g_dbus_connection_new_for_address(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable_, &CSystemBus::Connected, this);
      g_free(address);
    } else {
      NoBus(error);
    }
    g_main_loop_run(loop_);
    Disconnect();
    g_main_context_pop_thread_default(context_);
  }

  void NoBus(GError* error) {
    LinkRead();
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      Log(std::string("No system bus, sleep and network changes are not followed: ") + error->message);
    }
    g_error_free(error);
  }

  static void Connected(GObject*, GAsyncResult* result, gpointer self) {
    auto* bus = static_cast<CSystemBus*>(self);
    --bus->pending_;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (!connection) {
      bus->NoBus(error);
      return;
    }
    bus->bus_ = connection;
    bus->Follow();
  }

  void Follow() {
    sleepSignal_ = g_dbus_connection_signal_subscribe(bus_, kLogind, kLogindManager, "PrepareForSleep", kLogindPath,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CSystemBus::SleepSignal,
                                                      this, nullptr);
    linkSignal_ = g_dbus_connection_signal_subscribe(bus_, kNetworkManager, kProperties, "PropertiesChanged",
                                                     kNetworkManagerPath, kNetworkManager, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &CSystemBus::LinkSignal, this, nullptr);
    logindWatch_ = g_bus_watch_name_on_connection(bus_, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE, &CSystemBus::LogindUp,
                                                  &CSystemBus::LogindGone, this, nullptr);
    linkWatch_ = g_bus_watch_name_on_connection(bus_, kNetworkManager, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &CSystemBus::NetworkManagerUp, &CSystemBus::NetworkManagerGone, this,
                                                nullptr);
  }

  // Ends every subscription, lets the calls in flight finish as cancelled
  // (their callbacks hold `this`) and closes the connection.
  void Disconnect() {
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, sleepSignal_);
    g_dbus_connection_signal_unsubscribe(bus_, linkSignal_);
    g_bus_unwatch_name(logindWatch_);
    g_bus_unwatch_name(linkWatch_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  // ---- logind ----

  static void LogindUp(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* bus = static_cast<CSystemBus*>(self);
    bus->Log("Following logind's sleep and wake-up");
    bus->TakeLock();
  }

  static void LogindGone(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<CSystemBus*>(self)->ReleaseLock();
  }

  static void SleepSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    auto* bus = static_cast<CSystemBus*>(self);
    if (start) {
      bus->GoingToSleep();
    } else {
      bus->WokeUp();
    }
  }

  void GoingToSleep() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeping_ = true;
    }
    std::lock_guard<std::mutex> lock(handlerMutex_);
    if (handler_) {
      handler_->BeforeSleep();
    } else {
      ReadyForSleep();
    }
  }

  void WokeUp() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeping_ = false;
      CloseLockLocked();  // logind is done with it whether or not it was released
    }
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      if (handler_) handler_->AfterWake();
    }
    TakeLock();
  }

  // A delay lock lets the transfers stop before the sleep; without one (not
  // allowed, or logind refuses) the sleep simply does not wait.
  void TakeLock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lockFd_ >= 0 || lockAsked_) return;
      lockAsked_ = true;
    }
    ++pending_;
    g_dbus_connection_call_with_unix_fd_list(
        bus_, kLogind, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Vessa", "Stopping transfers cleanly", "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable_, &CSystemBus::LockTaken, this);
  }

  static void LockTaken(GObject* source, GAsyncResult* result, gpointer self) {
    auto* bus = static_cast<CSystemBus*>(self);
    --bus->pending_;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
    int fd = -1;
    if (reply) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      if (fds) fd = g_unix_fd_list_get(fds, index, &error);
      g_variant_unref(reply);
    }
    if (fds) g_object_unref(fds);
    if (fd < 0 && error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !bus->lockRefusedLogged_) {
      bus->lockRefusedLogged_ = true;
      bus->Log(std::string("No sleep delay lock, transfers may be cut by a sleep: ") + error->message);
    }
    if (error) g_error_free(error);
    std::lock_guard<std::mutex> lock(bus->mutex_);
    bus->lockAsked_ = false;
    if (bus->lockFd_ >= 0 || bus->sleeping_) {
      if (fd >= 0) close(fd);  // taken too late to be of use
    } else {
      bus->lockFd_ = fd;
    }
  }

  void ReleaseLock() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLockLocked();
  }

  void CloseLockLocked() {
    if (lockFd_ >= 0) close(lockFd_);
    lockFd_ = -1;
  }

  // ---- NetworkManager ----

  static void NetworkManagerUp(GDBusConnection* connection, const gchar*, const gchar*, gpointer self) {
    auto* bus = static_cast<CSystemBus*>(self);
    bus->Log("Following NetworkManager's link state");
    bus->ReadAllLink(connection);
  }

  static void NetworkManagerGone(GDBusConnection*, const gchar*, gpointer self) {
    auto* bus = static_cast<CSystemBus*>(self);
    bus->SetLink(NetworkLink{});
    bus->LinkRead();
  }

  void ReadAllLink(GDBusConnection* connection) {
    ++pending_;
    g_dbus_connection_call(connection, kNetworkManager, kNetworkManagerPath, kProperties, "GetAll",
                           g_variant_new("(s)", kNetworkManager), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
                           -1, cancellable_, &CSystemBus::AllLinkRead, this);
  }

  static void AllLinkRead(GObject* source, GAsyncResult* result, gpointer self) {
    auto* bus = static_cast<CSystemBus*>(self);
    --bus->pending_;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply) {  // else gone meanwhile, or not answering: the link stays as known
      GVariant* values = g_variant_get_child_value(reply, 0);
      bus->SetLink(WithValues(NetworkLink{}, values));
      g_variant_unref(values);
      g_variant_unref(reply);
    }
    bus->LinkRead();
  }

  static void LinkSignal(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    auto* bus = static_cast<CSystemBus*>(self);
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    bus->SetLink(WithValues(bus->Link(), changed));
    g_variant_unref(changed);
    GVariant* invalidated = g_variant_get_child_value(parameters, 2);
    if (g_variant_n_children(invalidated) > 0) bus->ReadAllLink(connection);  // values not sent: asked for
    g_variant_unref(invalidated);
  }

  // `link` with the properties `values` (a{sv}) gives.
  static NetworkLink WithValues(NetworkLink link, GVariant* values) {
    const std::pair<const char*, uint32_t NetworkLink::*> fields[] = {
        {"Connectivity", &NetworkLink::connectivity},
        {"State", &NetworkLink::state},
        {"Metered", &NetworkLink::metered},
    };
    for (const auto& [name, field] : fields) {
      guint32 value = 0;
      if (g_variant_lookup(values, name, "u", &value)) link.*field = value;
    }
    return link;
  }

  void SetLink(const NetworkLink& link) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (link_ == link) return;
      link_ = link;
    }
    std::lock_guard<std::mutex> lock(handlerMutex_);
    if (handler_) handler_->LinkChanged(link);
  }

  void LinkRead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      linkRead_ = true;
    }
    read_.notify_all();
  }

  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  const std::function<void(const std::string&)> log_;
  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* cancellable_;
  std::thread thread_;

  // The listener's thread only.
  GDBusConnection* bus_ = nullptr;
  guint sleepSignal_ = 0;
  guint linkSignal_ = 0;
  guint logindWatch_ = 0;
  guint linkWatch_ = 0;
  int pending_ = 0;  // asynchronous calls not yet answered
  bool lockRefusedLogged_ = false;

  mutable std::mutex mutex_;  // the fields below
  NetworkLink link_;
  int lockFd_ = -1;
  bool lockAsked_ = false;
  bool sleeping_ = false;
  bool linkRead_ = false;
  std::condition_variable read_;

  std::mutex handlerMutex_;  // held while the handler is told
  ISystemEventHandler* handler_ = nullptr;
};

}  // namespace

std::unique_ptr<ISystemEvents> FollowSystemBus(std::function<void(const std::string&)> log) {
  auto bus = std::make_unique<CSystemBus>(std::move(log));
  bus->WaitForFirstReading(kFirstReadingMs);
  return bus;
}

}  // namespace platform
