#pragma once
// The options page "同步文件夹" (selective sync): the account's folders as a
// tree of check boxes, each folder's children read from the journal when it
// is first opened. An unchecked folder is left out of the synchronisation;
// a folder with something left out below it shows partly checked. OK puts
// the list into the settings (kLeftOutFolders); the engine acts on it, and
// asks about local copies, at its next pass.
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "store/JournalFolders.h"
#include "store/SyncScope.h"

class CConfig;
class CVorClientApp;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace folders {
constexpr int kTree = 1030;
constexpr int kHint = 1031;
}  // namespace folders

// The left-out list under the user's choices, always in the scope's minimal
// form (sorted, nothing below another entry). Folders are root-relative
// ("/a/b"); "" is the root.
class CLeftOutChoice {
 public:
  enum class State { kIn, kPartly, kOut };
  // The names of the folders inside a folder.
  using Lister = std::function<std::vector<std::string>(const std::string& folder)>;

  explicit CLeftOutChoice(std::vector<std::string> leftOut);

  // kOut at or below a left-out folder, kPartly with one below, else kIn.
  State StateOf(const std::string& folder) const;
  // Leaves out `folder` alone: whatever was left out below it goes.
  void LeaveOut(const std::string& folder);
  // Takes `folder` and everything below it in. Below a left-out folder, that
  // folder comes back in and the siblings on the way down stay out.
  void TakeIn(const std::string& folder, const Lister& children);
  const std::vector<std::string>& Folders() const { return scope_.LeftOutFolders(); }

 private:
  void Reset(std::vector<std::string> leftOut);

  CSyncScope scope_;
};

class CSyncFoldersPage : public QWidget {
  Q_OBJECT
 public:
  CSyncFoldersPage(CVorClientApp& app, QWidget* parent = nullptr);

  // OK: puts the list into `config` (the caller stores it); true when it
  // differs from what `config` held.
  bool Take(CConfig& config) const;
  const std::vector<std::string>& LeftOut() const { return choice_.Folders(); }

 private:
  // The folders shown inside `folder`: the journal's, and the left-out ones
  // (a left-out folder the journal no longer lists can be taken back in).
  std::vector<std::string> Children(const std::string& folder) const;
  void Load(QTreeWidgetItem* parent);
  void OnExpanded(QTreeWidgetItem* item);
  void OnChanged(QTreeWidgetItem* item, int column);
  // Shows each loaded folder's state as the choice has it (no itemChanged).
  void Refresh(QTreeWidgetItem* parent);

  CJournalFolders journal_;
  std::vector<std::string> stored_;  // the list as the dialog opened
  CLeftOutChoice choice_;
  QTreeWidget* tree_ = nullptr;
  QLabel* hint_ = nullptr;
};
