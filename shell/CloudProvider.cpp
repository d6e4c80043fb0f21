#include "shell/CloudProvider.h"

// GLib names struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <cloudproviders.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QMenu>
#include <array>
#include <string>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "shell/Commands.h"
#include "shell/Icons.h"
#include "shell/LocalText.h"
#include "shell/MainFrame.h"
#include "shell/VorClientApp.h"

namespace {

constexpr const char* kAccountId = "Account";
constexpr int kGlibPumpMs = 20;

// The menu's items: the action's name and the tray command it runs. File
// managers reach the actions under the "cloudprovider." prefix.
struct Item {
  const char* action;
  int command;
};
constexpr std::array<Item, 4> kItems = {{
    {"sync", cmd::kTraySync},
    {"pause", cmd::kPauseResume},
    {"web-folder", cmd::kWebFolder},
    {"quit", cmd::kExit},
}};

CloudProvidersAccountStatus StatusOf(CTrayIconState::Condition condition) {
  switch (condition) {
    case CTrayIconState::Condition::kSyncing: return CLOUD_PROVIDERS_ACCOUNT_STATUS_SYNCING;
    case CTrayIconState::Condition::kIdle: return CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE;
    default: return CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR;
  }
}

// The tray menu's text of `command` with GLib's mnemonic mark ("_S").
std::string MenuLabel(CMainFrame& frame, int command) {
  for (const QAction* action : frame.TrayMenu()->actions()) {
    if (action->data().toInt() != command) continue;
    return action->text().replace('&', '_').toStdString();
  }
  return {};
}

// The state's icon; one frame for the whole of a run, not the blink.
const char* IconName(const CTrayIconState& state) {
  return ThemeName(state.Blinking() ? tray::kBlinkIconA : state.Icon());
}

}  // namespace

struct CCloudProvider::Bus {
  struct Binding {
    CCloudProvider* owner;
    int command;
  };

  // The provider lets its accounts go as it ends. (Its remove_account is
  // not used: in libcloudproviders 0.3 it drops its reference to the account
  // but leaves it in its list, which the provider's end then releases again.)
  ~Bus() {
    if (account) g_object_unref(account);
    if (provider) g_object_unref(provider);
    if (nameOwner) g_bus_unown_name(nameOwner);
    if (menu) g_object_unref(menu);
    if (actions) g_object_unref(actions);
    if (connection) g_object_unref(connection);
  }

  GDBusConnection* connection = nullptr;
  guint nameOwner = 0;
  CloudProvidersProviderExporter* provider = nullptr;
  CloudProvidersAccountExporter* account = nullptr;
  GMenu* menu = nullptr;
  GSimpleActionGroup* actions = nullptr;
  std::array<Binding, kItems.size()> bindings{};
  std::array<std::string, kItems.size()> labels;
  std::string folder, name, details, icon;
  CloudProvidersAccountStatus status = CLOUD_PROVIDERS_ACCOUNT_STATUS_INVALID;
};

CCloudProvider::CCloudProvider(CVorClientApp& app, CMainFrame& frame) : app_(app), frame_(frame) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    g_error_free(error);
    return;
  }
  // The end of the session is the stop signals' to handle, not GLib's.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  bus_ = std::make_unique<Bus>();
  bus_->connection = connection;
  bus_->nameOwner = g_bus_own_name_on_connection(connection, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                 nullptr, nullptr, nullptr);
  bus_->provider = cloud_providers_provider_exporter_new(connection, kBusName, kObjectPath);
  cloud_providers_provider_exporter_set_name(bus_->provider, kProviderName);
  bus_->menu = g_menu_new();
  bus_->actions = g_simple_action_group_new();
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    GSimpleAction* action = g_simple_action_new(kItems[i].action, nullptr);
    bus_->bindings[i] = {this, kItems[i].command};
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                       const auto* binding = static_cast<const Bus::Binding*>(data);
                       binding->owner->Run(binding->command);
                     }),
                     &bus_->bindings[i]);
    g_action_map_add_action(G_ACTION_MAP(bus_->actions), G_ACTION(action));
    g_object_unref(action);
  }
  // GDBus answers from GLib's main context, which Qt's own loop runs when it
  // was built with GLib; otherwise it is run here.
  if (!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib")) {
    connect(&glibPump_, &QTimer::timeout, this, [] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
    glibPump_.start(kGlibPumpMs);
  }
  connect(&frame_, &CMainFrame::stateShown, this, &CCloudProvider::Update);
  Update();
}

CCloudProvider::~CCloudProvider() = default;

// Later, from Qt's loop: a command may open a dialog with a loop of its own,
// which is not to run inside GLib's dispatch.
void CCloudProvider::Run(int command) {
  QMetaObject::invokeMethod(this, [this, command] { app_.OnCommand(command); }, Qt::QueuedConnection);
}

void CCloudProvider::Update() {
  if (!bus_) return;
  CWork* work = app_.Work();
  const std::string folder = work ? Utf8Cut(work->GetConfig().UserFolder(), std::string::npos) : std::string();
  if (folder.empty()) return;  // no account without its folder
  Bus& bus = *bus_;
  if (!bus.account) {
    bus.account = cloud_providers_account_exporter_new(bus.provider, kAccountId);
    cloud_providers_account_exporter_set_menu_model(bus.account, G_MENU_MODEL(bus.menu));
    cloud_providers_account_exporter_set_action_group(bus.account, G_ACTION_GROUP(bus.actions));
  }
  const std::string user = Utf8Cut(work->GetConfig().Get(CConfig::kLoginUser), std::string::npos);
  const std::string name = std::string(kProviderName) + " (" + user + ")";
  const CTray& tray = frame_.Tray();
  const std::string details = tray.ShownToolTip().toStdString();
  const std::string icon = IconName(tray.State());
  const CloudProvidersAccountStatus status = StatusOf(tray.State().Shows());
  if (folder != bus.folder) cloud_providers_account_exporter_set_path(bus.account, (bus.folder = folder).c_str());
  if (name != bus.name) cloud_providers_account_exporter_set_name(bus.account, (bus.name = name).c_str());
  if (details != bus.details) {
    cloud_providers_account_exporter_set_status_details(bus.account, (bus.details = details).c_str());
  }
  if (status != bus.status) cloud_providers_account_exporter_set_status(bus.account, bus.status = status);
  if (icon != bus.icon) {
    GIcon* themed = g_themed_icon_new((bus.icon = icon).c_str());
    cloud_providers_account_exporter_set_icon(bus.account, themed);
    g_object_unref(themed);
  }
  UpdateMenu();
}

// Items whose text changed (暂停同步 / 继续同步) are replaced; the enable
// rules are the tray menu's.
void CCloudProvider::UpdateMenu() {
  Bus& bus = *bus_;
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    const int at = static_cast<int>(i);
    const std::string label = MenuLabel(frame_, kItems[i].command);
    if (label != bus.labels[i]) {
      if (!bus.labels[i].empty()) g_menu_remove(bus.menu, at);
      const std::string detailed = std::string("cloudprovider.") + kItems[i].action;
      g_menu_insert(bus.menu, at, (bus.labels[i] = label).c_str(), detailed.c_str());
    }
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(bus.actions), kItems[i].action);
    g_simple_action_set_enabled(G_SIMPLE_ACTION(action), app_.IsEnabled(kItems[i].command));
  }
}
