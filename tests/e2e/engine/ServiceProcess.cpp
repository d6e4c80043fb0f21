/*
 * Starts programs with posix_spawn and follows them. ChildProgram builds its own argument and
 * environment blocks and either pipes standard output (and optionally error) back for ReadSome to
 * collect, or appends it to a file. It then waits by polling or blocking, and RunProgram is the
 * run-to-end form. ServiceProcess builds vessa-service command lines from its data folder and
 * optional database, runs administration commands through RunProgram, and serves through a
 * ChildProgram whose first line gives the port. When the scaled form is wanted, every call goes to
 * ScaledService instead.
 */
#include "tests/e2e/engine/ServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/e2e/engine/ScaledForm.h"
#include "tests/support/PostgresServer.h"

// The process environment, copied entry by entry into each child's environment block.
extern char** environ;

namespace {

// argv and envp for posix_spawn, kept alive with their strings.
struct Arguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  // The pointers point into texts, which is not changed after this, so they stay valid while the
  // object lives; the final nullptr ends the array as posix_spawn expects.
  explicit Arguments(std::vector<std::string> all) : texts(std::move(all)) {
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with `added` entries replacing those of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> all;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto sameName = [&](const std::string& add) { return NameOf(add) == NameOf(text); };
    // An inherited entry survives only if no added entry has its name. With PATH=/bin inherited
    // and {"PATH=/x"} added, PATH=/bin is dropped and PATH=/x is appended at the end.
    if (std::none_of(added.begin(), added.end(), sameName)) all.push_back(text);
  }
  all.insert(all.end(), added.begin(), added.end());
  return all;
}

}  // namespace

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* output,
               const std::vector<std::string>& environment) {
  ChildProgram child;
  // A program that cannot be spawned gives -1 without waiting; otherwise Start's default sends
  // both standard output and error to the pipe that Wait drains.
  if (!child.Start(program, args, environment)) return -1;
  const int code = child.Wait();
  if (output) *output = child.Output();
  return code;
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) {
    // A child still running is asked to end with SIGTERM and then reaped; one that ignores SIGTERM
    // keeps this destructor waiting.
    Signal(SIGTERM);
    Wait();
  }
}

bool ChildProgram::Spawn(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, posix_spawn_file_actions_t& actions) {
  // Cleared so that output of an earlier child of this object is not mixed with the new one's.
  output_.clear();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Arguments arguments(argv);
  Arguments environmentBlock(EnvironmentWith(environment));
  // posix_spawn does not search PATH, so the program must be given as a path; both blocks live
  // until this returns.
  const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments.get(), environmentBlock.get());
  // The file actions are destroyed here in every case, so callers must not destroy them again.
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) pid_ = -1;
  return error == 0;
}

bool ChildProgram::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, bool withStderr) {
  int pipeEnds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copies on descriptors 1 (and 2)
  // reach it, since dup2 clears that flag.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  if (withStderr) posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  const bool started = Spawn(program, args, environment, actions);
  // The parent's write end must be closed, or reading would never see end of file once the child
  // exits.
  close(pipeEnds[1]);
  if (!started) {
    close(pipeEnds[0]);
    return false;
  }
  readEnd_ = pipeEnds[0];
  return true;
}

bool ChildProgram::StartToFile(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on the file before 2 becomes a copy of it, so both append through one
  // descriptor. Standard input reads /dev/null, and readEnd_ is left as it was.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  return Spawn(program, args, environment, actions);
}

// The program's own high-water mark (VmHWM). The rusage of a waited child
// would not do: its peak counts the memory of the test process that
// started it, since the program began as a copy of it.
void ChildProgram::SamplePeakRss() {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string field;
  long kib = 0;
  while (status >> field) {
    // Reads token by token until "VmHWM:"; the number after it is in KiB and only the largest
    // sample is kept. A process already gone leaves the peak unchanged.
    if (field == "VmHWM:" && status >> kib) {
      peakRssKiB_ = std::max(peakRssKiB_, kib);
      return;
    }
  }
}

