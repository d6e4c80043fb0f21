#pragma once
// The options page "忽略规则": the user folder's rules file (.vessaignore,
// gitignore's syntax, read by the engine at each pass), opened in the user's
// editor, and the switch of the default list of editor and office
// temporaries, shown read-only. The switch is saved on OK (kIgnoreDefaults).
#include <QWidget>
#include <string>

class CConfig;
class CVorClientApp;
class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace ignore {
constexpr int kDefaultsBox = 1040;
constexpr int kPatternsView = 1041;
constexpr int kEditButton = 1042;
}  // namespace ignore

// The rules file of `userFolder`, made (with the folder) empty and
// owner-only when missing; an existing one is left as it is. "" when it
// cannot be made.
std::string EnsureRulesFile(const std::string& userFolder);

class CIgnorePage : public QWidget {
  Q_OBJECT
 public:
  CIgnorePage(CVorClientApp& app, QWidget* parent = nullptr);

  // OK: puts the switch into `config` (the caller stores it); true when it
  // differs from what `config` held.
  bool Take(CConfig& config) const;
  // The button: the rules file in the desktop's editor for it.
  void OpenRulesFile();

 private:
  CVorClientApp& app_;
  QCheckBox* defaults_ = nullptr;
  QPlainTextEdit* patterns_ = nullptr;
  QPushButton* edit_ = nullptr;
};
