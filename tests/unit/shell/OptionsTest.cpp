/*
 * Checks three layers of the options code. The first is the proxy page's rules as plain functions
 * on a ProxyForm: what a type change sets, what is enabled, what validation reports, and how the
 * address is split and joined in the configuration. The second is the COption dialog built over a
 * started worker, with its four pages, what OK saves or refuses, what Cancel drops, and which
 * boxes act at once. The third is the data-folder move helpers: naming the new folder, the
 * refusals, and moving within one file system or across two.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <filesystem>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "platform/Autostart.h"
#include "shell/DataMove.h"
#include "shell/DialogKit.h"
#include "shell/LocalText.h"
#include "shell/Option.h"
#include "shell/ProxyForm.h"
#include "shell/VorClientApp.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace fs = std::filesystem;

// ---- the proxy page's rules ------------------------------------------------

TEST(ProxyFormTest, TypeChangeSetsThePortOrEmptiesTheFields) {
  struct Case {
    const char* type;
    const char* port;
    bool cleared;
  };
  // Type labels are given in UTF-8 and converted with LocalFromUtf8, because the form holds the
  // local text. HTTP sets port 80 and both SOCKS types set 1080, while the system-setting type
  // empties host, port, user and password.
  const Case cases[] = {{"HTTP", "80", false}, {"SOCKS4", "1080", false}, {"SOCKS5", "1080", false},
                        {"浏览器设置", "", true}};
  for (const Case& c : cases) {
    // The port "3128" is overwritten in every case, so the expected port comes from the type
    // alone.
    ProxyForm form{true, LocalFromUtf8(c.type), "proxy", "3128", "u", "p"};
    ProxyTypeChanged(form);
    EXPECT_EQ(form.port, c.port) << c.type;
    EXPECT_EQ(form.host.empty(), c.cleared) << c.type;
    EXPECT_EQ(form.user.empty() && form.password.empty(), c.cleared) << c.type;
  }
}

TEST(ProxyFormTest, EnableRuleFollowsTheBoxAndTheType) {
  struct Case {
    bool use;
    const char* type;
    bool typeEnabled, fieldsEnabled;
  };
  // The type combo follows the use box alone. The address fields need both the box ticked and a
  // type other than the system setting.
  const Case cases[] = {{false, "HTTP", false, false}, {true, "HTTP", true, true},
                        {true, "浏览器设置", true, false}, {false, "浏览器设置", false, false}};
  for (const Case& c : cases) {
    ProxyForm form;
    form.use = c.use;
    form.type = LocalFromUtf8(c.type);
    const ProxyEnable enable = ProxyEnableRule(form);
    EXPECT_EQ(enable.type, c.typeEnabled) << c.use << c.type;
    EXPECT_EQ(enable.fields, c.fieldsEnabled) << c.use << c.type;
  }
}

TEST(ProxyFormTest, ValidationNamesTheFirstMissingField) {
  struct Case {
    bool use;
    const char* type;
    const char* host;
    const char* port;
    int field;
    const char* message;
  };
  // Validation reports the host (1009) before the port (1010) when both are missing. Field 0 with
  // an empty message means the form is accepted.
  const Case cases[] = {
      {true, "HTTP", "", "80", 1009, "未设置代理服务器地址"},
      {true, "SOCKS5", "", "", 1009, "未设置代理服务器地址"},
      {true, "HTTP", "proxy", "", 1010, "未代理服务器端口"},
      {true, "HTTP", "proxy", "80", 0, ""},
      {false, "HTTP", "", "", 0, ""},       // not used: anything goes
      {true, "浏览器设置", "", "", 0, ""},  // the system's proxy: no fields needed
  };
  for (const Case& c : cases) {
    ProxyForm form{c.use, LocalFromUtf8(c.type), c.host, c.port, "", ""};
    const ProxyProblem problem = ValidateProxy(form);
    EXPECT_EQ(problem.field, c.field) << c.type << "/" << c.host << "/" << c.port;
    EXPECT_EQ(problem.messageUtf8, c.message);
  }
}

TEST(ProxyFormTest, AddressSplitsAtTheLastColonAndIsStoredJoined) {
  TempDir dir;
  CConfig config;
  ASSERT_TRUE(config.Init(dir / "client.db"));
  ASSERT_TRUE(config.Load());
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  };
  // The split happens at the last colon, so "::1:8080" gives host "::1" and port 8080. An address
  // without a colon is all host with an empty port, and an empty address gives both empty.
  for (const Case& c : {Case{"proxy.lan:3128", "proxy.lan", "3128"}, Case{"::1:8080", "::1", "8080"},
                        Case{"justhost", "justhost", ""}, Case{"", "", ""}}) {
    config.Set(CConfig::kProxyAddr, c.address);
    const ProxyForm form = LoadProxyForm(config);
    EXPECT_EQ(form.host, c.host) << c.address;
    EXPECT_EQ(form.port, c.port) << c.address;
  }

  // A second CConfig opened on the same file shows that ApplyProxy wrote the flag, type, joined
  // address and credentials to disk, not only into memory.
  ASSERT_TRUE(ApplyProxy(config, ProxyForm{true, "SOCKS5", "10.0.0.1", "1080", "u", "p"}));
  CConfig reread;
  ASSERT_TRUE(reread.Init(dir / "client.db"));
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.GetProxyFlag(), 1);
  EXPECT_EQ(reread.Get(CConfig::kProxyType), "SOCKS5");
  EXPECT_EQ(reread.Get(CConfig::kProxyAddr), "10.0.0.1:1080");
  EXPECT_EQ(reread.Get(CConfig::kProxyUser), "u");
  EXPECT_EQ(reread.Get(CConfig::kProxyPasswd), "p");

  ASSERT_TRUE(ApplyProxy(config, ProxyForm{false, "HTTP", "", "", "", ""}));
  EXPECT_EQ(config.Get(CConfig::kProxyAddr), "") << "no host and no port: no address, not \":\"";
}

// ---- the dialog --------------------------------------------------------------

class OptionsTest : public ShellFixture {
 protected:
  // Start follows the same order as the login fixture: frame, then worker, then the dialog that
  // reads the worker's configuration.
  void Start() {
    app_.CreateFrame();
    ASSERT_TRUE(app_.StartWorker());
    dialog_ = std::make_unique<COption>(app_);
    dialog_->show();
  }
  template <typename T>
  T* Control(int id) {
    return FindControl<T>(dialog_.get(), id);
  }
  // This is the running worker's configuration, the one the dialog reads and writes.
  CConfig& Config() { return app_.Work()->GetConfig(); }

  CVorClientApp app_;
  std::unique_ptr<COption> dialog_;
};

TEST_F(OptionsTest, PagesInOrderFilledFromTheConfiguration) {
  Seed({{CConfig::kProxyFlag, "1"}, {CConfig::kProxyType, "HTTP"}, {CConfig::kProxyAddr, "proxy.lan:3128"},
        {CConfig::kProxyUser, "pu"}, {CConfig::kProxyPasswd, "pp"}});
  Start();
  EXPECT_EQ(dialog_->windowTitle(), QString::fromUtf8("选项"));
  // The pages are, in order: proxy, other options, sync folder and ignore rules. Tests below
  // switch pages by these indexes.
  ASSERT_EQ(dialog_->Sheet()->count(), 4);
  EXPECT_EQ(dialog_->Sheet()->tabText(0), QString::fromUtf8("代理设置"));
  EXPECT_EQ(dialog_->Sheet()->tabText(1), QString::fromUtf8("其他选项"));
  EXPECT_EQ(dialog_->Sheet()->tabText(2), QString::fromUtf8("同步文件夹"));
  EXPECT_EQ(dialog_->Sheet()->tabText(3), QString::fromUtf8("忽略规则"));
  EXPECT_TRUE(Control<QCheckBox>(1006)->isChecked());
  // The proxy page ids are: 1006 use box, 1008 type combo, 1009 host, 1010 port, 1011 user and
  // 1012 password. The stored "proxy.lan:3128" is shown split.
  EXPECT_EQ(Control<QComboBox>(1008)->currentText(), "HTTP");
  EXPECT_EQ(Control<QComboBox>(1008)->count(), 4);
  EXPECT_EQ(Control<QLineEdit>(1009)->text(), "proxy.lan");
  EXPECT_EQ(Control<QLineEdit>(1010)->text(), "3128");
  EXPECT_EQ(Control<QLineEdit>(1011)->text(), "pu");
  EXPECT_EQ(Control<QLineEdit>(1012)->text(), "pp");
  EXPECT_TRUE(Control<QLineEdit>(1009)->isEnabled());
  // The data root is shown read-only, so it can only change through the move button.
  EXPECT_EQ(Control<QLineEdit>(1020)->text().toStdString(), Root());
  EXPECT_TRUE(Control<QLineEdit>(1020)->isReadOnly());
  EXPECT_TRUE(Control<QCheckBox>(1015)->isChecked()) << "notices are on at start";
}

TEST_F(OptionsTest, ControlsFollowTheBoxAndTheType) {
  Start();
  auto* use = Control<QCheckBox>(1006);
  auto* type = Control<QComboBox>(1008);
  EXPECT_FALSE(type->isEnabled());
  EXPECT_FALSE(Control<QLineEdit>(1009)->isEnabled());
  use->click();
  EXPECT_TRUE(type->isEnabled());

  // setCurrentIndex alone does not emit activated, which Qt emits only for user choices. The test
  // emits it itself to run the dialog's type handler. The indexes are 0 HTTP, 2 SOCKS5 and 3 the
  // system setting.
  type->setCurrentIndex(2);  // SOCKS5
  emit type->activated(2);
  EXPECT_EQ(Control<QLineEdit>(1010)->text(), "1080");
  EXPECT_TRUE(Control<QLineEdit>(1009)->isEnabled());
  type->setCurrentIndex(0);
  emit type->activated(0);
  EXPECT_EQ(Control<QLineEdit>(1010)->text(), "80");
  Control<QLineEdit>(1009)->setText("proxy");
  type->setCurrentIndex(3);  // the system's setting
  emit type->activated(3);
  // After the system-setting type, all four fields are disabled and empty, including the "proxy"
  // typed a moment earlier.
  for (int id : {1009, 1010, 1011, 1012}) {
    EXPECT_FALSE(Control<QLineEdit>(id)->isEnabled()) << id;
    EXPECT_TRUE(Control<QLineEdit>(id)->text().isEmpty()) << id;
  }
  use->click();
  EXPECT_FALSE(type->isEnabled());
}

TEST_F(OptionsTest, OkWithAMissingHostStaysOpenAndSavesNothing) {
  Start();
  Control<QCheckBox>(1006)->click();
  // HTTP fills in port 80, so the host is the only missing field.
  Control<QComboBox>(1008)->setCurrentIndex(0);
  emit Control<QComboBox>(1008)->activated(0);
  // The test leaves the proxy page showing before OK to check that the dialog switches back to it.
  dialog_->Sheet()->setCurrentIndex(1);
  ModalAnswerer answerer;
  Control<QPushButton>(1)->click();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("未设置代理服务器地址"));
  EXPECT_EQ(answerer.Boxes()[0].title, "Vessa");
  EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(dialog_->isVisible());
  // A failed check brings back page 0, with the cursor in the host edit, and nothing is saved.
  EXPECT_EQ(dialog_->Sheet()->currentIndex(), 0) << "the page with the problem is shown";
  EXPECT_EQ(dialog_->focusWidget(), Control<QLineEdit>(1009));
  EXPECT_EQ(Config().GetProxyFlag(), 0);

  Control<QLineEdit>(1009)->setText("proxy");
  // With the host now set, clearing the port makes the port the next field reported.
  Control<QLineEdit>(1010)->clear();
  Control<QPushButton>(1)->click();
  ASSERT_EQ(answerer.Boxes().size(), 2u);
  EXPECT_EQ(answerer.Boxes()[1].text, QString::fromUtf8("未代理服务器端口"));
}

TEST_F(OptionsTest, OkSavesTheProxyAndCancelDropsIt) {
  Start();
  Control<QCheckBox>(1006)->click();
  Control<QComboBox>(1008)->setCurrentIndex(0);
  emit Control<QComboBox>(1008)->activated(0);
  Control<QLineEdit>(1009)->setText("proxy.lan");
  Control<QPushButton>(1)->click();
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(Config().GetProxyFlag(), 1);
  // The port came from choosing HTTP, and the host and port are stored joined.
  EXPECT_EQ(Config().Get(CConfig::kProxyAddr), "proxy.lan:80");
  CConfig stored;
  // The configuration file lies under the data root's .db folder, and reading it fresh shows that
  // OK saved to disk.
  ASSERT_TRUE(stored.Init(root_ / ".db/client.db"));
  ASSERT_TRUE(stored.Load());
  EXPECT_EQ(stored.Get(CConfig::kProxyAddr), "proxy.lan:80");

  // A second dialog over the same worker: unticking the box and then cancelling leaves the saved
  // flag at 1.
  COption second(app_);
  second.show();
  FindControl<QCheckBox>(&second, 1006)->click();  // untick
  FindControl<QPushButton>(&second, 2)->click();
  EXPECT_EQ(Config().GetProxyFlag(), 1) << "cancelled";
}

TEST_F(OptionsTest, NoticesSwitchActsAtOnce) {
  Start();
  Control<QCheckBox>(1015)->click();
  // The notices box writes the configuration on each click, without waiting for OK.
  EXPECT_EQ(Config().GetShowNotices(), 0);
  Control<QCheckBox>(1015)->click();
  EXPECT_EQ(Config().GetShowNotices(), 1);
}

TEST_F(OptionsTest, StartAtLogOnActsAtOnce) {
  platform::DisableAutostart();
  Start();
  EXPECT_FALSE(Control<QCheckBox>(1016)->isChecked());
  Control<QCheckBox>(1016)->click();
  // The start-at-logon box likewise takes effect on each click.
  EXPECT_TRUE(platform::AutostartEnabled());
  Control<QCheckBox>(1016)->click();
  EXPECT_FALSE(platform::AutostartEnabled());
}

TEST_F(OptionsTest, OkSavesTheServerAndTheTransferSettingsAndRefusesAServerThatIsNone) {
  Seed({{CConfig::kAuthServer, "http://127.0.0.1:8080/vorportal/LoginServlet"}});
  Start();
  // The server field shows host:port for the seeded http URL. Ids 1022 and 1023 are the upload and
  // download limits, 1024 pauses on metered networks and 1025 is the limit used there.
  EXPECT_EQ(Control<QLineEdit>(1021)->text(), "127.0.0.1:8080");
  EXPECT_EQ(Control<QSpinBox>(1022)->text(), QString::fromUtf8("不限"));
  EXPECT_TRUE(Control<QCheckBox>(1024)->isChecked()) << "metered networks pause by default";
  EXPECT_EQ(Control<QSpinBox>(1025)->text(), QString::fromUtf8("不传输任何文件"));
  Control<QLineEdit>(1021)->setText("ftp://nowhere");
  Control<QSpinBox>(1022)->setValue(512);
  {
    ModalAnswerer answerer;
    Control<QPushButton>(1)->click();
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_TRUE(answerer.Boxes()[0].text.startsWith(QString::fromUtf8("服务器地址无效")));
  }
  EXPECT_TRUE(dialog_->isVisible());
  // The invalid server refuses the whole OK, so the 512 upload limit set above is not saved
  // either.
  EXPECT_EQ(Config().Get(CConfig::kUploadLimit), "") << "nothing saved";

  Control<QLineEdit>(1021)->setText("files.example:9000");
  Control<QSpinBox>(1023)->setValue(2048);
  Control<QSpinBox>(1025)->setValue(256);
  Control<QCheckBox>(1024)->click();
  // Unticking the pause disables the metered limit, yet the 256 typed before is still saved below.
  EXPECT_FALSE(Control<QSpinBox>(1025)->isEnabled()) << "no limit applies without the pause";
  Control<QPushButton>(1)->click();
  EXPECT_FALSE(dialog_->isVisible());
  CConfig stored;
  ASSERT_TRUE(stored.Init(root_ / ".db/client.db"));
  ASSERT_TRUE(stored.Load());
  EXPECT_EQ(stored.Get(CConfig::kAuthServer), "http://files.example:9000/vorportal/LoginServlet");
  // The spin boxes are in KiB and are stored in bytes: 512 becomes 524288 and 2048 becomes
  // 2097152.
  EXPECT_EQ(stored.RateLimit(CConfig::kUploadLimit), 512 * 1024);
  EXPECT_EQ(stored.RateLimit(CConfig::kDownloadLimit), 2048 * 1024);
  EXPECT_FALSE(stored.PausesOnMetered());
  EXPECT_EQ(stored.MeteredLimit(), 256 * 1024);
}

TEST_F(OptionsTest, MoveIsRefusedWhileNotIdleAndNothingChanges) {
  Start();
  ASSERT_FALSE(app_.Work()->IsSyncEnabled()) << "logged out";
  bool asked = false;
  // The folder picker is replaced so the test can see whether it was asked. It is static, so it is
  // reset to nullptr at the end for the tests that follow.
  COtherOptions::SetFolderPicker([&](QWidget*) {
    asked = true;
    return QString::fromStdString(root_ / "elsewhere");
  });
  ModalAnswerer answerer;
  // 1017 is the move button. The check against the worker's state comes before any folder is
  // picked.
  Control<QPushButton>(1017)->click();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("请在同步完成后移动数据 "));
  EXPECT_EQ(answerer.Boxes()[0].title, QString::fromUtf8("提示"));
  EXPECT_FALSE(asked) << "no folder is asked for";
  // The worker is still there, so a refused move does not stop it.
  EXPECT_NE(app_.Work(), nullptr);
  COtherOptions::SetFolderPicker(nullptr);
}

// ---- the move itself ---------------------------------------------------------

TEST(DataMoveTest, NewFolderIsVessaDataUnderTheChoice) {
  // VessaData is appended as a child of the chosen folder, and a trailing slash is not doubled:
  // "/" becomes "/VessaData".
  EXPECT_EQ(NewDataFolder("/"), "/VessaData");
  EXPECT_EQ(NewDataFolder("/mnt/d/"), "/mnt/d/VessaData");
  EXPECT_EQ(NewDataFolder("/mnt/d/data"), "/mnt/d/data/VessaData");
}

TEST(DataMoveTest, ChecksRefuseWhatWouldLoseOrTangleData) {
  TempDir dir;
  const std::string old = dir / "Vessa";
  fs::create_directories(old + "/.db");
  fs::create_directories(dir / "full/VessaData/x");
  fs::create_directories(dir / "empty/VessaData");
  WriteFile(dir / "file", "");
  fs::create_directories(dir / "fileparent");
  WriteFile(dir / "fileparent/VessaData", "not a folder");
  struct Case {
    std::string target;
    MoveRefusal refusal;
  };
  // A target holding anything, or a file standing where the folder would go, is refused, while an
  // empty existing folder or a missing one is accepted. Targets inside the old folder are refused
  // at any depth. The Vessa2 case shows that "inside" is not a plain string-prefix test. Only the
  // refusal kind is checked for the long path, not a length limit.
  const Case cases[] = {
      {dir / "full/VessaData", MoveRefusal::kDestinationNotEmpty},
      {dir / "fileparent/VessaData", MoveRefusal::kDestinationNotEmpty},
      {dir / "empty/VessaData", MoveRefusal::kNone},
      {dir / "new/VessaData", MoveRefusal::kNone},
      {old + "/sub/VessaData", MoveRefusal::kInsideOldFolder},
      {old + "/VessaData", MoveRefusal::kInsideOldFolder},
      {dir / "Vessa2/VessaData", MoveRefusal::kNone},  // a name that only starts like the old one
      {"/" + std::string(170, 'a') + "/VessaData", MoveRefusal::kPathTooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckDataMove(old, c.target), c.refusal) << c.target;
  // The not-empty message names the target path, so the user can see which folder is meant.
  EXPECT_NE(RefusalMessage(MoveRefusal::kDestinationNotEmpty, "/x/VessaData").find("/x/VessaData"),
            std::string::npos);
}

TEST(DataMoveTest, MoveCarriesEverythingAndLeavesNoOldFolder) {
  TempDir dir;
  const std::string old = dir / "Vessa";
  fs::create_directories(old + "/alice/docs");
  fs::create_directories(old + "/.db");
  WriteFile(old + "/alice/docs/a.txt", "alpha");
  WriteFile(old + "/.db/client.db", "db");
  // The target folder already exists but is empty, and the move is still accepted.
  fs::create_directories(dir / "target/VessaData");  // an empty folder is taken over
  // The error starts at -1 so the check below proves the move set it to 0.
  int error = -1;
  EXPECT_EQ(MoveDataFolder(old, dir / "target/VessaData", error), MoveResult::kMoved);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadFile(dir / "target/VessaData/alice/docs/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dir / "target/VessaData/.db/client.db"), "db");
  EXPECT_FALSE(fs::exists(old));
  // The old folder's contents become the target itself, rather than the old folder being nested
  // inside it.
  EXPECT_FALSE(fs::exists(dir / "target/VessaData/Vessa")) << "moved as the folder, not into it";
}

TEST(DataMoveTest, FailedMoveLeavesTheDataWhereItWas) {
  TempDir dir;
  const std::string old = dir / "Vessa";
  fs::create_directories(old);
  WriteFile(old + "/a.txt", "alpha");
  WriteFile(dir / "plainfile", "");
  int error = 0;
  // The target's parent is a plain file, so the move cannot create the folder. The error is set,
  // and the old data stays in place.
  EXPECT_EQ(MoveDataFolder(old, dir / "plainfile/VessaData", error), MoveResult::kFailed);
  EXPECT_NE(error, 0);
  EXPECT_EQ(ReadFile(old + "/a.txt"), "alpha");
}

TEST(DataMoveTest, MoveToAnotherFileSystemCopiesThenDeletes) {
  TempDir dir;
  struct stat here {}, there {};
  // The test runs only when /dev/shm lies on a different device (st_dev) from the temporary
  // folder, so a plain rename cannot be used there.
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id in the name keeps concurrent runs apart in the shared /dev/shm.
  const std::string target = "/dev/shm/vessa-move-" + std::to_string(getpid());
  const std::string old = dir / "Vessa";
  fs::create_directories(old + "/alice");
  WriteFile(old + "/alice/a.txt", "alpha");
  int error = -1;
  EXPECT_EQ(MoveDataFolder(old, target + "/VessaData", error), MoveResult::kMoved);
  EXPECT_EQ(ReadFile(target + "/VessaData/alice/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(old));
  // The folder is outside the TempDir, so it is removed by hand.
  fs::remove_all(target);
}
