/*
 * Builds a top-level window that stands in for the tray: a one-time hint, the tray tooltip as a
 * status line, the recent-file and conflict menus as lists, and the tray menu's actions as a grid
 * of buttons. Buttons and rows trigger the frame's own QActions. Refresh runs on each stateShown
 * and on each show, and does nothing while hidden. TrayChanged, changeEvent and closeEvent decide
 * visibility: shown when the tray goes, hidden when it returns unless the user restored it,
 * minimized rather than closed while no tray is there.
 */
#include "shell/StatusWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/Registry.h"
#include "shell/Icons.h"
#include "shell/MainFrame.h"

namespace {

constexpr const char* kHintText =
    "未找到系统托盘，Vessa 在此窗口中显示状态。在 GNOME 上安装并启用 "
    "“AppIndicator and KStatusNotifierItem Support”扩展（Debian 软件包 "
    "gnome-shell-extension-appindicator）后，Vessa 的图标就会出现在顶栏中。";
constexpr const char* kHintDismissText = "知道了";
constexpr const char* kRecentTitle = "文件更新";
constexpr int kButtonsPerRow = 5;
constexpr int kWindowWidth = 520;
constexpr int kWindowHeight = 460;  // small: the lists scroll

// A menu item's text as a list shows it: "&&" was a plain "&".
QString ListText(const QAction* action) {
  // Menu text doubles a literal ampersand so it is not read as a mnemonic, while a list shows text
  // literally: "A && B" becomes "A & B".
  QString text = action->text();
  return text.replace("&&", "&");
}

QLabel* Heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

CStatusWindow::CStatusWindow(CMainFrame& frame) : QWidget(nullptr, Qt::Window), frame_(frame) {
  setWindowTitle("Vessa");
  setWindowIcon(ThemedIcon(icon::kProgram));
  BuildLayout();
  connect(recent_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* row) { Trigger(frame_.RecentMenu(), row); });
  connect(conflicts_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* row) { Trigger(frame_.ConflictMenu(), row); });
  connect(&frame_, &CMainFrame::stateShown, this, &CStatusWindow::Refresh);
  connect(&frame_.Tray(), &CTray::trayChanged, this, &CStatusWindow::TrayChanged);
  // trayChanged is only emitted on news, so a tray state known before this window existed is
  // applied here; otherwise the first signal applies it.
  if (frame_.Tray().TrayKnown()) TrayChanged(frame_.Tray().TrayThere());
}

void CStatusWindow::BuildLayout() {
  auto* layout = new QVBoxLayout(this);
  hint_ = MakeHint();
  layout->addWidget(hint_);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  layout->addWidget(status_);
  layout->addWidget(Heading(QString::fromUtf8(kRecentTitle), this));
  recent_ = new QListWidget(this);
  layout->addWidget(recent_);
  conflictTitle_ = Heading(QString(), this);
  layout->addWidget(conflictTitle_);
  conflicts_ = new QListWidget(this);
  layout->addWidget(conflicts_);
  auto* grid = new QGridLayout;
  AddButtons(grid);
  layout->addLayout(grid);
  resize(kWindowWidth, kWindowHeight);
}

QWidget* CStatusWindow::MakeHint() {
  auto* hint = new QFrame(this);
  hint->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(hint);
  auto* text = new QLabel(QString::fromUtf8(kHintText), hint);
  text->setWordWrap(true);
  row->addWidget(text, 1);
  auto* dismiss = new QPushButton(QString::fromUtf8(kHintDismissText), hint);
  row->addWidget(dismiss, 0, Qt::AlignTop);
  connect(dismiss, &QPushButton::clicked, this, &CStatusWindow::DismissHint);
  std::string seen;
  // The hint is shown unless the stored value reads back as exactly "1", so a failed read or any
  // other value keeps it visible.
  hint->setVisible(!platform::RegistryRead(kHintSeenValue, 8, seen) || seen != "1");
  return hint;
}

