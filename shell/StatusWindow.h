#pragma once
// The client's window for desktops where no tray shows its icon (GNOME
// without an AppIndicator extension): what the tray's tooltip says, the
// recent files, the conflict copies, and the tray menu's own actions as
// buttons. It shows itself while no tray is there and hides again when one
// comes, unless the user brought it back from the taskbar meanwhile. Closed
// while no tray is there, it goes to the taskbar: hidden, nothing would be
// left to reach the client by.
#include <QList>
#include <QWidget>

class CMainFrame;
class QAction;
class QGridLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;

class CStatusWindow : public QWidget {
  Q_OBJECT
 public:
  explicit CStatusWindow(CMainFrame& frame);

  // The line on how to get a tray on GNOME: said until dismissed once (the
  // registry remembers it).
  bool HintShown() const;
  void DismissHint();
  // The tray's tooltip as shown: the state's text, then the activity line.
  QString StatusLine() const;
  // The buttons' actions: the tray menu's own QActions.
  QList<QAction*> ButtonActions() const;
  QListWidget* RecentList() const { return recent_; }
  QListWidget* ConflictList() const { return conflicts_; }
  // Reads again what the tray shows (only while the window is visible).
  void Refresh();

  static constexpr const char* kHintSeenValue = "no_tray_hint_seen";

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void TrayChanged(bool there);
  void BuildLayout();
  QWidget* MakeHint();
  void AddButtons(QGridLayout* grid);
  // Mirrors the items of `menu` into `list`; a row's activation triggers
  // the item's own action (Trigger).
  static void Mirror(QMenu* menu, QListWidget* list);
  static void Trigger(QMenu* menu, const QListWidgetItem* row);

  CMainFrame& frame_;
  QWidget* hint_ = nullptr;
  QLabel* status_ = nullptr;
  QListWidget* recent_ = nullptr;
  QLabel* conflictTitle_ = nullptr;
  QListWidget* conflicts_ = nullptr;
  QList<QAction*> buttonActions_;
  bool userOpened_ = false;  // brought back from the taskbar by the user
  bool restoring_ = false;   // the window itself leaves the taskbar
};
