#pragma once
// "解决冲突": the two versions of a file changed on both sides, side by side
// (name, size, modification time, computer), and the user's choice:
// "保留我的版本" (the conflict copy's content takes the original name),
// "保留服务器的版本" (the copy goes) or "两者都保留". "打开文件夹" opens the
// folder holding them and leaves the dialog open.
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/ConflictChoice.h"

namespace resolve {
constexpr int kMineFacts = 1101;
constexpr int kTheirsFacts = 1102;
constexpr int kKeepMine = 1103;
constexpr int kKeepTheirs = 1104;
constexpr int kKeepBoth = 1105;
constexpr int kOpenFolder = 1106;
}  // namespace resolve

// One version as the dialog shows it; texts in the local code page.
struct ConflictVersion {
  std::string name;      // the file name
  bool present = false;  // false: nothing is at that name (size and time then unknown)
  int64_t size = 0;
  std::string modified;  // "2026-12-13 08:00:00", local time
  std::string computer;
};

// The conflict copy (this computer's version, from `computer`) and the file
// at the original name (the service's: the listing names no computer that
// made it, so it is said to come from the server), as found on disk.
struct ConflictSides {
  ConflictVersion mine;
  ConflictVersion theirs;
};
ConflictSides DescribeConflict(const std::string& copyPath, const std::string& computer);

// The lines of one version's facts, "\n" between them.
QString VersionFacts(const ConflictVersion& version);

class CResolveDlg : public QDialog {
  Q_OBJECT
 public:
  // `choose` gets the button's choice (the dialog then closes);
  // `openFolder` runs for "打开文件夹".
  CResolveDlg(const ConflictSides& sides, std::function<void(ConflictChoice)> choose,
              std::function<void()> openFolder, QWidget* parent = nullptr);
};
