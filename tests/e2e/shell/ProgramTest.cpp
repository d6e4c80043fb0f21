// The desktop client as a user starts it: the vessa program itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/engine/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The log files the program wrote under `folder`, whole.
std::string LogsBelow(const std::string& folder) {
  std::string logs;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") logs += ReadFile(entry.path());
  }
  return logs;
}

// SIGTERM (a user unit stopped, the session's end) and Ctrl-C leave as the
// menu's 退出 does: exit status 0 and the log closed by its separator, even
// while the login dialog waits for the user.
TEST(ProgramTest, AStopSignalEndsTheClientAsItsExitCommandDoes) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir home;
    const std::vector<std::string> environment = {
        "QT_QPA_PLATFORM=offscreen", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / "config",
        "XDG_STATE_HOME=" + home / "state", "XDG_RUNTIME_DIR=" + home.path()};
    ChildProgram vessa;
    ASSERT_TRUE(vessa.Start(VESSA_PROGRAM, {}, environment));
    // Started once its log has lines (the login dialog then waits).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LogsBelow(home.path()).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(LogsBelow(home.path()), "") << "no log: " << vessa.Output();
    vessa.Signal(signal);
    int code = -2;
    ASSERT_TRUE(vessa.WaitFor(20000, code)) << "still running after signal " << signal;
    EXPECT_EQ(code, 0) << signal << vessa.Output();
    const std::string logs = LogsBelow(home.path());
    const std::size_t lastLine = logs.rfind('\n', logs.size() - 2);
    EXPECT_EQ(logs.compare(lastLine + 1, 10, std::string(10, '-')), 0) << "not closed: " << logs;
  }
}

}  // namespace
