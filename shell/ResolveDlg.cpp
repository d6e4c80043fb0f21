/*
 * Gathers the two sides of a conflict from disk and shows them in the dialog. DescribeConflict
 * derives the original's path from the conflict copy's path, and VersionAt reads each file's facts
 * into a ConflictVersion. VersionFacts turns those facts into the text of the labels. Each keep
 * button hands its choice to the caller's callback and then closes the dialog.
 */
#include "shell/ResolveDlg.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <tuple>

#include "foundation/Util.h"
#include "shell/DialogKit.h"
#include "shell/Icons.h"
#include "shell/LocalText.h"

namespace {

ConflictVersion VersionAt(const std::string& path, const std::string& computer) {
  ConflictVersion version;
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path becomes the name.
  version.name = path.substr(path.rfind('/') + 1);
  version.computer = computer;
  const QFileInfo file(Ui(path));
  // Only a regular file counts as present; a folder or nothing at that path leaves size and time
  // at their defaults.
  version.present = file.isFile();
  if (version.present) {
    version.size = file.size();
    version.modified = Local(file.lastModified().toString("yyyy-MM-dd hh:mm:ss"));
  }
  return version;
}

}  // namespace

ConflictSides DescribeConflict(const std::string& copyPath, const std::string& computer) {
  const std::string name = copyPath.substr(copyPath.rfind('/') + 1);
  // A conflict copy's path minus its last kConflictSuffixSize characters is the original's path;
  // any other path is taken as the original itself.
  const std::string original =
      CUtil::IsConflictName(name) ? copyPath.substr(0, copyPath.size() - CUtil::kConflictSuffixSize) : copyPath;
  // The file at the original name is labelled as the server's version.
  return {VersionAt(copyPath, computer), VersionAt(original, LocalFromUtf8("服务器"))};
}

QString VersionFacts(const ConflictVersion& version) {
  QStringList lines{QString::fromUtf8("名称: ") + Ui(version.name)};
  if (version.present) {
    lines << QString::fromUtf8("大小: %1 字节").arg(version.size)
          << QString::fromUtf8("修改时间: ") + Ui(version.modified);
  } else {
    lines << QString::fromUtf8("（文件不存在）");
  }
  lines << QString::fromUtf8("计算机: ") + Ui(version.computer);
  return lines.join('\n');
}

CResolveDlg::CResolveDlg(const ConflictSides& sides, std::function<void(ConflictChoice)> choose,
                         std::function<void()> openFolder, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("解决冲突"));
  setWindowIcon(ThemedIcon(icon::kProgram));

  auto* intro = new QLabel(QString::fromUtf8("此文件在本机和服务器上都有改动。请选择要保留的版本："), this);
  auto* versions = new QHBoxLayout;
  // Both boxes are built by one loop: title, the version to show and the id the facts label is
  // found by.
  for (const auto& [title, version, id] : {std::make_tuple("我的版本（本机）", &sides.mine, resolve::kMineFacts),
                                           std::make_tuple("服务器的版本", &sides.theirs, resolve::kTheirsFacts)}) {
    auto* box = new QGroupBox(QString::fromUtf8(title), this);
    auto* facts = NamedControl(new QLabel(VersionFacts(*version), box), id);
    facts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    (new QVBoxLayout(box))->addWidget(facts);
    versions->addWidget(box, 1);
  }

  auto* buttons = new QHBoxLayout;
  auto* folder = NamedControl(new QPushButton(QString::fromUtf8("打开文件夹"), this), resolve::kOpenFolder);
  connect(folder, &QPushButton::clicked, this, [openFolder] {
    // With no callback, the button does nothing, and the dialog stays open either way.
    if (openFolder) openFolder();
  });
  buttons->addWidget(folder);
  buttons->addStretch();
  for (const auto& [text, choice, id] :
       {std::make_tuple("保留我的版本", ConflictChoice::kMine, resolve::kKeepMine),
        std::make_tuple("保留服务器的版本", ConflictChoice::kTheirs, resolve::kKeepTheirs),
        std::make_tuple("两者都保留", ConflictChoice::kBoth, resolve::kKeepBoth)}) {
    auto* button = NamedControl(new QPushButton(QString::fromUtf8(text), this), id);
    button->setDefault(choice == ConflictChoice::kBoth);  // Enter loses nothing
    // The binding is copied into an init-capture, since structured bindings cannot be captured
    // directly before C++20.
    connect(button, &QPushButton::clicked, this, [this, choose, choice = choice] {
      if (choose) choose(choice);
      // The choice is passed on before the dialog closes.
      accept();
    });
    buttons->addWidget(button);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(versions);
  layout->addSpacing(8);
  layout->addLayout(buttons);
}
