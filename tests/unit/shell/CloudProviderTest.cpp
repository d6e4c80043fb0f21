// The client's sidebar entry as GNOME's file managers read it: the real
// libcloudproviders collector, which finds the provider through the
// installed key file, on a session bus of the test's own. A program of its
// own: GLib reads XDG_DATA_DIRS and the bus's address once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

// GLib names struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <cloudproviders.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QAbstractEventDispatcher>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "shell/CloudProvider.h"
#include "shell/MainFrame.h"
#include "shell/VorClientApp.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDir.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace {

// The account of the provider named "Vessa", once the collector knows it.
CloudProvidersAccount* VessaAccount(CloudProvidersCollector* collector) {
  for (GList* p = cloud_providers_collector_get_providers(collector); p; p = p->next) {
    auto* provider = static_cast<CloudProvidersProvider*>(p->data);
    const gchar* name = cloud_providers_provider_get_name(provider);
    if (!name || std::string(name) != CCloudProvider::kProviderName) continue;
    GList* accounts = cloud_providers_provider_get_accounts(provider);
    if (accounts) return static_cast<CloudProvidersAccount*>(accounts->data);
  }
  return nullptr;
}

std::string Text(const gchar* text) { return text ? text : ""; }

// "label -> action" for each item of `menu`.
std::vector<std::string> MenuItems(GMenuModel* menu) {
  std::vector<std::string> items;
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    gchar* label = nullptr;
    gchar* action = nullptr;
    g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    items.push_back(Text(label) + " -> " + Text(action));
    g_free(label);
    g_free(action);
  }
  return items;
}

std::string IconText(CloudProvidersAccount* account) {
  GIcon* icon = cloud_providers_account_get_icon(account);
  if (!icon) return "";
  gchar* text = g_icon_to_string(icon);
  std::string shown = Text(text);
  g_free(text);
  return shown;
}

Notice TrayNotice(int state) {
  Notice notice;
  notice.id = WM_SET_TRAY_STATE;
  notice.state = state;
  notice.text = "alice";
  return notice;
}

}  // namespace

class CloudProviderTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(session_.Started()) << "dbus-daemon (scripts/install-deps installs it)";
    // The installed key file, where the collector looks for it.
    std::filesystem::create_directories(data_ / "cloud-providers");
    std::filesystem::copy_file(VESSA_CLOUD_PROVIDER_INI, data_ / "cloud-providers/org.ordane.Vessa.ini");
    setenv("XDG_DATA_DIRS", data_.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session_.Address().c_str(), 1);
    app_.CreateFrame();
    ASSERT_TRUE(app_.StartWorker());
  }

  SessionBus session_;
  TempDir data_;
  CVorClientApp app_;
};

TEST_F(CloudProviderTest, FileManagersSeeTheAccountItsStateAndItsMenu) {
  EXPECT_TRUE(QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"))
      << "Qt's loop runs GLib's main context, where GDBus answers";
  CConfig& config = app_.Work()->GetConfig();
  config.Set(CConfig::kLoginUser, "alice");
  app_.Frame()->HandleLoggedIn("alice");
  const std::string folder = config.UserFolder();

  CloudProvidersCollector* collector = cloud_providers_collector_dup_singleton();
  CloudProvidersAccount* account = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        account = VessaAccount(collector);
        return account && Text(cloud_providers_account_get_path(account)) == folder;
      },
      10000))
      << "the collector never saw the account";
  EXPECT_EQ(Text(cloud_providers_account_get_name(account)), "Vessa (alice)");
  EXPECT_EQ(cloud_providers_account_get_status(account), CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE);
  EXPECT_EQ(Text(cloud_providers_account_get_status_details(account)), "alice\n已登录") << "the tooltip";
  EXPECT_EQ(IconText(account), "vessa");

  GMenuModel* menu = cloud_providers_account_get_menu_model(account);
  ASSERT_NE(menu, nullptr);
  const std::vector<std::string> items = {"同步(_S) -> cloudprovider.sync", "暂停同步(_P) -> cloudprovider.pause",
                                          "Web文件夹(_W) -> cloudprovider.web-folder", "退出(_X) -> cloudprovider.quit"};
  ASSERT_TRUE(WaitUntil([&] { return MenuItems(menu) == items; }, 10000)) << ::testing::PrintToString(MenuItems(menu));

  // The pause item's text follows the tray menu's. (It stays paused: a
  // resume would ask the worker for a run.)
  app_.TogglePause();
  ASSERT_TRUE(WaitUntil([&] { return MenuItems(menu).size() == 4 && MenuItems(menu)[1] == "继续同步(_P) -> cloudprovider.pause"; },
                        10000))
      << ::testing::PrintToString(MenuItems(menu));

  // The actions follow the tray's enable rules and run the tray's commands.
  GActionGroup* actions = cloud_providers_account_get_action_group(account);
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return g_action_group_has_action(actions, "quit"); }, 10000));
  EXPECT_FALSE(g_action_group_get_action_enabled(actions, "web-folder")) << "the worker has not logged in";
  EXPECT_TRUE(g_action_group_get_action_enabled(actions, "quit"));
  g_action_group_activate_action(actions, "quit", nullptr);
  EXPECT_TRUE(WaitUntil([&] { return app_.ExitRequested(); }, 10000)) << "退出 ran";

  // A run and its end reach the file manager.
  app_.Frame()->HandleNotice(TrayNotice(1));
  ASSERT_TRUE(WaitUntil(
      [&] { return cloud_providers_account_get_status(account) == CLOUD_PROVIDERS_ACCOUNT_STATUS_SYNCING; }, 10000));
  EXPECT_EQ(Text(cloud_providers_account_get_status_details(account)), "alice\n同步中");
  app_.Frame()->HandleNotice(TrayNotice(2));
  ASSERT_TRUE(WaitUntil(
      [&] { return cloud_providers_account_get_status(account) == CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return IconText(account) == "vessa-synced"; }, 10000)) << IconText(account);
  app_.Frame()->HandleNotice(TrayNotice(0));
  EXPECT_TRUE(WaitUntil(
      [&] { return cloud_providers_account_get_status(account) == CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR; }, 10000))
      << "an unfinished run";
  g_object_unref(collector);
}
