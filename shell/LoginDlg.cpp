/*
 * Builds the login dialog and runs one login round trip with the worker. The constructor fills the
 * fields from LoadLoginEntries and registers the dialog with the app's sink, which gives the
 * handle the worker answers to; the destructor unregisters it. OnOk checks the entries, asks
 * before a change of user, commits them through CommitLogin, posts WM_WORK_LOGIN with that handle
 * and disables the controls. OnWorkerAnswer then either accepts the dialog or re-enables it and
 * shows the frame's last status as the reason. reject also tells the worker to give up a login in
 * progress.
 */
#include "shell/LoginDlg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/Work.h"
#include "shell/Commands.h"
#include "shell/DialogKit.h"
#include "shell/Icons.h"
#include "shell/LocalText.h"
#include "shell/MainFrame.h"
#include "shell/VorClientApp.h"
#include "shell/WebHost.h"

namespace {

constexpr const char* kTitle = "Vessa";

// Every field made here shares the length cap login::kFieldLimit; the server field is made
// separately with a longer cap.
QLineEdit* MakeEdit(QWidget* parent, int id) {
  auto* edit = NamedControl(new QLineEdit(parent), id);
  edit->setMaxLength(login::kFieldLimit);
  edit->setMinimumWidth(220);
  return edit;
}

}  // namespace

CLoginDlg::CLoginDlg(CVorClientApp& app, QWidget* parent) : QDialog(parent), app_(app) {
  setWindowTitle(QString::fromUtf8("Vessa - 用户登录"));
  setWindowIcon(ThemedIcon(icon::kProgram));

  user_ = MakeEdit(this, login::kUserEdit);
  password_ = MakeEdit(this, login::kPasswordEdit);
  password_->setEchoMode(QLineEdit::Password);
  host_ = MakeEdit(this, login::kHostEdit);
  // The host name stays read-only until OK finds it empty, so the user can type one only when none
  // was known.
  host_->setReadOnly(true);
  server_ = NamedControl(new QLineEdit(this), login::kServerEdit);
  server_->setMaxLength(1024);
  server_->setPlaceholderText(QString::fromUtf8("主机名:端口"));
  reason_ = NamedControl(new QLabel(this), login::kReasonLabel);
  reason_->setStyleSheet("color: #c0392b;");
  reason_->setWordWrap(true);
  // Hidden until a failed login supplies a reason.
  reason_->hide();
  remember_ = NamedControl(new QCheckBox(QString::fromUtf8("记住密码"), this), login::kRememberBox);
  autostart_ = NamedControl(new QCheckBox(QString::fromUtf8("开机启动"), this), login::kAutostartBox);
  register_ = NamedControl(new QPushButton(QString::fromUtf8("注册新用户"), this), login::kRegisterButton);
  proxy_ = NamedControl(new QPushButton(QString::fromUtf8("代理设置"), this), login::kProxyButton);
  ok_ = NamedControl(new QPushButton(QString::fromUtf8("确定"), this), login::kOkButton);
  cancel_ = NamedControl(new QPushButton(QString::fromUtf8("取消"), this), login::kCancelButton);
  // Default and auto-default make Enter in a field press OK.
  ok_->setDefault(true);
  ok_->setAutoDefault(true);

  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel(QString::fromUtf8("账    号"), this), 0, 0);
  fields->addWidget(user_, 0, 1);
  fields->addWidget(new QLabel(QString::fromUtf8("密    码"), this), 1, 0);
  fields->addWidget(password_, 1, 1);
  fields->addWidget(new QLabel(QString::fromUtf8("主机名称"), this), 2, 0);
  fields->addWidget(host_, 2, 1);
  fields->addWidget(new QLabel(QString::fromUtf8("服 务 器"), this), 3, 0);
  fields->addWidget(server_, 3, 1);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(remember_);
  boxes->addWidget(autostart_);
  boxes->addStretch();
  fields->addLayout(boxes, 4, 1);
  fields->addWidget(reason_, 5, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(register_);
  buttons->addWidget(proxy_);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  // With no worker the fields stay empty, and OK does nothing either.
  if (CWork* work = app_.Work()) {
    const LoginEntries entries = LoadLoginEntries(work->GetConfig());
    user_->setText(Ui(entries.user));
    password_->setText(Ui(entries.password));
    host_->setText(Ui(entries.hostName));
    server_->setText(Ui(entries.server));
    remember_->setChecked(entries.remember);
    autostart_->setChecked(entries.autostart);
  }
  // The handle is what WM_WORK_LOGIN carries, so the worker's answer reaches OnWorkerAnswer of
  // this dialog.
  handle_ = app_.Sink()->RegisterWindow(this, this);

  connect(ok_, &QPushButton::clicked, this, &CLoginDlg::OnOk);
  connect(cancel_, &QPushButton::clicked, this, &CLoginDlg::reject);
  // The proxy button opens the options through the same command the app dispatches for its other
  // buttons.
  connect(proxy_, &QPushButton::clicked, this, [this] { app_.OnCommand(cmd::kOptionsButton); });
  connect(register_, &QPushButton::clicked, this, [this] { app_.OpenWebPage(web::kRegisterPage); });
}

