/*
 * Lets the user pick folders to leave out of synchronisation through a tree of check boxes that
 * fills lazily. CLeftOutChoice rebuilds its CSyncScope on every change and derives each folder's
 * checked, partly checked or unchecked state from it. A folder's children (journal names plus
 * stored or chosen left-out paths) are read only when it is first expanded. Each check change
 * updates the choice, then re-reads every loaded item's state with signals blocked, so the page's
 * own updates never reach OnChanged.
 */
#include "shell/SyncFoldersPage.h"

#include <QByteArray>
#include <QLabel>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "shell/DialogKit.h"
#include "shell/LocalText.h"
#include "shell/VorClientApp.h"
#include "store/FileJournal.h"

namespace {

constexpr int kPathRole = Qt::UserRole;        // the folder's root-relative path, local code page
constexpr int kLoadedRole = Qt::UserRole + 1;  // its children are in the tree

std::string PathOf(const QTreeWidgetItem* item) { return item->data(0, kPathRole).toByteArray().toStdString(); }

// The "/" keeps siblings apart: "/ab" is not below "/a", but "/a/b" is.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// Names in the journal's key order, so that added names fall in place.
bool KeyOrder(const std::string& a, const std::string& b) {
  const std::string keyA = CFileJournal::ToKey(a);
  const std::string keyB = CFileJournal::ToKey(b);
  // Equal keys fall back to the names themselves, so distinct names never compare equal.
  return keyA != keyB ? keyA < keyB : a < b;
}

Qt::CheckState CheckStateOf(CLeftOutChoice::State state) {
  switch (state) {
    case CLeftOutChoice::State::kOut:
      return Qt::Unchecked;
    case CLeftOutChoice::State::kPartly:
      return Qt::PartiallyChecked;
    case CLeftOutChoice::State::kIn:
      break;
  }
  return Qt::Checked;
}

}  // namespace

// ---------------------------------------------------------------------------
// The choice

CLeftOutChoice::CLeftOutChoice(std::vector<std::string> leftOut) { Reset(std::move(leftOut)); }

void CLeftOutChoice::Reset(std::vector<std::string> leftOut) {
  // Every change rebuilds the scope with empty ignore rules, so Folders() always reads back the
  // scope's form of the list.
  scope_ = CSyncScope(CIgnoreRules(), std::move(leftOut));
}

CLeftOutChoice::State CLeftOutChoice::StateOf(const std::string& folder) const {
  if (scope_.IsLeftOut(folder)) return State::kOut;
  const std::string inside = folder + "/";
  const auto& list = Folders();
  // lower_bound on the sorted list finds the first path not before "folder/". With {"/a/b"}, "/a"
  // seeks "/a/", lands on "/a/b" and is kPartly. The root "" seeks "/", so any entry makes it
  // partly.
  const auto next = std::lower_bound(list.begin(), list.end(), inside);
  return next != list.end() && next->starts_with(inside) ? State::kPartly : State::kIn;
}

void CLeftOutChoice::LeaveOut(const std::string& folder) {
  std::vector<std::string> list = Folders();
  list.push_back(folder);  // the scope's form drops what lies below it
  Reset(std::move(list));
}

void CLeftOutChoice::TakeIn(const std::string& folder, const Lister& children) {
  std::vector<std::string> kept;
  std::string outer;  // the left-out folder `folder` lies below, if any
  for (const std::string& path : Folders()) {
    // Entries at or below folder are dropped. An entry above it is the outer folder, which is
    // replaced step by step below.
    if (IsAtOrBelow(path, folder)) continue;
    if (IsAtOrBelow(folder, path)) {
      outer = path;
    } else {
      kept.push_back(path);
    }
  }
  // From that folder down to `folder`, each step's other folders stay out.
  for (std::string at = outer; !at.empty() && at != folder;) {
    // This takes folder up to the next "/" after at. With "/a" left out and folder "/a/b/c", at
    // "/a" gives "/a/b" and keeps siblings like "/a/x". At "/a/b" no "/" follows, so it gives
    // "/a/b/c" and keeps "/a/b/y".
    const std::string next = folder.substr(0, folder.find('/', at.size() + 1));
    for (const std::string& name : children(at)) {
      if (at + "/" + name != next) kept.push_back(at + "/" + name);
    }
    at = next;
  }
  Reset(std::move(kept));
}

// ---------------------------------------------------------------------------
// The page

