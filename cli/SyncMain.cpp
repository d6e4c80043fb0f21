// vessa-sync: the sync engine without a window. It logs in with the given or
// remembered login and runs until SIGINT or SIGTERM (then logs out), or with
// --once until the first synchronisation run has ended. What it does is told
// as lines (SyncOutput.h): plain ones into a pipe or file, a person's lines
// and a progress line on a terminal.
//
// Exit status: 0 the run finished (or a clean stop), 1 the run ended
// unfinished, 2 the login failed or was refused, 3 bad arguments or the
// engine could not start, 4 a --resolve choice was refused.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "cli/SyncOptions.h"
#include "cli/SyncOutput.h"
#include "engine/AppLog.h"
#include "engine/FileManagerLink.h"
#include "engine/Work.h"
#include "foundation/Logger.h"
#include "foundation/Util.h"
#include "foundation/Version.h"
#include "platform/ComputerName.h"
#include "platform/MessageQueue.h"
#include "platform/NoticeSink.h"
#include "platform/ProcessMemory.h"
#include "platform/SystemEvents.h"
#include "platform/UserPrompt.h"

namespace {

constexpr int kFinished = 0;
constexpr int kUnfinished = 1;
constexpr int kLoginFailed = 2;
constexpr int kCannotStart = 3;
constexpr int kRefused = 4;  // --resolve: the choice was refused

constexpr uintptr_t kWindow = 1;      // this program as the requester of login and logout
constexpr unsigned kRunEnded = 1;     // wParam 1: finished
constexpr unsigned kSignalled = 2;

int Usage(const std::string& problem) {
  std::fprintf(stderr, "vessa-sync: %s\n%s", problem.c_str(), kSyncUsage);
  return kCannotStart;
}

// Prints the notices; the answers and the end of each run go to the main
// thread's queue. A run ends with the first tray state other than 1 after a 1.
class CPrintingSink : public INoticeSink {
 public:
  CPrintingSink(CMessageQueue& events, CSyncOutput& output) : events_(events), output_(output) {}

  void Send(const Notice& notice) override {
    switch (notice.id) {
      case WM_SHOW_STATUS:
        output_.Notice("status", notice.text);
        break;
      case WM_SET_TRAY_STATE:
        output_.Notice("tray", std::to_string(notice.state) + " " + notice.text);
        TrackRun(notice.state);
        break;
      case WM_SHOW_BALLOON:
        output_.Notice("balloon", notice.title + ": " + notice.text);
        break;
      case WM_SETMESSAGESTRING:
        output_.Notice("message", notice.text);
        break;
      case WM_CONFLICT_COPY:
        output_.Notice("conflict", notice.text);
        break;
      case WM_CONFLICT_RESOLVED:
        output_.Notice(notice.state ? "resolved" : "error", notice.text);
        break;
      default:
        break;
    }
  }
  void ShowLoggedInIcon(const std::string& user) override { output_.Notice("icon", "logged in " + user); }
  void ShowLoggedOutIcon() override { output_.Notice("icon", "logged out"); }
  void Post(uintptr_t window, unsigned message, uintptr_t wParam) override {
    if (window == kWindow) events_.Post(message, wParam);
  }

 private:
  void TrackRun(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == 1) {
      inRun_ = true;
    } else if (inRun_) {
      inRun_ = false;
      events_.Post(kRunEnded, state == 2 ? 1 : 0);
    }
  }

  CMessageQueue& events_;
  CSyncOutput& output_;
  std::mutex mutex_;
  bool inRun_ = false;
};

// Questions are answered OK only under --yes.
class CFlagPrompt : public IUserPrompt {
 public:
  CFlagPrompt(bool yes, CSyncOutput& output) : yes_(yes), output_(output) {}
  bool AskOkCancel(const std::string& text) override {
    output_.Notice("question", text + (yes_ ? " -> OK" : " -> Cancel"));
    return yes_;
  }
  void ShowError(const std::string& text) override { output_.Notice("error", text); }

 private:
  bool yes_;
  CSyncOutput& output_;
};

std::string Local(const char* utf8) {
  std::string text = utf8;
  CUtil::Utf8ToAnsi(text);
  return text;
}

// Takes the login as the login dialog does: a different user than the
// remembered one is a new user (full first synchronisation) and must be
// confirmed; the password is remembered; a host name once set is kept.
bool TakeLogin(CWork& work, IUserPrompt& prompt, const SyncOptions& options, std::string password) {
  CConfig& config = work.GetConfig();
  const std::string storedUser = config.Get(CConfig::kLoginUser);
  const std::string user = options.user.empty() ? storedUser : options.user;
  if (password.empty() && user == storedUser) password = config.Get(CConfig::kLoginPasswd);
  if (user.empty() || password.empty()) {
    prompt.ShowError(Local("请输入完整数据"));
    return false;
  }
  if (user != storedUser) {
    if (!storedUser.empty() && !prompt.AskOkCancel(Local("更换用户？ 原用户数据将不再被自动同步到服务器..."))) {
      return false;
    }
    work.SetFirstSync(1);
  }
  config.Set(CConfig::kLoginUser, user);
  config.Set(CConfig::kLoginPasswd, password);
  if (config.Get(CConfig::kHostName).empty()) {
    config.Set(CConfig::kHostName, options.hostName.empty() ? platform::ComputerName() : options.hostName);
  }
  if (!options.authServer.empty()) config.Set(CConfig::kAuthServer, options.authServer);
  work.SetUser(user, password);
  return true;
}

