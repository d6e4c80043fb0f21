/*
 * Turns the engine's notices and progress snapshots into output. Notice drops what quiet mode
 * hides, then either prints the plain "kind: text" line or, for a person, the line HumanLine
 * derives, where repeated status texts and unlisted kinds give nothing. On a terminal one progress
 * line is drawn in place: Print writes each line above it and redraws it, and Finish or an idle
 * snapshot erases it. The mutex guards progress_, lastStatus_ and the writes to out_.
 */
#include "cli/SyncOutput.h"

#include "foundation/Format.h"

namespace {

// A carriage return, then erase to the end of the line: the next text starts at column 0 over
// nothing.
constexpr const char* kClearLine = "\r\033[K";

// A notice stays one line: a control character of a file name (a line
// feed) is printed as "?".
std::string Printable(std::string line) {
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return line;
}

bool EndsARun(const std::string& kind, const std::string& text) {
  // Any tray state other than '1' counts as a run's end; an empty tray text does not.
  return kind == "tray" && !text.empty() && text[0] != '1';
}

// "2 alice - 已同步，4 个项目除外" -> "Synchronised: 已同步，4 个项目除外".
std::string RunEndLine(const std::string& tray) {
  // State '2' reads as synchronised; any other state reaching here is unfinished, since EndsARun
  // filters out '1'. Without " - " only the verdict is printed.
  const std::string how = tray[0] == '2' ? "Synchronised" : "The run ended unfinished (details in the log)";
  const auto dash = tray.find(" - ");
  return dash == std::string::npos ? how : how + ": " + tray.substr(dash + 3);
}

}  // namespace

std::string CSyncOutput::Size(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 1536 bytes gives 1.5, printed "1.5 KiB"; the unit stops at TiB, so larger sizes show as many
  // TiB. Below 1024 the exact count is printed, as in "512 B".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? StrFormat("%lld B", static_cast<long long>(bytes)) : StrFormat("%.1f %s", value, units[unit]);
}

std::string CSyncOutput::Duration(double seconds) {
  // Rounds to the nearest second: 59.6 gives 60, "1:00"; 3723 gives "1:02:03".
  const auto total = static_cast<long long>(seconds + 0.5);
  if (total >= 3600) return StrFormat("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return StrFormat("%lld:%02lld", total / 60, total % 60);
}

std::string CSyncOutput::ProgressText(const CSyncProgress::Snapshot& progress) {
  const char* what = progress.phase == CSyncProgress::Phase::kUpload ? "Uploading" : "Downloading";
  std::string text = StrFormat("%s %lld/%lld files, %s/%s (%d%%)", what, static_cast<long long>(progress.filesDone),
                               static_cast<long long>(progress.filesTotal), Size(progress.bytesDone).c_str(),
                               Size(progress.bytesTotal).c_str(), progress.Percent());
  if (progress.bytesPerSecond > 0) text += ", " + Size(static_cast<int64_t>(progress.bytesPerSecond)) + "/s";
  if (progress.secondsLeft >= 0) text += ", " + Duration(progress.secondsLeft) + " left";
  return text;
}

// The lines a person wants: what moves, how runs end, what to answer. The
// engine's own bookkeeping ("message:" lines) is left to the log.
std::string CSyncOutput::HumanLine(const std::string& kind, const std::string& text) {
  if (kind == "status") {
    // The same status text twice in a row prints once.
    if (text == lastStatus_) return "";
    lastStatus_ = text;
    return text;
  }
  // substr(10) skips "logged in ", so "logged in alice" becomes "Logged in as alice"; any other
  // icon text reads as logged out.
  if (kind == "icon") return text.rfind("logged in ", 0) == 0 ? "Logged in as " + text.substr(10) : "Logged out";
  if (kind == "balloon" || kind == "question" || kind == "error" || kind == "resolved") return text;
  if (kind == "conflict") return "Changed on both sides: your version is kept as " + text;
  if (EndsARun(kind, text)) return RunEndLine(text);
  return "";
}

void CSyncOutput::Notice(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string line = Printable(kind + ": " + text);
  // The quiet filter comes before the style, so it also thins the plain lines.
  if (quiet_ && kind != "error" && kind != "question" && kind != "resolved" && !EndsARun(kind, text)) return;
  if (style_ == Style::kLines) {
    Print(line);
    return;
  }
  const std::string human = HumanLine(kind, text);
  // Printable runs again because HumanLine builds from the raw text.
  if (!human.empty()) Print(Printable(human));
}

void CSyncOutput::Progress(const CSyncProgress::Snapshot& progress) {
  // Read before the lock: style_ and quiet_ are const.
  if (style_ != Style::kTerminal || quiet_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // An idle phase or no files erases the line rather than drawing "0/0 files".
  if (progress.phase == CSyncProgress::Phase::kIdle || progress.filesTotal == 0) {
    ClearProgress();
    return;
  }
  progress_ = ProgressText(progress);
  std::fprintf(out_, "%s%s", kClearLine, progress_.c_str());
  std::fflush(out_);
}

void CSyncOutput::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearProgress();
}

// A line goes above the progress line, which is drawn again under it.
void CSyncOutput::Print(const std::string& line) {
  if (style_ == Style::kTerminal && !progress_.empty()) {
    // No newline after the progress text: the cursor stays on it for the next redraw.
    std::fprintf(out_, "%s%s\n%s", kClearLine, line.c_str(), progress_.c_str());
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void CSyncOutput::ClearProgress() {
  // With no progress line shown, nothing is written, so plain output gets no escape codes.
  if (progress_.empty()) return;
  std::fprintf(out_, "%s", kClearLine);
  std::fflush(out_);
  progress_.clear();
}
