/*
 * Builds the ignore-rules options page and makes the user folder's rules file when the user asks
 * to edit it. The constructor reads the worker's configuration once, to set the defaults switch
 * and to enable the edit button only when a user folder is known. A signal ties the switch to the
 * read-only pattern view. Take copies the switch into a CConfig on OK. OpenRulesFile goes through
 * EnsureRulesFile, which creates the file exclusively so that an existing one is never truncated,
 * and then hands the file to the desktop.
 */
#include "shell/IgnorePage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "platform/DesktopOpen.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "shell/DialogKit.h"
#include "shell/LocalText.h"
#include "shell/VorClientApp.h"
#include "store/IgnoreRules.h"

namespace {

// Like client.db and the logs: the rules may name what the user keeps private.
constexpr mode_t kRulesFileMode = 0600;

// The user folder of the current worker; "" before a user is known.
std::string UserFolderOf(const CVorClientApp& app) {
  // With no worker there is no configuration to ask, so the empty string stands for an unknown
  // folder; that disables the edit button and makes EnsureRulesFile give "".
  CWork* work = app.Work();
  return work ? work->GetConfig().UserFolder() : std::string();
}

QString DefaultPatternsText() {
  QString text;
  // Each pattern gets its own line and is followed by a newline, so the text ends with one; an
  // empty list gives an empty view.
  for (std::string_view pattern : CIgnoreRules::DefaultPatterns()) {
    text += QString::fromUtf8(pattern.data(), static_cast<qsizetype>(pattern.size()));
    text += '\n';
  }
  return text;
}

}  // namespace

std::string EnsureRulesFile(const std::string& userFolder) {
  // An empty folder would make the path start at the root, so it gives "" before anything is made;
  // the folder is made first so that the exclusive create below has a parent.
  if (userFolder.empty() || !platform::MakeDirs(userFolder)) return "";
  const std::string path = userFolder + "/" + std::string(CIgnoreRules::kFileName);
  platform::IFileSystem& files = platform::RealFileSystem();
  int fd = -1;
  // Exclusive creation means a file the user already has is never opened for writing here, so
  // their rules stay as they are.
  const int error = files.CreateExclusive(path, fd);
  // An existing entry is accepted only when it is a regular file; a directory of that name, or a
  // failed stat, gives "".
  if (error == EEXIST) {
    platform::FileStatus status;
    return files.Stat(path, status) == 0 && status.type == platform::EntryType::kFile ? path : "";
  }
  if (error != 0) return "";
  // A new file that cannot be made owner-only is removed again, so no rules file with wider
  // permissions is left behind.
  const bool ownerOnly = files.SetMode(fd, kRulesFileMode) == 0;
  files.Close(fd);
  if (ownerOnly) return path;
  files.RemoveFile(path);
  return "";
}

CIgnorePage::CIgnorePage(CVorClientApp& app, QWidget* parent) : QWidget(parent), app_(app) {
  auto* about = new QLabel(
      QString::fromUtf8("同步时不处理的文件写在用户文件夹的 .vessaignore 中，语法与 .gitignore 相同，每次同步时读取。"),
      this);
  about->setWordWrap(true);
  edit_ = NamedControl(new QPushButton(QString::fromUtf8("编辑忽略规则..."), this), ignore::kEditButton);
  // Decided once, from the worker present when the page is built.
  edit_->setEnabled(!UserFolderOf(app_).empty());
  defaults_ = NamedControl(new QCheckBox(QString::fromUtf8("使用默认列表（编辑器和办公软件的临时文件）"), this),
                           ignore::kDefaultsBox);
  patterns_ = NamedControl(new QPlainTextEdit(DefaultPatternsText(), this), ignore::kPatternsView);
  patterns_->setReadOnly(true);

  auto* group = new QGroupBox(QString::fromUtf8("默认列表"), this);
  auto* list = new QVBoxLayout(group);
  list->addWidget(defaults_);
  list->addWidget(patterns_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(edit_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(about);
  layout->addLayout(row);
  layout->addWidget(group, 1);

  CWork* work = app_.Work();
  // With no worker the switch starts on.
  defaults_->setChecked(!work || work->GetConfig().IgnoreDefaultsOn());
  patterns_->setEnabled(defaults_->isChecked());
  // Keeps the view's enabled state following the switch as the user toggles it, matching the state
  // set just above.
  connect(defaults_, &QCheckBox::toggled, patterns_, &QWidget::setEnabled);
  connect(edit_, &QPushButton::clicked, this, &CIgnorePage::OpenRulesFile);
}

bool CIgnorePage::Take(CConfig& config) const {
  const bool on = defaults_->isChecked();
  // Nothing is written when the switch already matches, so the caller can tell from the result
  // whether the configuration needs storing.
  if (on == config.IgnoreDefaultsOn()) return false;
  config.Set(CConfig::kIgnoreDefaults, on ? "1" : "0");
  return true;
}

void CIgnorePage::OpenRulesFile() {
  const std::string file = EnsureRulesFile(UserFolderOf(app_));
  // A file that cannot be made and a desktop that cannot open it end in the same warning; the
  // message names the bare file name when no path was made.
  if (!file.empty() && platform::OpenWithDesktop(file)) return;
  ShowBox(this, QMessageBox::Warning, "提示",
          QString::fromUtf8("无法打开忽略规则文件 %1").arg(Ui(file.empty() ? std::string(".vessaignore") : file)));
}
