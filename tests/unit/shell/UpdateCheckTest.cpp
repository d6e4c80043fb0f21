/*
 * Drives the update check end to end against scripted local HTTP servers. It covers the version
 * compare, the query for the server's setup name, the quiet and interactive dialog flows, the
 * proxy path and the About dialog's check button. UpdateServerTest queues replies on a
 * ScriptedServer, which answers requests in push order. ModalAnswerer records each message box and
 * answers with its scripted buttons in order. FakeOpener records each page the checker opens.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "shell/AboutDlg.h"
#include "shell/DialogKit.h"
#include "shell/UpdateChecker.h"
#include "shell/VorClientApp.h"
#include "tests/e2e/engine/ProxyServer.h"
#include "tests/unit/shell/ShellTestSupport.h"

// The compare ignores letter case, since the all-caps and lower-case names act like their
// mixed-case twins. A name with no setup prefix is never newer. Otherwise the first differing byte
// decides, so "VessaSetup2.exe" beats build 101203 because '2' > '1'.
TEST(UpdateCheckTest, NewerOnlyWithThePrefixAndAGreaterName) {
  struct Case {
    const char* answer;
    bool newer;
  };
  const Case cases[] = {
      {"VessaSetup101203.exe", false},  // the same setup
      {"vessasetup101203.EXE", false},  // in any letter case
      {"VessaSetup101210.exe", true},
      {"VESSASETUP101210.exe", true},
      {"VessaSetup101202.exe", false},
      {"ZZZ-unrelated-text", false},   // greater, but not a setup name
      {"", false},
      {"Download VessaSetup101210.exe", false},  // holds the prefix but compares smaller
      {"VessaSetup2.exe", true},                  // byte-wise: "2" > "1"
  };
  for (const Case& c : cases) EXPECT_EQ(IsNewerClient(c.answer), c.newer) << c.answer;
  // The local name is the one the About dialog shows as build 101203, so every case above is
  // measured against it.
  EXPECT_EQ(LocalSetupName(), "VessaSetup101203.exe");
}

class UpdateServerTest : public testing::Test {
 protected:
  // Builds a plain-text reply with the given status; each test pushes one per request it expects.
  ScriptedReply Reply(int status, const std::string& body) {
    ScriptedReply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.body = body;
    return reply;
  }
  // Targets the scripted server on its own port, so each fixture instance talks only to its own
  // server.
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // A host where nothing listens.
  std::string DeadHost() const { return "http://127.0.0.1:1"; }

  // Replies pushed here are used in order, one per request.
  ScriptedServer server_;
  // Records the URLs the checker opens; it stays empty unless a download is accepted.
  FakeOpener opener_;
};

TEST_F(UpdateServerTest, QueryGetsTheVersionPageAndTrimsTheAnswer) {
  // Only the first reply serves the first Query; the 404 is left queued for the second Query
  // below.
  server_.Push(Reply(200, " VessaSetup101210.exe \t\r\n"));
  server_.Push(Reply(404, "VessaSetup101210.exe"));
  CUpdateChecker checker(Host(), ProxySetting{}, true);
  ASSERT_TRUE(checker.Query());
  // The leading space survives, so the trim only strips the end of the answer.
  EXPECT_EQ(checker.Answer(), " VessaSetup101210.exe") << "trailing white space only";
  const ReceivedRequest request = server_.Requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "/vorportal/clientVersion");
  EXPECT_EQ(request.Header("User-Agent"), "Vessa client");
  EXPECT_FALSE(checker.Query()) << "HTTP 404 is no answer";
  EXPECT_FALSE(CUpdateChecker(DeadHost(), ProxySetting{}, true).Query());
  // An empty host gives no answer rather than an error.
  EXPECT_FALSE(CUpdateChecker("", ProxySetting{}, true).Query());
}

TEST_F(UpdateServerTest, TrailingLineBreaksAreTrimmed) {
  server_.Push(Reply(200, "vessasetup101203.exe\r\n"));
  // Passing false makes the check interactive, so an up-to-date answer still shows one Information
  // box.
  CUpdateChecker checker(Host(), ProxySetting{}, false);
  ModalAnswerer answerer;
  EXPECT_FALSE(checker.Check());
  EXPECT_EQ(checker.Answer(), "vessasetup101203.exe");
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("当前已是最新版本！"));
  EXPECT_EQ(answerer.Boxes()[0].title, QString::fromUtf8("Vessa 更新"));
  EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Information);
}

TEST_F(UpdateServerTest, QuietCheckIsSilentUnlessSomethingNewerExists) {
  server_.Push(Reply(200, "VessaSetup101203.exe"));
  server_.Push(Reply(200, "VessaSetup101202.exe"));
  ModalAnswerer answerer;
  // Quiet mode (true) shows nothing when the answer is equal, older or unreachable.
  EXPECT_FALSE(CUpdateChecker(Host(), ProxySetting{}, true).Check());
  EXPECT_FALSE(CUpdateChecker(Host(), ProxySetting{}, true).Check());
  EXPECT_FALSE(CUpdateChecker(DeadHost(), ProxySetting{}, true).Check());
  // Events are pumped so that any deferred box would have had its chance to appear before the
  // empty check.
  Pump(50);
  EXPECT_TRUE(answerer.Boxes().empty());
}

TEST_F(UpdateServerTest, InteractiveCheckWithoutServerSaysSo) {
  ModalAnswerer answerer;
  EXPECT_FALSE(CUpdateChecker(DeadHost(), ProxySetting{}, false).Check());
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("暂时无法连接服务器检查更新，请稍后再试！"));
  EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Warning);
}

TEST_F(UpdateServerTest, QuietCheckAsksTwiceAndEndsEvenWhenTheDownloadIsDeclined) {
  server_.Push(Reply(200, "VessaSetup101210.exe"));
  ModalAnswerer answerer({QMessageBox::Ok, QMessageBox::Cancel});
  // Check returns true once a newer build is found, even though the second question was declined.
  EXPECT_TRUE(CUpdateChecker(Host(), ProxySetting{}, true).Check());
  ASSERT_EQ(answerer.Boxes().size(), 2u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("Vessa当前有新版本，请问是否更新?"));
  EXPECT_EQ(answerer.Boxes()[1].text, QString::fromUtf8("当前本地版本为:VessaSetup101203.exe\n"
                                                        "服务器有新版本:VessaSetup101210.exe\n是否立即下载？"));
  for (const SeenBox& box : answerer.Boxes()) {
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons, QMessageBox::Ok | QMessageBox::Cancel);
  }
  // Pumps events so that a queued page open would have shown up in the opener before the empty
  // check.
  Pump(100);
  EXPECT_TRUE(opener_.Calls().empty()) << "declined: no download page";
}

TEST_F(UpdateServerTest, AcceptedDownloadOpensThePage) {
  server_.Push(Reply(200, "VessaSetup101210.exe"));
  server_.Push(Reply(200, "VessaSetup101210.exe"));
  {
    ModalAnswerer answerer({QMessageBox::Cancel});
    // Declining the first question stops the flow there and Check returns false.
    EXPECT_FALSE(CUpdateChecker(Host(), ProxySetting{}, true).Check()) << "the first question declined";
    EXPECT_EQ(answerer.Boxes().size(), 1u);
  }
  ModalAnswerer answerer({QMessageBox::Ok});
  EXPECT_TRUE(CUpdateChecker(Host(), ProxySetting{}, false).Check());
  EXPECT_EQ(answerer.Boxes().size(), 1u) << "interactive: only the second question";
  // The page open may arrive after Check returns, so the test waits for it instead of reading at
  // once.
  const auto calls = opener_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "[" + Host() + "/vorportal/downloadClient]");
}

// The update check takes the proxy of every other call: here a real SOCKS5
// server that asks for a password, which logs where it connected.
TEST_F(UpdateServerTest, TheCheckGoesThroughTheConfiguredProxy) {
  ProxyServer proxy(ProxyServer::Kind::kMicrosocks, "puser", "ppass");
  std::string why;
  ASSERT_TRUE(proxy.Start(why)) << why;
  server_.Push(Reply(200, "VessaSetup101203.exe"));
  CUpdateChecker checker(Host(), ProxySetting{"SOCKS5", proxy.Address(), "puser", "ppass"}, true);
  ASSERT_TRUE(checker.Query());
  EXPECT_EQ(checker.Answer(), "VessaSetup101203.exe");
  EXPECT_NE(proxy.Log().find("connected to 127.0.0.1:" + std::to_string(server_.Port())), std::string::npos)
      << proxy.Log();
  // A wrong password: the proxy refuses, and so the check has no answer.
  server_.Push(Reply(200, "VessaSetup101203.exe"));
  EXPECT_FALSE(CUpdateChecker(Host(), ProxySetting{"SOCKS5", proxy.Address(), "puser", "wrong"}, true).Query());
}

TEST_F(UpdateServerTest, AboutShowsTheBuildAndChecksOnRequest) {
  CAboutDlg about(DeadHost(), ProxySetting{});
  about.show();
  EXPECT_EQ(about.windowTitle(), "About Vessa");
  // Controls are looked up by their numeric ids, 1012 for the version label and 1013 for the check
  // button.
  EXPECT_EQ(FindControl<QLabel>(&about, 1012)->text(), "Version 1.0 (build 101203)");
  ModalAnswerer answerer;
  // The click runs an interactive check against the dead host, hence the single warning box.
  FindControl<QPushButton>(&about, 1013)->click();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].text, QString::fromUtf8("暂时无法连接服务器检查更新，请稍后再试！"));
  EXPECT_TRUE(about.isVisible());
}