// Unregistering stops answers from reaching a dialog that no longer exists.
CLoginDlg::~CLoginDlg() { app_.Sink()->UnregisterWindow(handle_); }

LoginEntries CLoginDlg::TakeEntries() const {
  LoginEntries entries;
  entries.user = Local(user_->text());
  entries.password = Local(password_->text());
  entries.hostName = Local(host_->text());
  entries.server = Local(server_->text());
  entries.remember = remember_->isChecked();
  entries.autostart = autostart_->isChecked();
  return entries;
}

void CLoginDlg::OnOk() {
  CWork* work = app_.Work();
  if (!work) return;
  const LoginEntries entries = TakeEntries();
  // Incomplete entries stop here; an empty host name also unlocks its field, since that is the
  // only way the user can fill it.
  if (!IsComplete(entries)) {
    ShowBox(this, QMessageBox::Warning, kTitle, QString::fromUtf8("请输入完整数据"));
    if (entries.hostName.empty()) host_->setReadOnly(false);
    return;
  }
  // Checked with the same conversion CommitLogin applies, so only a text that yields a login URL
  // can be stored.
  if (AuthUrlOfServerField(entries.server).empty()) {
    ShowBox(this, QMessageBox::Warning, kTitle, QString::fromUtf8("服务器地址无效：请输入 主机名:端口 或 http:// 开头的地址"));
    server_->setFocus();
    return;
  }
  // Read after validation, so the change-of-user question compares against what client.db holds at
  // this moment.
  const StoredLogin stored = ReadStoredLogin(work->GetConfig());
  if (AsksUserChange(entries, stored) &&
      ShowBox(this, QMessageBox::Question, kTitle,
              QString::fromUtf8("更换用户？ 原用户数据将不再被自动同步到服务器..."),
              QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
    return;
  }
  // The program's path is what the autostart entry will start.
  CommitLogin(*work, entries, stored, QCoreApplication::applicationFilePath().toStdString());
  reason_->hide();
  // Everything is stored before the request so the worker reads the new login; the answer comes
  // back as WM_WORK_LOGIN_DONE to handle_.
  work->Request(WM_WORK_LOGIN, handle_);
  SetWaiting(true);
}

void CLoginDlg::SetWaiting(bool waiting) {
  // Cancel and the register button are not in this list, so the user can still cancel while the
  // dialog waits.
  for (QWidget* control :
       std::initializer_list<QWidget*>{ok_, user_, password_, server_, remember_, autostart_, proxy_}) {
    control->setEnabled(!waiting);
  }
}

void CLoginDlg::OnWorkerAnswer(unsigned message, uintptr_t wParam) {
  // Other messages sent to this handle are ignored.
  if (message != WM_WORK_LOGIN_DONE) return;
  if (wParam) {
    accept();
  } else {
    SetWaiting(false);
    // The worker has said why, in the status it sent last.
    reason_->setText(app_.Frame() ? app_.Frame()->LastStatus() : QString());
    reason_->setVisible(!reason_->text().isEmpty());
    password_->setFocus();
    // Selecting the whole password lets the user retype it at once.
    password_->selectAll();
  }
}

void CLoginDlg::reject() {
  // The flag tells the worker to stop a login that is still retrying; it is set whether or not a
  // login was started.
  if (CWork* work = app_.Work()) work->SetLoginCancel(1);
  QDialog::reject();
}