CSyncFoldersPage::CSyncFoldersPage(CVorClientApp& app, QWidget* parent) : QWidget(parent), choice_({}) {
  // Without a work, stored_ stays empty and the journal unopened, which selects the second hint
  // text.
  if (CWork* work = app.Work()) {
    const CConfig& config = work->GetConfig();
    // Passing the stored text through CLeftOutChoice puts stored_ in the same form as Folders().
    stored_ = CLeftOutChoice(ParseLeftOutFolders(config.Get(CConfig::kLeftOutFolders))).Folders();
    choice_ = CLeftOutChoice(stored_);
    journal_.Open(config.Get(CConfig::kRootPath) + "/.db/client.db", config.Get(CConfig::kServerRoot));
  }
  tree_ = NamedControl(new QTreeWidget(this), folders::kTree);
  tree_->setHeaderHidden(true);
  hint_ = NamedControl(new QLabel(this), folders::kHint);
  hint_->setWordWrap(true);
  hint_->setText(journal_.IsOpen() ? QString::fromUtf8("取消勾选的文件夹不会同步到这台电脑。")
                                   : QString::fromUtf8("登录并完成一次同步后，这里会列出您的文件夹。"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(hint_);
  layout->addWidget(tree_, 1);
  Load(tree_->invisibleRootItem());

  connect(tree_, &QTreeWidget::itemExpanded, this, &CSyncFoldersPage::OnExpanded);
  connect(tree_, &QTreeWidget::itemChanged, this, &CSyncFoldersPage::OnChanged);
}

bool CSyncFoldersPage::Take(CConfig& config) const {
  const CLeftOutChoice held(ParseLeftOutFolders(config.Get(CConfig::kLeftOutFolders)));
  // Both sides are in the scope's form, so an equal list written differently counts as unchanged
  // and config is not touched.
  if (held.Folders() == LeftOut()) return false;
  config.Set(CConfig::kLeftOutFolders, LeftOutFoldersText(LeftOut()));
  return true;
}

std::vector<std::string> CSyncFoldersPage::Children(const std::string& folder) const {
  std::vector<std::string> names = journal_.Children(folder);
  const std::string inside = folder + "/";
  for (const std::vector<std::string>* list : {&stored_, &LeftOut()}) {
    for (const std::string& path : *list) {
      if (!path.starts_with(inside)) continue;
      // This takes the first name under folder: for "/a" and "/a/b/c" it is "b". For "/a/b", find
      // gives npos and substr takes the rest.
      std::string name = path.substr(inside.size(), path.find('/', inside.size()) - inside.size());
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end(), KeyOrder);
  return names;
}

void CSyncFoldersPage::Load(QTreeWidgetItem* parent) {
  const QSignalBlocker quiet(tree_);  // loading is no choice of the user's
  const bool root = parent == tree_->invisibleRootItem();
  const std::string folder = root ? std::string() : PathOf(parent);
  // The folder is marked loaded so OnExpanded reads it only once. The constructor loads the root's
  // children.
  if (!root) parent->setData(0, kLoadedRole, true);
  const QIcon icon = style()->standardIcon(QStyle::SP_DirIcon);
  for (const std::string& name : Children(folder)) {
    auto* item = new QTreeWidgetItem(parent, {Ui(name)});
    item->setIcon(0, icon);
    item->setData(0, kPathRole, QByteArray::fromStdString(folder + "/" + name));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);  // its children are read when it opens
  }
  if (!root && parent->childCount() == 0) {
    parent->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  }
  // New items get their check boxes here, from the choice.
  Refresh(parent);
}

void CSyncFoldersPage::OnExpanded(QTreeWidgetItem* item) {
  if (!item->data(0, kLoadedRole).toBool()) Load(item);
}

void CSyncFoldersPage::OnChanged(QTreeWidgetItem* item, int column) {
  if (column != 0) return;
  const std::string folder = PathOf(item);
  // A click turns a partly checked folder into a checked one.
  if (item->checkState(0) == Qt::Unchecked) {
    choice_.LeaveOut(folder);
  } else {
    choice_.TakeIn(folder, [this](const std::string& at) { return Children(at); });
  }
  // The whole tree is refreshed because one change alters ancestors' partly state and loaded
  // descendants.
  Refresh(tree_->invisibleRootItem());
}

void CSyncFoldersPage::Refresh(QTreeWidgetItem* parent) {
  const QSignalBlocker quiet(tree_);
  for (int i = 0; i < parent->childCount(); ++i) {
    QTreeWidgetItem* item = parent->child(i);
    item->setCheckState(0, CheckStateOf(choice_.StateOf(PathOf(item))));
    if (item->data(0, kLoadedRole).toBool()) Refresh(item);
  }
}
