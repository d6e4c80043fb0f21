/*
 * Drives the login dialog against a started worker and checks several behaviours. One group covers
 * what it shows on opening and how it refuses incomplete entries. Another covers how it handles a
 * change of user and what it stores. A further group covers which controls it disables while a
 * login is pending and how a failed or cancelled login leaves it. The fixture starts the frame and
 * worker before opening the dialog, and the worker's first request to the scripted back server
 * tells which kind of login was started. A separate plain test checks the conversion between the
 * server field's text and the login page URL.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "foundation/Timing.h"
#include "platform/Autostart.h"
#include "platform/ComputerName.h"
#include "shell/DialogKit.h"
#include "shell/LoginDlg.h"
#include "shell/LoginFlow.h"
#include "shell/MainFrame.h"
#include "shell/VorClientApp.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace {

// The question the dialog asks when the entered user differs from the stored one; tests compare
// the box text against it.
const char* const kChangeQuestion = "更换用户？ 原用户数据将不再被自动同步到服务器...";

}  // namespace

// The worker talks to a scripted back server that fails every call, with no
// authentication server in front, so the first call of a login shows whether
// the login was a first synchronisation (it registers the computer first:
// obtain_host_id) or not (login).
class LoginDialogTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // Tests start with start-at-logon off, so the 1011 box reflects only what a test sets;
    // OpensWithTheStoredLoginAndBoxes turns it on itself before Start.
    platform::DisableAutostart();
    // Tests may Seed further entries after this, but they must do so before Start, because the
    // dialog reads its values when it opens.
    Seed({{CConfig::kAuthServer, "none"},
          {CConfig::kBackServer, back_.Url("/axis2/services/vor_service_bs")},
          {CConfig::kHostId, "H1"}});
  }
  // Start creates the frame and starts the worker before building the dialog. This order lets the
  // dialog and the tests reach app_.Work() and app_.Frame() from the start.
  void Start() {
    app_.CreateFrame();
    ASSERT_TRUE(app_.StartWorker());
    dialog_ = std::make_unique<CLoginDlg>(app_);
    dialog_->show();
  }
  template <typename T>
  T* Control(int id) {
    // Looks a child up by its numeric control id. The ids used here are: 1000 user, 1001 host,
    // 1002 password, 1003 server, 1004 message label, 1010 proxy, 1011 start at logon, 1013
    // register, 1014 remember password, 1 OK and 2 Cancel.
    return FindControl<T>(dialog_.get(), id);
  }
  // The default host "desk" equals the host name the stored-login tests seed, so those tests
  // change only user and password.
  void Enter(const QString& user, const QString& password, const QString& host = "desk") {
    Control<QLineEdit>(1000)->setText(user);
    Control<QLineEdit>(1002)->setText(password);
    Control<QLineEdit>(1001)->setText(host);
  }
  void ClickOk() { Control<QPushButton>(1)->click(); }
  // Takes a snapshot of the enabled state of the eight controls that the waiting test compares
  // before a login and after it fails.
  std::map<int, bool> Enabled() {
    std::map<int, bool> enabled;
    for (int id : {1, 1000, 1001, 1002, 1010, 1011, 1013, 1014}) enabled[id] = Control<QWidget>(id)->isEnabled();
    return enabled;
  }
  // The operation of the worker's first call to the back server.
  std::string FirstBackCall() {
    // If no request arrives within WaitUntil's wait, the result is "none", so a login that never
    // reached the worker fails the comparison readably.
    if (!WaitUntil([&] { return back_.RequestCount() >= 1; })) return "none";
    // Only the first request counts, because the retries that follow a failed call would repeat or
    // change the operation.
    const std::string body = back_.Requests()[0].body;
    if (body.find("obtain_host_id") != std::string::npos) return "obtain_host_id";
    if (body.find("login") != std::string::npos) return "login";
    // Neither operation matched, so the raw body is returned to show up in the failure message.
    return body;
  }

  // Members are destroyed in reverse order: the dialog goes first, then the app and its worker,
  // and the scripted server last, so it outlives every call the worker makes.
  ScriptedServer back_;
  CVorClientApp app_;
  std::unique_ptr<CLoginDlg> dialog_;
};

// With a stored password both boxes start ticked. In WithoutStoredValuesTheHostIsThisComputer, the
// same boxes start unticked when nothing is stored.
TEST_F(LoginDialogTest, OpensWithTheStoredLoginAndBoxes) {
  Seed({{CConfig::kLoginUser, "alice"}, {CConfig::kLoginPasswd, "pw1"}, {CConfig::kHostName, "desk"}});
  ASSERT_TRUE(platform::EnableAutostart("/usr/bin/vessa"));
  Start();
  EXPECT_EQ(dialog_->windowTitle(), QString::fromUtf8("Vessa - 用户登录"));
  EXPECT_EQ(Control<QLineEdit>(1000)->text(), "alice");
  EXPECT_EQ(Control<QLineEdit>(1002)->text(), "pw1");
  EXPECT_EQ(Control<QLineEdit>(1002)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Control<QLineEdit>(1001)->text(), "desk");
  EXPECT_TRUE(Control<QLineEdit>(1001)->isReadOnly());
  EXPECT_TRUE(Control<QCheckBox>(1014)->isChecked());
  EXPECT_TRUE(Control<QCheckBox>(1011)->isChecked());
  // All three edits cap input at 64 characters.
  for (int id : {1000, 1001, 1002}) EXPECT_EQ(Control<QLineEdit>(id)->maxLength(), 64);
}

TEST_F(LoginDialogTest, WithoutStoredValuesTheHostIsThisComputer) {
  Start();
  EXPECT_EQ(Control<QLineEdit>(1000)->text(), "");
  EXPECT_EQ(Control<QLineEdit>(1001)->text().toStdString(), platform::ComputerName());
  // Opening the dialog already writes the computer name to the configuration, not only to the
  // edit.
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kHostName), platform::ComputerName());
  EXPECT_FALSE(Control<QCheckBox>(1014)->isChecked());
  EXPECT_FALSE(Control<QCheckBox>(1011)->isChecked());
}

TEST_F(LoginDialogTest, IncompleteEntriesAreRefused) {
  Start();
  struct Case {
    const char* user;
    const char* password;
    const char* host;
  };
  // Each case leaves exactly one of user, password and host empty. A fresh ModalAnswerer per case
  // means Boxes() holds only that case's message.
  for (const Case& c : {Case{"", "pw", "desk"}, Case{"alice", "", "desk"}, Case{"alice", "pw", ""}}) {
    ModalAnswerer answerer;
    Enter(c.user, c.password, c.host);
    ClickOk();
    ASSERT_EQ(answerer.Boxes().size(), 1u) << c.user << "/" << c.password << "/" << c.host;
    EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("请输入完整数据"));
    EXPECT_EQ(answerer.Boxes()[0].buttons, QMessageBox::Ok);
    EXPECT_TRUE(Control<QPushButton>(1)->isEnabled()) << "the dialog stays for corrections";
  }
  // Once the host was found empty, its edit becomes editable, unlike the read-only state it has
  // when a host is stored.
  EXPECT_FALSE(Control<QLineEdit>(1001)->isReadOnly()) << "an empty host name may be typed in";
  // The 200 ms pump gives the worker time to send a request had one been queued, so the zero count
  // below means something.
  Pump(200);
  EXPECT_EQ(back_.RequestCount(), 0u) << "no login was asked for";
  EXPECT_TRUE(dialog_->isVisible());
}

TEST_F(LoginDialogTest, RefusedUserChangeLeavesEverythingAsItWas) {
  Seed({{CConfig::kLoginUser, "alice"}, {CConfig::kLoginPasswd, "pw1"}, {CConfig::kHostName, "desk"}});
  Start();
  // The answerer replies Cancel to the change question, and the configuration and worker must stay
  // on alice.
  ModalAnswerer answerer({QMessageBox::Cancel});
  Enter("bob", "pw2");
  ClickOk();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8(kChangeQuestion));
  EXPECT_EQ(answerer.Boxes()[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kLoginUser), "alice");
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kLoginPasswd), "pw1");
  EXPECT_EQ(app_.Work()->GetUser(), "alice");
  EXPECT_TRUE(Control<QPushButton>(1)->isEnabled());
  Pump(200);
  EXPECT_EQ(back_.RequestCount(), 0u);
}

TEST_F(LoginDialogTest, AcceptedUserChangeMakesAFirstSynchronisation) {
  Seed({{CConfig::kLoginUser, "alice"}, {CConfig::kLoginPasswd, "pw1"}, {CConfig::kHostName, "desk"}});
  Start();
  ModalAnswerer answerer({QMessageBox::Ok});
  Enter("bob", "pw2");
  // Ticking remember ensures bob's password is kept along with the name.
  Control<QCheckBox>(1014)->setChecked(true);
  ClickOk();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kLoginUser), "bob");
  EXPECT_EQ(app_.Work()->GetUser(), "bob");
  EXPECT_EQ(app_.Work()->GetPassword(), "pw2");
  // A changed user gets the same first synchronisation as a first user ever.
  EXPECT_EQ(FirstBackCall(), "obtain_host_id") << "a new user registers the computer first";
}

TEST_F(LoginDialogTest, FirstUserEverIsNotAskedButStillStartsAFullSynchronisation) {
  Start();
  ModalAnswerer answerer;
  Enter("alice", "pw1");
  ClickOk();
  EXPECT_TRUE(answerer.Boxes().empty());
  EXPECT_EQ(FirstBackCall(), "obtain_host_id");
}

TEST_F(LoginDialogTest, SameUserLogsInWithoutQuestionOrFirstSynchronisation) {
  Seed({{CConfig::kLoginUser, "alice"}, {CConfig::kLoginPasswd, "pw1"}, {CConfig::kHostName, "desk"}});
  Start();
  ModalAnswerer answerer;
  Enter("alice", "new password");
  ClickOk();
  EXPECT_TRUE(answerer.Boxes().empty());
  // An unchanged user skips host registration and goes straight to login, while the new password
  // still reaches the worker.
  EXPECT_EQ(FirstBackCall(), "login");
  EXPECT_EQ(app_.Work()->GetPassword(), "new password");
}

TEST_F(LoginDialogTest, WaitingDisablesExactlyTheEntriesAndAFailureEnablesThemAgain) {
  Start();
  Enter("alice", "pw1");
  const auto before = Enabled();
  ClickOk();
  const auto waiting = Enabled();
  // Everything the user could use to start a second login is disabled while one is pending.
  for (int id : {1, 1000, 1002, 1010, 1011, 1014}) EXPECT_FALSE(waiting.at(id)) << id;
  EXPECT_TRUE(waiting.at(1001)) << "the host edit is never disabled";
  EXPECT_TRUE(waiting.at(1013)) << "nor the register button";
  // The scripted back server fails the login; the worker answers 0.
  ASSERT_TRUE(WaitUntil([&] { return Control<QPushButton>(1)->isEnabled(); }, 15000));
  // After the failure every control is back to its exact pre-click state, including 1001 and 1013,
  // which never changed.
  EXPECT_EQ(Enabled(), before);
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(app_.Frame()->Tray().State().ToolTip(), "登录失败") << "the worker said why";
  EXPECT_TRUE(Control<QLabel>(1004)->isVisible()) << "and the dialog says it too";
  EXPECT_EQ(Control<QLabel>(1004)->text(), QString::fromUtf8("登录失败"));
  EXPECT_EQ(dialog_->focusWidget(), Control<QLineEdit>(1002)) << "the password is there to correct";

  // A done message carrying 1 accepts the dialog, unlike the 0 the worker sent for the failure
  // above.
  app_.Sink()->Post(dialog_->Handle(), WM_WORK_LOGIN_DONE, 1);
  ASSERT_TRUE(WaitUntil([&] { return !dialog_->isVisible(); }));
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
}

TEST(LoginServerFieldTest, TheFieldShowsHostAndPortAndNamesTheLoginPage) {
  struct Case {
    const char* url;
    const char* field;
  };
  // Only an http URL with host:port and the standard login path is shortened to host:port. Any
  // other URL is shown whole, and AuthUrlOfServerField turns each shown form back into the URL.
  for (const Case& c : {Case{"http://127.0.0.1:8080/vorportal/LoginServlet", "127.0.0.1:8080"},
                        Case{"https://files.example/vorportal/LoginServlet", "https://files.example/vorportal/LoginServlet"},
                        Case{"http://a/b/vorportal/LoginServlet", "http://a/b/vorportal/LoginServlet"},
                        Case{"none", "none"}}) {
    EXPECT_EQ(ServerFieldText(c.url), c.field) << c.url;
    EXPECT_EQ(AuthUrlOfServerField(c.field), std::string(c.url) == "none" ? "http://none/vorportal/LoginServlet" : c.url);
  }
  // Unusable inputs are: empty, only blanks, a space inside the host, a scheme other than http(s),
  // a scheme without a host, and a bare path. Each of them gives "".
  for (const char* unusable : {"", "   ", "a b:80", "ftp://host/x", "http://", "/vorportal/LoginServlet"}) {
    EXPECT_EQ(AuthUrlOfServerField(unusable), "") << unusable;
  }
  // Surrounding blanks are trimmed, and a bare host:port gains the http scheme and the login path.
  EXPECT_EQ(AuthUrlOfServerField(" files.example:9000 "), "http://files.example:9000/vorportal/LoginServlet");
}

TEST_F(LoginDialogTest, TheServerFieldChangesTheLoginPageOnlyWhenEdited) {
  Start();
  ModalAnswerer answerer;
  // With the auth server seeded as "none", the field starts as "none".
  EXPECT_EQ(Control<QLineEdit>(1003)->text(), "none");
  Enter("alice", "pw1");
  Control<QLineEdit>(1003)->setText("a b");
  ClickOk();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_TRUE(answerer.Boxes()[0].text.startsWith(QString::fromUtf8("服务器地址无效")));
  // The invalid address refuses the whole OK, and no login is started.
  EXPECT_TRUE(Control<QPushButton>(1)->isEnabled()) << "nothing was sent";

  Control<QLineEdit>(1003)->setText("files.example:9000");
  ClickOk();
  // After a valid edit, the full URL built by AuthUrlOfServerField is what gets stored.
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kAuthServer), "http://files.example:9000/vorportal/LoginServlet");
}

TEST_F(LoginDialogTest, UntickedRememberForgetsThePasswordButTheWorkerKeepsIt) {
  Start();
  Enter("alice", "secret");
  Control<QCheckBox>(1014)->setChecked(false);
  ClickOk();
  // Unticked remember clears the stored password, while the worker still logs in with it.
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kLoginPasswd), "");
  EXPECT_EQ(app_.Work()->GetPassword(), "secret");
  // Enter put "desk" in the host edit, yet the name stored when the dialog opened is kept.
  EXPECT_EQ(app_.Work()->GetConfig().Get(CConfig::kHostName), platform::ComputerName())
      << "a host name once set stays, whatever the edit holds";
}

TEST_F(LoginDialogTest, StartAtLogOnFollowsTheBox) {
  Start();
  Enter("alice", "pw1");
  Control<QCheckBox>(1011)->setChecked(true);
  ClickOk();
  ASSERT_TRUE(platform::AutostartEnabled());
  // The autostart entry runs this very binary, quoted, as its Exec line.
  EXPECT_NE(ReadFile(platform::AutostartFile())
                .find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n"),
            std::string::npos);
  // OK is disabled while the first login waits, so the second click has to wait for the failure to
  // enable it again.
  ASSERT_TRUE(WaitUntil([&] { return Control<QPushButton>(1)->isEnabled(); }, 15000));
  Control<QCheckBox>(1011)->setChecked(false);
  ClickOk();
  EXPECT_FALSE(platform::AutostartEnabled());
}

TEST_F(LoginDialogTest, CancelEndsALoginThatKeepsRetrying) {
  ScriptedReply drop;
  drop.action = ScriptedReply::Action::kDrop;
  // The auth server drops every request, so the worker never gets an answer and keeps retrying.
  auth_.SetFallback(drop);
  Seed({{CConfig::kAuthServer, auth_.Url("/vorportal/LoginServlet")}});
  // exchange returns the old retry interval so it can be restored at the end. The value 120000
  // puts the next retry beyond the test's waits.
  const int retry = ProcessTiming().authRetryMs.exchange(120000);  // only the cancel can end the wait
  Start();
  Enter("alice", "pw1");
  ClickOk();
  const std::string retrying = "认证服务器没有响应,重新连接...";
  ASSERT_TRUE(WaitUntil([&] { return app_.Frame()->Tray().State().ToolTip() == retrying; }, 15000));
  Control<QPushButton>(2)->click();
  // Cancel hides the dialog at once, without waiting for the worker.
  EXPECT_FALSE(dialog_->isVisible());
  // The worker then ends the login, and the tray tooltip changes to the logged-out text, trailing
  // blank included.
  EXPECT_TRUE(WaitUntil([&] { return app_.Frame()->Tray().State().ToolTip() == "退出登录 "; }, 5000));
  ProcessTiming().authRetryMs = retry;
}

TEST_F(LoginDialogTest, RegisterOpensThePageAndProxyOpensTheOptions) {
  Seed({{CConfig::kAuthServer, "http://127.0.0.1:8089/vorportal/LoginServlet"}});
  Start();
  Control<QPushButton>(1013)->click();
  const auto calls = opener_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The registration page is built from the auth server's scheme, host and port with its own path.
  // The opener records it with brackets around it.
  EXPECT_EQ(calls[0], "[http://127.0.0.1:8089/mservices/reg/SSLRegister.action]");

  ModalAnswerer answerer;
  Control<QPushButton>(1010)->click();
  // The proxy button opens the options dialog modally, and the login dialog stays open underneath.
  EXPECT_EQ(answerer.Dialogs(), std::vector<QString>{"COption"});
  EXPECT_TRUE(dialog_->isVisible());
}