bool ChildProgram::WaitFor(int timeoutMs, int& code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pid_ <= 0) {
      code = -1;
      return true;
    }
    int status = 0;
    // WNOHANG polls instead of blocking, so the deadline holds and memory is sampled every 5 ms; a
    // waitpid error counts as the end with code -1.
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended != 0) {
      pid_ = -1;
      code = ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    SamplePeakRss();
    // The deadline is checked after sampling, so a timeout of 0 still gives one check and one
    // sample.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProgram::ReadSome(int timeoutMs) {
  if (readEnd_ < 0) return false;
  pollfd ready{readEnd_, POLLIN, 0};
  // A timeout or poll error returns false but keeps the pipe open; a timeout of -1 waits without
  // limit.
  if (poll(&ready, 1, timeoutMs) != 1) return false;
  char buffer[4096];
  const ssize_t got = read(readEnd_, buffer, sizeof buffer);
  // An interrupted read counts as progress so the caller polls again.
  if (got < 0 && errno == EINTR) return true;
  // End of file or a read error closes the read end; every later call returns false at once.
  if (got <= 0) {
    close(readEnd_);
    readEnd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool ChildProgram::WaitForOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is recomputed each round; when it runs out or the pipe ends, one last
    // look at the collected output decides.
    if (left <= 0 || !ReadSome(static_cast<int>(left))) return output_.find(text) != std::string::npos;
  }
  return true;
}

void ChildProgram::Signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

int ChildProgram::Wait() {
  // Drains the pipe to end of file before reaping, so a child blocked on a full pipe can finish;
  // with no pipe this loop ends at once.
  while (ReadSome(-1)) {
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t ended = waitpid(pid_, &status, 0);
  // pid_ is cleared whatever waitpid returned, so a child is never reaped twice.
  pid_ = -1;
  if (ended <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServiceProcess::ServiceProcess(std::string dataFolder) : data_(std::move(dataFolder)) {
  if (ScaledFormWanted()) {
    // The scaled form sets up its own instances; no init command runs on the data folder.
    scaled_ = std::make_unique<ScaledService>(data_);
    return;
  }
  std::string error;
  if (TestsUsePostgres()) database_ = NewTestDatabase(error);
  // Without its database the service cannot start: the test fails there.
  if (TestsUsePostgres() && database_.empty()) std::cerr << "no PostgreSQL database for the service: " << error << "\n";
  // The data folder (and the database, if any) is initialised by the service's own init command
  // before any Start.
  Admin({"init"});
}

ServiceProcess::~ServiceProcess() = default;

std::vector<std::string> ServiceProcess::Where() const {
  std::vector<std::string> where = {"--data", data_};
  if (!database_.empty()) where.insert(where.end(), {"--db", database_});
  return where;
}

int ServiceProcess::Admin(const std::vector<std::string>& args, std::string* output) {
  if (scaled_) return scaled_->Admin(args, output);
  std::vector<std::string> all = Where();
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(VESSA_SERVICE_PROGRAM, all, output);
}

bool ServiceProcess::Start(const std::vector<std::string>& serveOptions, int port) {
  if (scaled_) {
    // Each instance comes back on its own port, HAProxy stays on its own.
    if (!scaled_->Start(serveOptions)) return false;
    port_ = scaled_->Port();
    return true;
  }
  std::vector<std::string> args = Where();
  args.insert(args.end(), {"serve", "--port", std::to_string(port)});
  args.insert(args.end(), serveOptions.begin(), serveOptions.end());
  // Standard error stays the test's: the pipe is read only up to this line.
  if (!server_.Start(VESSA_SERVICE_PROGRAM, args, {}, false) || !server_.WaitForOutput("\n")) return false;
  const std::string& line = server_.Output();
  const std::size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
  port_ = std::atoi(line.c_str() + colon + 1);
  return port_ > 0;
}

void ServiceProcess::Stop() {
  if (scaled_) return scaled_->StopInstances(SIGTERM);
  server_.Signal(SIGTERM);
  server_.Wait();
}

void ServiceProcess::Kill() {
  // Like Stop, but SIGKILL leaves the service no chance to finish anything.
  if (scaled_) return scaled_->StopInstances(SIGKILL);
  server_.Signal(SIGKILL);
  server_.Wait();
}

std::string ServiceProcess::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

long long ServiceProcess::Counter(const std::string& name) {
  std::string text;
  Admin({"stats"}, &text);
  std::istringstream lines(text);
  std::string key;
  long long value = 0;
  // The stats output is read as whitespace-separated name and number pairs; reading stops at the
  // first pair that fails to parse, and an absent name gives 0.
  while (lines >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

std::string ServiceProcess::ChunkBytes(const std::string& md5, const std::string& storageKey) const {
  if (scaled_) return scaled_->ChunkBytes(md5, storageKey);
  std::ifstream file(ChunkFile(storageKey), std::ios::binary);
  // A missing file leaves the stream failed and both iterators equal, giving an empty string.
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t ServiceProcess::StoredChunks() const {
  if (scaled_) return scaled_->StoredObjects();
  std::size_t count = 0;
  std::error_code error;
  // The error_code forms make a missing chunks folder count 0 instead of throwing; every entry
  // counts, whatever its kind.
  for (auto it = std::filesystem::directory_iterator(data_ + "/chunks", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}
