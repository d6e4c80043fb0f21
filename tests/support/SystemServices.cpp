/*
 * Serves logind and NetworkManager objects on a private dbus-daemon that stands in as the system
 * bus for the object's lifetime. The constructor opens a GDBus connection, registers each
 * requested object and takes its name, then runs a main loop on a thread of its own. Client calls
 * are answered on that thread while the test's thread sets link values, emits signals and counts
 * locks, so the fields they share are guarded by Bus::mutex. Destruction stops and joins the loop
 * thread before the connection closes, and restores DBUS_SYSTEM_BUS_ADDRESS last.
 */
#include "tests/support/SystemServices.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Inhibit takes four strings and returns one file descriptor handle, and PrepareForSleep carries
// one boolean.
constexpr const char* kLogindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

constexpr const char* kNetworkManagerXml = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="Connectivity" type="u" access="read"/>
    <property name="State" type="u" access="read"/>
    <property name="Metered" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

// The services' connection, its objects and the thread that answers calls.
struct SystemServices::Bus {
  // The context is private to this object, so handlers registered on it run only on the thread
  // that runs loop, not on the test's default context.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  std::vector<guint> objects;
  std::thread thread;
  // This is set before the loop thread starts and only read on that thread afterwards, so it needs
  // no lock.
  bool grantLocks = true;

  std::mutex mutex;  // the fields below
  // These values are served until SetLink changes them. Indices 0, 1 and 2 follow the property
  // names in that order.
  uint32_t link[3] = {4, 70, 4};  // Connectivity, State, Metered
  std::vector<int> lockEnds;      // our ends of the locks handed out
  // This counts every lock handed out, including those released since.
  int granted = 0;