void CStatusWindow::AddButtons(QGridLayout* grid) {
  for (QAction* action : frame_.TrayMenu()->actions()) {
    // Only actions that are not separators or submenus and whose data is not 0 become buttons.
    if (action->isSeparator() || action->menu() || action->data().toInt() == 0) continue;
    auto* button = new QToolButton(this);
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const int at = static_cast<int>(buttonActions_.size());
    // Placed by the count of buttons so far, five to a row: the eighth button (at = 7) goes to row
    // 1, column 2.
    grid->addWidget(button, at / kButtonsPerRow, at % kButtonsPerRow);
    buttonActions_.append(action);
  }
}

bool CStatusWindow::HintShown() const { return !hint_->isHidden(); }

void CStatusWindow::DismissHint() {
  hint_->hide();
  // The stored "1" makes MakeHint hide the hint at its next start as well.
  platform::RegistryWrite(kHintSeenValue, "1");
}

QString CStatusWindow::StatusLine() const { return status_->text(); }

QList<QAction*> CStatusWindow::ButtonActions() const { return buttonActions_; }

void CStatusWindow::Refresh() {
  // showEvent calls Refresh, so a hidden window catches up when shown.
  if (!isVisible()) return;
  frame_.PrepareTrayMenu();  // the enable rules, the pause item, the recent files
  status_->setText(frame_.Tray().ShownToolTip());
  Mirror(frame_.RecentMenu(), recent_);
  QMenu* conflictMenu = frame_.ConflictMenu();
  const bool anyConflict = conflictMenu->menuAction()->isVisible();
  conflictTitle_->setText(conflictMenu->title());
  conflictTitle_->setVisible(anyConflict);
  conflicts_->setVisible(anyConflict);
  Mirror(conflictMenu, conflicts_);
}

void CStatusWindow::Mirror(QMenu* menu, QListWidget* list) {
  const QList<QAction*> items = menu->actions();
  bool same = list->count() == items.size();
  for (int i = 0; same && i < items.size(); ++i) {
    // Rows match when text and data agree in the same order. An unchanged menu leaves the list
    // alone, so the selection survives each refresh.
    same = list->item(i)->text() == ListText(items[i]) && list->item(i)->data(Qt::UserRole) == items[i]->data();
  }
  if (same) return;
  list->clear();
  for (QAction* action : items) {
    auto* row = new QListWidgetItem(ListText(action), list);
    row->setData(Qt::UserRole, action->data());
    if (!action->isEnabled()) row->setFlags(row->flags() & ~Qt::ItemIsEnabled);
  }
}

// By the item's data, not its row: the menu is filled anew while a list stays.
void CStatusWindow::Trigger(QMenu* menu, const QListWidgetItem* row) {
  for (QAction* action : menu->actions()) {
    // The first action with equal data is triggered. If the menu no longer holds one, the
    // activation does nothing.
    if (action->data() != row->data(Qt::UserRole)) continue;
    action->trigger();
    return;
  }
}

void CStatusWindow::TrayChanged(bool there) {
  if (there) {
    // A returning tray hides the window unless the user restored it from the taskbar meanwhile.
    if (!userOpened_) hide();
    return;
  }
  userOpened_ = false;
  // restoring_ keeps changeEvent from counting showNormal's state change as the user's;
  // userOpened_ starts over each time the tray goes.
  restoring_ = true;
  showNormal();
  raise();
  restoring_ = false;
}

void CStatusWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
}

void CStatusWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || restoring_) return;
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  // Only a change out of the minimized state that this window did not cause itself sets
  // userOpened_.
  if ((change->oldState() & Qt::WindowMinimized) && !(windowState() & Qt::WindowMinimized)) userOpened_ = true;
}

void CStatusWindow::closeEvent(QCloseEvent* event) {
  // With a tray, the accepted close hides the window. Without one, the close is ignored and the
  // window minimized, so it stays in the taskbar.
  if (frame_.Tray().TrayThere()) {
    event->accept();  // back to the tray, as before
    return;
  }
  event->ignore();
  showMinimized();
}
