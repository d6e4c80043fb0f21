#pragma once
// The options dialog "选项": the proxy page (saved on OK), the other
// options page (the notices and start-at-log-on switches, which act at once;
// the server, the transfer rate limits and the metered network's rule, saved
// on OK; the move of the data folder), and the two pages of what the
// synchronisation leaves out: the folders to sync and the ignore rules
// (saved on OK, then a run). The pages read the configuration of the worker
// that is current when they act, since a move replaces the worker.
#include <QDialog>
#include <QString>
#include <functional>

#include "shell/ProxyForm.h"

class CConfig;
class CIgnorePage;
class CSyncFoldersPage;
class CVorClientApp;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace other {
constexpr int kNoticesBox = 1015;
constexpr int kAutostartBox = 1016;
constexpr int kMoveButton = 1017;
constexpr int kFolderEdit = 1020;
constexpr int kServerEdit = 1021;
constexpr int kUploadLimitBox = 1022;    // kB/s, 0: no limit
constexpr int kDownloadLimitBox = 1023;
constexpr int kMeteredBox = 1024;       // large files wait on a metered network
constexpr int kMeteredLimitBox = 1025;  // kB: smaller files still travel there
// How long a move waits for the worker to log out before it gives up.
constexpr int kLogoutWaitMs = 30000;
}  // namespace other

class COptionProxy : public QWidget {
  Q_OBJECT
 public:
  COptionProxy(CVorClientApp& app, QWidget* parent = nullptr);

  ProxyForm Take() const;
  void Fill(const ProxyForm& form);
  // Shows the first problem (focus and message box); true when valid.
  bool Validate();
  // Saves the page into the current worker's configuration.
  bool Apply();

 private:
  void OnUseClicked();
  void OnTypeChanged();

  CVorClientApp& app_;
  QCheckBox* use_ = nullptr;
  QComboBox* type_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
};

class COtherOptions : public QWidget {
  Q_OBJECT
 public:
  // Asks for the folder to move the data to ("" when cancelled).
  using FolderPicker = std::function<QString(QWidget* parent)>;

  COtherOptions(CVorClientApp& app, QWidget* parent = nullptr);

  // Reads the switches, the server, the limits and the data folder from the
  // configuration.
  void Fill();
  // OK: saves the server, the limits and the metered network's rule (a
  // changed rule asks for a run). False, after saying so, when the
  // server field names no server.
  bool Apply();
  // The move of the data folder (button 1017).
  void OnBnClickedButton1();

  // Replaces the folder dialog (tests choose the folder themselves); null
  // brings the dialog back.
  static void SetFolderPicker(FolderPicker picker);

 private:
  void OnNoticesClicked();
  void OnAutostartClicked();
  void MoveTo(const std::string& oldFolder, const std::string& newFolder);

  CVorClientApp& app_;
  QCheckBox* notices_ = nullptr;
  QCheckBox* autostart_ = nullptr;
  QLineEdit* server_ = nullptr;
  QSpinBox* uploadLimit_ = nullptr;
  QSpinBox* downloadLimit_ = nullptr;
  QCheckBox* meteredPause_ = nullptr;
  QSpinBox* meteredLimit_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QPushButton* move_ = nullptr;
};

class COption : public QDialog {
  Q_OBJECT
 public:
  explicit COption(CVorClientApp& app, QWidget* parent = nullptr);

  COptionProxy* ProxyPage() const { return proxy_; }
  COtherOptions* OtherPage() const { return other_; }
  CSyncFoldersPage* FoldersPage() const { return folders_; }
  CIgnorePage* IgnorePage() const { return ignore_; }
  QTabWidget* Sheet() const { return sheet_; }

  // OK: a valid proxy page is applied and the dialog closes.
  void accept() override;

 private:
  // OK: a changed scope (left-out folders, default ignore list) is stored
  // and a run asked for, which acts on it.
  void ApplyScope();

  CVorClientApp& app_;
  QTabWidget* sheet_ = nullptr;
  COptionProxy* proxy_ = nullptr;
  COtherOptions* other_ = nullptr;
  CSyncFoldersPage* folders_ = nullptr;
  CIgnorePage* ignore_ = nullptr;
};