  ~Bus() {
    // The quit is queued on the loop's own context, so it runs on the loop thread. That thread
    // then leaves g_main_loop_run and can be joined.
    g_main_context_invoke(
        context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop);
    if (thread.joinable()) thread.join();
    if (connection) {
      // Objects are unregistered only after the thread has stopped, so no handler runs while Bus
      // is being torn down.
      for (guint id : objects) g_dbus_connection_unregister_object(connection, id);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      // This dispatches anything still pending on this context before the connection's last
      // reference is dropped.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_object_unref(connection);
    }
    // Ends of locks the client still holds are closed here on our side.
    for (int fd : lockEnds) close(fd);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  bool Connect(const std::string& address) {
    // The message-bus flag makes GDBus register with the bus (Hello), giving the connection a
    // unique name so it can own well-known names.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    return connection != nullptr;
  }

  // Registers the object on this bus's context and takes the name.
  bool Offer(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable& vtable) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) return false;
    // GDBus dispatches an object's calls on the thread-default context current at registration.
    // Pushing this context makes the handlers run on the loop thread.
    g_main_context_push_thread_default(context);
    // Only the first interface of the XML is registered, and each document here declares exactly
    // one.
    const guint id = g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
    g_main_context_pop_thread_default(context);
    g_dbus_node_info_unref(node);
    if (id == 0) return false;
    objects.push_back(id);
    constexpr guint32 kPrimaryOwner = 1;
    // With the do-not-queue flag, any answer other than 1 (primary owner) means the name was not
    // taken.
    return CallBus("RequestName", name) == kPrimaryOwner;
  }

  bool Release(const char* name) {
    constexpr guint32 kReleased = 1;
    return CallBus("ReleaseName", name) == kReleased;
  }

  // RequestName (without queueing) or ReleaseName: the bus's answer, 0 when none.
  guint32 CallBus(const char* method, const char* name) {
    constexpr guint32 kDoNotQueue = 4;
    // RequestName gets the name and the flags, while ReleaseName gets only the name.
    GVariant* arguments = std::string(method) == "RequestName" ? g_variant_new("(su)", name, kDoNotQueue)
                                                                : g_variant_new("(s)", name);
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    return result;
  }

  static void Inhibit(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* bus = static_cast<Bus*>(self);
    int ends[2];
    // When locks are not granted or the pipe cannot be made, the call is answered with
    // AccessDenied and nothing is counted.
    if (!bus->grantLocks || pipe(ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the client's end
    {
      std::lock_guard<std::mutex> lock(bus->mutex);
      // Our read end stays open, and the lock counts as held until the client closes its write
      // end, which LocksHeld sees as a hang-up.
      bus->lockEnds.push_back(ends[0]);
      ++bus->granted;
    }
    // Handle 0 is the index of the client's end within fds.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  static GVariant* LinkProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self) {
    auto* bus = static_cast<Bus*>(self);
    std::lock_guard<std::mutex> lock(bus->mutex);
    const std::string property = name;
    // Any name other than the first two falls to Metered, and the interface declares only these
    // three.
    const int index = property == "Connectivity" ? 0 : property == "State" ? 1 : 2;
    return g_variant_new_uint32(bus->link[index]);
  }
};

SystemServices::SystemServices(Which which) {
  if (const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    hadAddress_ = true;
    oldAddress_ = address;
  }
  // Without a daemon nothing else is set up and Started() stays false. The destructor restores the
  // variable either way.
  if (!daemon_.Started()) return;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon_.Address().c_str(), 1);
  bus_ = std::make_unique<Bus>();
  bus_->grantLocks = which.grantLocks;
  if (!bus_->Connect(daemon_.Address())) return;
  // The logind table answers only method calls (Inhibit), and the NetworkManager table only
  // property reads; neither object has a setter.
  static const GDBusInterfaceVTable kLogindTable = {&Bus::Inhibit, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable kNetworkManagerTable = {nullptr, &Bus::LinkProperty, nullptr, {}};
  // A failed registration or name request returns before the loop thread starts, leaving Started()
  // false. ~Bus still unregisters whatever was registered.
  if (which.logind &&
      !bus_->Offer("org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml, kLogindTable)) {
    return;
  }
  if (which.networkManager && !bus_->Offer("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                           kNetworkManagerXml, kNetworkManagerTable)) {
    return;
  }
  Bus* bus = bus_.get();
  // The thread captures a raw pointer, which holds because ~Bus joins the thread before the object
  // goes away.
  bus_->thread = std::thread([bus] {
    g_main_context_push_thread_default(bus->context);
    g_main_loop_run(bus->loop);
    g_main_context_pop_thread_default(bus->context);
  });
  started_ = true;
}

SystemServices::~SystemServices() {
  // Resetting first stops the loop thread and closes the connection while the address still names
  // this bus.
  bus_.reset();
  if (hadAddress_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddress_.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

void SystemServices::SetLink(uint32_t connectivity, uint32_t state, uint32_t metered) {
  const char* names[] = {"Connectivity", "State", "Metered"};
  const uint32_t values[] = {connectivity, state, metered};
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  {
    std::lock_guard<std::mutex> lock(bus_->mutex);
    // Only values that differ from the stored ones go into the signal. After the start values,
    // SetLink(4, 70, 2) sends just Metered=2, and an unchanged call sends an empty dictionary.
    for (int i = 0; i < 3; ++i) {
      if (bus_->link[i] == values[i]) continue;
      bus_->link[i] = values[i];
      g_variant_builder_add(&changed, "{sv}", names[i], g_variant_new_uint32(values[i]));
    }
  }
  g_dbus_connection_emit_signal(bus_->connection, nullptr, "/org/freedesktop/NetworkManager",
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", &changed, nullptr),
                                nullptr);
  // Flushing sends the signal before this returns, so a test can look for its effect right away.
  g_dbus_connection_flush_sync(bus_->connection, nullptr, nullptr);
}

void SystemServices::Sleep(bool start) {
  g_dbus_connection_emit_signal(bus_->connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", start ? TRUE : FALSE), nullptr);
  g_dbus_connection_flush_sync(bus_->connection, nullptr, nullptr);
}

bool SystemServices::SetNetworkManagerRunning(bool running) {
  constexpr const char* kName = "org.freedesktop.NetworkManager";
  // Coming back asks for the name again without queueing. The object stays registered throughout,
  // so only ownership of the name changes.
  return running ? bus_->CallBus("RequestName", kName) == 1 : bus_->Release(kName);
}

int SystemServices::LocksHeld() {
  std::lock_guard<std::mutex> lock(bus_->mutex);
  std::vector<int> held;
  for (int fd : bus_->lockEnds) {
    pollfd end{fd, POLLIN, 0};
    // A zero timeout never blocks. A hang-up or a readable end means the client closed its write
    // end.
    if (poll(&end, 1, 0) == 1 && (end.revents & (POLLHUP | POLLIN))) {
      close(fd);  // the client closed its end: released
    } else {
      held.push_back(fd);
    }
  }
  // Released ends are closed and dropped, so a released lock is never counted again.
  bus_->lockEnds = held;
  return static_cast<int>(held.size());
}

bool SystemServices::WaitForLocksHeld(int count, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // This checks every 10 ms, and each check also prunes released locks.
  while (LocksHeld() != count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int SystemServices::LocksGranted() const {
  std::lock_guard<std::mutex> lock(bus_->mutex);
  return bus_->granted;
}
