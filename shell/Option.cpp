/*
 * Builds the options dialog: four tab pages over OK and Cancel, all reading and writing the
 * worker's configuration. The proxy and other-options pages fill their controls from the config
 * when built and write it back only through accept. accept validates the proxy form, applies the
 * other page (which can refuse a bad server address and keep the dialog open), then the proxy,
 * then the sync-folder and ignore pages. The notices and autostart boxes and the data-folder move
 * act at once, without OK. A move logs out, stops the worker and log, moves the folder and
 * restarts the app. Without a worker the pages show defaults.
 */
#include "shell/Option.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "foundation/Logger.h"
#include "foundation/Util.h"
#include "platform/Autostart.h"
#include "shell/DataMove.h"
#include "shell/DialogKit.h"
#include "shell/Icons.h"
#include "shell/IgnorePage.h"
#include "shell/LocalText.h"
#include "shell/LoginFlow.h"
#include "shell/SyncFoldersPage.h"
#include "shell/VorClientApp.h"

namespace {

constexpr const char* kHintTitle = "提示";

// A number of the settings from 0, which reads `zeroText`.
QSpinBox* SettingBox(QWidget* parent, int most, const char* suffix, const char* zeroText) {
  // The special value text replaces the number at the minimum, 0: a limit box shows "不限" for 0 and
  // "500 KB/s" for 500.
  auto* box = new QSpinBox(parent);
  box->setRange(0, most);
  box->setSuffix(QString::fromUtf8(suffix));
  box->setSpecialValueText(QString::fromUtf8(zeroText));
  return box;
}

// A transfer limit in kB/s; 0 reads "不限".
QSpinBox* LimitBox(QWidget* parent) { return SettingBox(parent, 1000000, " KB/s", "不限"); }

QString AskForFolder(QWidget* parent) {
  return QFileDialog::getExistingDirectory(parent, QString::fromUtf8("请选择目录"));
}

// One picker for all pages, held in a function-local static, so SetFolderPicker can replace the
// directory dialog that the move uses.
COtherOptions::FolderPicker& Picker() {
  static COtherOptions::FolderPicker picker = AskForFolder;
  return picker;
}

// The move's own boxes: OK and Cancel with the question icon; the answer
// counts only where the caller looks at it.
QMessageBox::StandardButton MoveBox(QWidget* parent, const QString& text) {
  return ShowBox(parent, QMessageBox::Question, kHintTitle, text, QMessageBox::Ok | QMessageBox::Cancel);
}

QLineEdit* MakeEdit(QWidget* parent, int id, int limit) {
  // The id lets FindControl find the field again, as Validate does with the id of the field a
  // problem names.
  auto* edit = NamedControl(new QLineEdit(parent), id);
  edit->setMaxLength(limit);
  return edit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Proxy page

COptionProxy::COptionProxy(CVorClientApp& app, QWidget* parent) : QWidget(parent), app_(app) {
  use_ = NamedControl(new QCheckBox(QString::fromUtf8("使用代理服务器"), this), proxy::kUseBox);
  type_ = NamedControl(new QComboBox(this), proxy::kTypeList);
  for (const char* type : proxy::kTypesUtf8) type_->addItem(QString::fromUtf8(type));
  host_ = MakeEdit(this, proxy::kHostEdit, proxy::kAddressLimit);
  port_ = MakeEdit(this, proxy::kPortEdit, proxy::kPortLimit);
  user_ = MakeEdit(this, proxy::kUserEdit, proxy::kUserLimit);
  password_ = MakeEdit(this, proxy::kPasswordEdit, proxy::kUserLimit);
  password_->setEchoMode(QLineEdit::Password);

  auto* group = new QGroupBox(this);
  auto* form = new QFormLayout(group);
  form->addRow(QString::fromUtf8("类型"), type_);
  form->addRow(QString::fromUtf8("地址"), host_);
  form->addRow(QString::fromUtf8("端口"), port_);
  form->addRow(QString::fromUtf8("用户"), user_);
  form->addRow(QString::fromUtf8("密码"), password_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(use_);
  layout->addWidget(group);
  layout->addStretch();

  // With no worker the form starts empty, and Fill still applies the enable rules to it.
  if (CWork* work = app_.Work()) Fill(LoadProxyForm(work->GetConfig()));
  else Fill(ProxyForm{});

  connect(use_, &QCheckBox::clicked, this, &COptionProxy::OnUseClicked);
  connect(type_, &QComboBox::activated, this, &COptionProxy::OnTypeChanged);
}

ProxyForm COptionProxy::Take() const {
  ProxyForm form;
  form.use = use_->isChecked();
  form.type = Local(type_->currentText());
  form.host = Local(host_->text());
  form.port = Local(port_->text());
  form.user = Local(user_->text());
  form.password = Local(password_->text());
  return form;
}

void COptionProxy::Fill(const ProxyForm& form) {
  use_->setChecked(form.use);
  const int index = type_->findText(Ui(form.type));
  type_->setCurrentIndex(index);  // an unknown type selects nothing
  host_->setText(Ui(form.host));
  port_->setText(Ui(form.port));
  user_->setText(Ui(form.user));
  password_->setText(Ui(form.password));
  // Enabling is decided only here, from the form's content, so every change of the box or the type
  // goes through Take and Fill to apply the rules again.
  const ProxyEnable enable = ProxyEnableRule(form);
  type_->setEnabled(enable.type);
  for (QLineEdit* field : {host_, port_, user_, password_}) field->setEnabled(enable.fields);
}

// The round trip through Take changes no text; it reapplies the enable rules for the new state of
// the box.
void COptionProxy::OnUseClicked() { Fill(Take()); }

void COptionProxy::OnTypeChanged() {
  ProxyForm form = Take();
  // ProxyTypeChanged may adjust the form for the new type before it is shown and the rules are
  // applied.
  ProxyTypeChanged(form);
  Fill(form);
}

bool COptionProxy::Validate() {
  const ProxyProblem problem = ValidateProxy(Take());
  // A field id of 0 means no problem; otherwise the named field takes the focus before the error
  // box shows.
  if (problem.field == 0) return true;
  if (auto* field = FindControl<QWidget>(this, problem.field)) field->setFocus();
  ShowBox(this, QMessageBox::Critical, "Vessa", QString::fromUtf8(problem.messageUtf8.c_str()));
  return false;
}

bool COptionProxy::Apply() {
  CWork* work = app_.Work();
  // Without a worker nothing is written and the result is false.
  return work && ApplyProxy(work->GetConfig(), Take());
}

// ---------------------------------------------------------------------------
// Other options page

COtherOptions::COtherOptions(CVorClientApp& app, QWidget* parent) : QWidget(parent), app_(app) {
  notices_ = NamedControl(new QCheckBox(QString::fromUtf8("显示通知"), this), other::kNoticesBox);
  autostart_ = NamedControl(new QCheckBox(QString::fromUtf8("开机启动"), this), other::kAutostartBox);
  server_ = NamedControl(new QLineEdit(this), other::kServerEdit);
  server_->setPlaceholderText(QString::fromUtf8("主机名:端口"));
  uploadLimit_ = NamedControl(LimitBox(this), other::kUploadLimitBox);
  downloadLimit_ = NamedControl(LimitBox(this), other::kDownloadLimitBox);
  meteredPause_ =
      NamedControl(new QCheckBox(QString::fromUtf8("按流量计费的网络上暂停同步"), this), other::kMeteredBox);
  meteredLimit_ =
      NamedControl(SettingBox(this, 10000000, " KB", "不传输任何文件"), other::kMeteredLimitBox);
  folder_ = NamedControl(new QLineEdit(this), other::kFolderEdit);
  folder_->setReadOnly(true);
  folder_->setMinimumWidth(260);
  move_ = NamedControl(new QPushButton(QString::fromUtf8("移动..."), this), other::kMoveButton);

  auto* service = new QGroupBox(QString::fromUtf8("服务器与传输"), this);
  auto* form = new QFormLayout(service);
  form->addRow(QString::fromUtf8("服务器"), server_);
  form->addRow(QString::fromUtf8("上传限速"), uploadLimit_);
  form->addRow(QString::fromUtf8("下载限速"), downloadLimit_);
  form->addRow(meteredPause_);
  form->addRow(QString::fromUtf8("计费网络仍传输小于"), meteredLimit_);
  auto* group = new QGroupBox(QString::fromUtf8("移动您的数据到以下目录"), this);
  auto* row = new QHBoxLayout(group);
  row->addWidget(folder_, 1);
  row->addWidget(move_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(notices_);
  layout->addWidget(autostart_);
  layout->addWidget(service);
  layout->addWidget(group);
  layout->addStretch();
  Fill();

  connect(notices_, &QCheckBox::clicked, this, &COtherOptions::OnNoticesClicked);
  connect(autostart_, &QCheckBox::clicked, this, &COtherOptions::OnAutostartClicked);
  // The metered limit can be edited only while the pause box is checked. Fill runs before this
  // connection exists, so it sets that state itself.
  connect(meteredPause_, &QCheckBox::toggled, meteredLimit_, &QSpinBox::setEnabled);
  connect(move_, &QPushButton::clicked, this, &COtherOptions::OnBnClickedButton1);
}

// An empty picker puts the directory dialog back.
void COtherOptions::SetFolderPicker(FolderPicker picker) { Picker() = picker ? std::move(picker) : AskForFolder; }

void COtherOptions::Fill() {
  CWork* work = app_.Work();
  folder_->setText(work ? Ui(work->GetConfig().Get(CConfig::kRootPath)) : QString());
  // Without a worker the box shows checked; otherwise any nonzero stored value means checked.
  notices_->setChecked(work ? work->GetConfig().GetShowNotices() != 0 : true);
  autostart_->setChecked(platform::AutostartEnabled());
  server_->setText(work ? Ui(ServerFieldText(work->GetConfig().Get(CConfig::kAuthServer))) : QString());
  // The box shows whole kilobytes: the config value divided by 1024, so 2097152 shows as 2048
  // KB/s.
  uploadLimit_->setValue(work ? static_cast<int>(work->GetConfig().RateLimit(CConfig::kUploadLimit) / 1024) : 0);
  downloadLimit_->setValue(work ? static_cast<int>(work->GetConfig().RateLimit(CConfig::kDownloadLimit) / 1024) : 0);
  meteredPause_->setChecked(work ? work->GetConfig().PausesOnMetered() : true);
  meteredLimit_->setValue(work ? static_cast<int>(work->GetConfig().MeteredLimit() / 1024) : 0);
  meteredLimit_->setEnabled(meteredPause_->isChecked());
}

bool COtherOptions::Apply() {
  CWork* work = app_.Work();
  if (!work) return true;
  CConfig& config = work->GetConfig();
  const std::string server = Local(server_->text());
  // The field counts as changed only when its text differs from the text derived from the stored
  // URL, so an untouched field is never rewritten.
  if (server != ServerFieldText(config.Get(CConfig::kAuthServer))) {
    const std::string url = AuthUrlOfServerField(server);
    // An empty URL means the text could not be read as an address. Returning false makes accept
    // show this tab and keeps the dialog open before anything else is written.
    if (url.empty()) {
      ShowBox(this, QMessageBox::Warning, kHintTitle, QString::fromUtf8("服务器地址无效：请输入 主机名:端口 或 http:// 开头的地址"));
      server_->setFocus();
      return false;
    }
    config.Set(CConfig::kAuthServer, url);  // used from the next login on
    config.Store();
  }
  config.Set(CConfig::kUploadLimit, std::to_string(uploadLimit_->value()));
  config.Set(CConfig::kDownloadLimit, std::to_string(downloadLimit_->value()));
  // Computed before the Set calls overwrite the old values. The box is in KB and the getter is
  // compared at 1024 times that: 500 in the box matches 512000.
  const bool meteredRuleChanged = config.PausesOnMetered() != meteredPause_->isChecked() ||
                                  config.MeteredLimit() != int64_t{meteredLimit_->value()} * 1024;
  config.Set(CConfig::kPauseOnMetered, meteredPause_->isChecked() ? "1" : "0");
  config.Set(CConfig::kMeteredLimit, std::to_string(meteredLimit_->value()));
  config.StoreTransfer();  // the next transfers keep to them
  // A new sync pass runs only when the metered rule really changed and a user is logged in.
  if (meteredRuleChanged && work->IsLoggedIn()) app_.Synchronise();  // files held may go now, or wait
  return true;
}

void COtherOptions::OnNoticesClicked() {
  // Written at once on the click, so Cancel does not undo it; without a worker the click is lost.
  if (CWork* work = app_.Work()) work->GetConfig().SetShowNotices(notices_->isChecked() ? 1 : 0);
}

void COtherOptions::OnAutostartClicked() {
  if (autostart_->isChecked()) {
    platform::EnableAutostart(QCoreApplication::applicationFilePath().toStdString());
  } else {
    platform::DisableAutostart();
  }
  // The box is read back from the autostart entry, so a failed enable or disable shows as the
  // state that really holds.
  autostart_->setChecked(platform::AutostartEnabled());  // what the entry now says
}

void COtherOptions::OnBnClickedButton1() {
  CWork* work = app_.Work();
  // Moving is refused without a worker or while sync is not enabled; the box's answer is ignored.
  if (!work || !work->IsSyncEnabled()) {
    MoveBox(this, QString::fromUtf8("请在同步完成后移动数据 "));
    return;
  }
  const QString chosen = Picker()(this);
  // An empty result means the folder dialog was cancelled.
  if (chosen.isEmpty()) return;
  const std::string oldFolder = work->GetConfig().Get(CConfig::kRootPath);
  const std::string newFolder = NewDataFolder(Local(chosen));
  // Any refusal other than kNone stops the move before the user is asked, with a message that
  // names the target folder.
  const MoveRefusal refusal = CheckDataMove(oldFolder, newFolder);
  if (refusal != MoveRefusal::kNone) {
    ShowBox(this, QMessageBox::Warning, kHintTitle,
            QString::fromStdString(RefusalMessage(refusal, Ui(newFolder).toStdString())));
    return;
  }
  const QString question = QString::fromUtf8("是否把vessa数据从%1移动到%2").arg(Ui(oldFolder), Ui(newFolder));
  if (MoveBox(this, question) != QMessageBox::Ok) return;
  setEnabled(false);  // no second move while this one waits
  MoveTo(oldFolder, newFolder);
  setEnabled(true);
  // Fill reads the config again, so the page shows the folder and settings as they stand after the
  // move or after its failure.
  Fill();
}

void COtherOptions::MoveTo(const std::string& oldFolder, const std::string& newFolder) {
  // If logout does not finish within the wait, nothing is stopped or moved.
  if (!app_.LogoutAndWait(other::kLogoutWaitMs)) {
    ShowBox(this, QMessageBox::Warning, kHintTitle, QString::fromUtf8("注销超时，数据未移动，请稍后再试"));
    return;
  }
  // Nothing may hold a file of the folder while it moves: the log lies in
  // it, and the worker keeps the database.
  app_.StopWorkerAndLog();
  // Filled by MoveDataFolder and used only in the log line.
  int error = 0;
  const MoveResult result = MoveDataFolder(oldFolder, newFolder, error);
  if (result == MoveResult::kFailed) {
    MoveBox(this, QString::fromUtf8("移动数据失败！数据仍在原目录"));
    app_.InitApp();  // back in the old place, with a log again
    // The log line comes after InitApp because StopWorkerAndLog closed the log.
    LogF(CLogger::kError, "COtherOptions::OnBnClickedButton1", "Fail to mv \"%s\" to \"%s\" eroor code :%d ",
         oldFolder.c_str(), newFolder.c_str(), error);
    return;
  }
  folder_->setText(Ui(newFolder));
  // The new root is recorded before InitApp restarts the app.
  CUtil::WriteRootPath(newFolder);
  // A result that is neither kFailed nor kMoved means the data reached the new folder but the old
  // one could not be removed, so the user is asked to delete it.
  MoveBox(this, result == MoveResult::kMoved
                    ? QString::fromUtf8("移动数据成功！")
                    : QString::fromUtf8("移动数据成功！旧目录数据正在被其他程序使用\n请手动删除."));
  app_.InitApp();
}

// ---------------------------------------------------------------------------
// The dialog

COption::COption(CVorClientApp& app, QWidget* parent) : QDialog(parent), app_(app) {
  setWindowTitle(QString::fromUtf8("选项"));
  setWindowIcon(ThemedIcon(icon::kProgram));
  sheet_ = new QTabWidget(this);
  proxy_ = new COptionProxy(app, sheet_);
  other_ = new COtherOptions(app, sheet_);
  folders_ = new CSyncFoldersPage(app, sheet_);
  ignore_ = new CIgnorePage(app, sheet_);
  sheet_->addTab(proxy_, QString::fromUtf8("代理设置"));
  sheet_->addTab(other_, QString::fromUtf8("其他选项"));
  sheet_->addTab(folders_, QString::fromUtf8("同步文件夹"));
  sheet_->addTab(ignore_, QString::fromUtf8("忽略规则"));

  auto* ok = NamedControl(new QPushButton(QString::fromUtf8("确定"), this), 1);
  auto* cancel = NamedControl(new QPushButton(QString::fromUtf8("取消"), this), 2);
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->addWidget(sheet_);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &COption::accept);
  connect(cancel, &QPushButton::clicked, this, &COption::reject);
}

void COption::accept() {
  // The proxy tab is brought forward first, so the field that Validate focuses is visible when its
  // error box appears.
  if (ValidateProxy(proxy_->Take()).field != 0) sheet_->setCurrentWidget(proxy_);  // the field to correct shows
  if (!proxy_->Validate()) return;
  // The other page is applied before the proxy, so a refused server address leaves the proxy
  // settings unwritten too.
  if (!other_->Apply()) {
    sheet_->setCurrentWidget(other_);
    return;
  }
  proxy_->Apply();
  ApplyScope();
  QDialog::accept();
}

void COption::ApplyScope() {
  CWork* work = app_.Work();
  if (!work) return;
  CConfig& config = work->GetConfig();
  // Both pages always take their part, as neither call is skipped. The config is stored and a sync
  // started only when at least one reports a change.
  const bool folders = folders_->Take(config);
  const bool ignore = ignore_->Take(config);
  if (!folders && !ignore) return;
  config.StoreScope();
  app_.Synchronise();  // the engine reads the new scope at its next pass
}