// Waits for the engine's answers, the end of the run and the signals, and
// returns the exit status once the engine has logged out (or never logged in).
// --resolve asks for its choice once logged in and ends with the answer,
// which comes after the run that carried the choice.
int RunUntilDone(CWork& work, CMessageQueue& events, const SyncOptions& options, CSyncOutput& output) {
  const bool resolving = !options.resolvePath.empty();
  bool lastRunFinished = false;
  int status = kFinished;
  bool loggedIn = false;
  bool loggingOut = false;
  bool stopAsked = false;
  const auto logout = [&] {
    if (loggingOut) return;
    loggingOut = true;
    work.Request(WM_WORK_LOGOUT, kWindow);
  };
  work.Request(WM_WORK_LOGIN, kWindow);
  constexpr int kProgressEveryMs = 250;
  for (;;) {
    QueuedMessage event;
    if (!events.Get(event, kProgressEveryMs)) {
      output.Progress(work.Progress());
      continue;
    }
    switch (event.message) {
      case WM_WORK_LOGIN_DONE:
        if (!event.wParam) return kLoginFailed;
        loggedIn = true;
        if (stopAsked) {
          logout();
        } else if (resolving) {
          work.RequestResolve(options.resolvePath, options.resolveChoice, kWindow);
        }
        break;
      case kRunEnded:
        lastRunFinished = event.wParam != 0;
        if (options.once && !resolving && !loggingOut) {
          status = event.wParam ? kFinished : kUnfinished;
          logout();
        }
        break;
      case kSignalled:
        stopAsked = true;
        if (loggedIn) {
          logout();
        } else {
          work.SetLoginCancel(1);  // ends a login that keeps retrying
        }
        break;
      case WM_WORK_RESOLVE_DONE:
        if (!loggingOut) {
          status = !event.wParam ? kRefused : lastRunFinished ? kFinished : kUnfinished;
          logout();
        }
        break;
      case WM_WORK_LOGOUT_DONE:
        return status;
      default:
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  platform::GiveLargeBlocksBack();
  SyncOptions options;
  std::string problem;
  if (!ParseSyncOptions(argc, argv, options, problem)) return Usage(problem);
  if (options.help) {
    std::fputs(kSyncUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vessa-sync %s\n", kVessaVersion);
    return 0;
  }
  std::string password;
  if (!PasswordOfOptions(options, password, problem)) return Usage(problem);

  // The signals are taken by one thread with sigwait; every other thread,
  // the engine's included, inherits the blocked set.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // ends the signal thread
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (!options.root.empty()) {
    std::error_code error;
    const std::string root = std::filesystem::absolute(options.root, error).lexically_normal().string();
    if (error || !CUtil::WriteRootPath(root)) return Usage("cannot store the root folder");
  }
  std::unique_ptr<CLogger> logger = OpenAppLog();
  if (logger) SetAppLogger(logger.get());

  CSyncOutput output(isatty(STDOUT_FILENO) ? CSyncOutput::Style::kTerminal : CSyncOutput::Style::kLines,
                     options.quiet, stdout);
  int status = kCannotStart;
  {
    CMessageQueue events;
    CPrintingSink sink(events, output);
    CFlagPrompt prompt(options.yes, output);
    // Made after the signals are blocked (its thread keeps them so) and
    // before the engine, which follows it until its end.
    const auto systemBus =
        platform::FollowSystemBus([](const std::string& line) { LogText(CLogger::kInfo, "vessa-sync", line); });
    CWork work(sink, prompt);
    if (!work.Init()) {
      prompt.ShowError("Fail to start Worker!");
    } else {
      // Without a window there is nobody to ask about a conflict: the
      // command says how to settle it instead.
      FileManagerHost host{"vessa-sync", kWindow,
                           [](const std::string&) {
                             LogText(CLogger::kInfo, "vessa-sync",
                                     "No web page is opened here: the desktop client opens it");
                           },
                           [&output](const std::string& copy) {
                             LogF(CLogger::kInfo, "vessa-sync", "No dialog here for the conflict copy {%s}",
                                  copy.c_str());
                             output.Notice("message",
                                           "no dialog here: run vessa-sync --resolve '" + copy + "' mine|theirs|both");
                           }};
      const auto fileManagers = ServeFileManagers(work, std::move(host));
      if (options.logLevel >= 0) {
        work.GetConfig().Set(CConfig::kLogLevel, std::to_string(options.logLevel));
        if (logger) logger->SetLevel(options.logLevel);
      }
      if (options.lanes > 0) work.GetConfig().Set(CConfig::kTransferLanes, std::to_string(options.lanes));
      ApplyMeteredOptions(options, work.GetConfig());
      work.FollowSystem(*systemBus);
      if (!StoreScopeOptions(options, work.GetConfig())) prompt.ShowError("Fail to store the left-out folders");
      std::thread signalThread([&] {
        int number = 0;
        if (sigwait(&signals, &number) == 0 && number != SIGUSR1) events.Post(kSignalled, number);
      });
      status = TakeLogin(work, prompt, options, password) ? RunUntilDone(work, events, options, output)
                                                          : kLoginFailed;
      pthread_kill(signalThread.native_handle(), SIGUSR1);
      signalThread.join();
    }
  }
  output.Finish();
  SetAppLogger(nullptr);
  return status;
}
