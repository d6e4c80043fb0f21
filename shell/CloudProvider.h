#pragma once
// The account as file managers show it in their sidebars (GNOME's cloud
// providers): the user folder with the state of its synchronisation, the
// tray's tooltip as the state's details, and a menu of tray commands
// (同步, 暂停同步 / 继续同步, Web文件夹, 退出) under the tray menu's own
// texts, whose items run the same commands. It is exported on the session
// bus under kBusName at kObjectPath, which the installed org.ordane.Vessa.ini
// names, and follows what the tray shows. Without a session bus it does
// nothing.
#include <QObject>
#include <QTimer>
#include <memory>

class CMainFrame;
class CVorClientApp;

class CCloudProvider : public QObject {
  Q_OBJECT
 public:
  CCloudProvider(CVorClientApp& app, CMainFrame& frame);
  ~CCloudProvider() override;

  static constexpr const char* kBusName = "org.ordane.Vessa.CloudProviders";
  static constexpr const char* kObjectPath = "/org/ordane/Vessa/CloudProviders";
  static constexpr const char* kProviderName = "Vessa";

 private:
  struct Bus;
  // Reads again what the tray shows; the account appears once the user
  // folder is known.
  void Update();
  void UpdateMenu();
  void Run(int command);

  CVorClientApp& app_;
  CMainFrame& frame_;
  std::unique_ptr<Bus> bus_;
  QTimer glibPump_;  // only where Qt's event loop does not run GLib's
};
