#pragma once
// How vessa-sync tells what it does. Into a pipe or a file: one plain line
// per notice of the engine ("status: TEXT", "tray: STATE TIP", "balloon:
// TITLE: TEXT", "message: TEXT", "icon: logged in USER", "icon: logged out",
// "question: TEXT -> OK|Cancel", "error: TEXT", "conflict: PATH OF THE
// COPY", "resolved: WHAT WAS DONE"), never a control character.
// On a terminal: lines for a person (what is being moved, how a run ended,
// questions and errors) and, while files travel, one progress line redrawn
// in place. Quiet: only errors, questions, settled conflicts and how each
// run ended. Any
// thread.
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/SyncProgress.h"

class CSyncOutput {
 public:
  enum class Style { kLines, kTerminal };

  CSyncOutput(Style style, bool quiet, std::FILE* out) : style_(style), quiet_(quiet), out_(out) {}

  // A notice under its plain line's kind: "status", "tray", "balloon",
  // "message", "icon", "question", "error". For "tray" the text is
  // "STATE TIP".
  void Notice(const std::string& kind, const std::string& text);
  // Redraws the progress line (on a terminal, while files travel).
  void Progress(const CSyncProgress::Snapshot& progress);
  // Clears a progress line left on the terminal.
  void Finish();

  // "45.2 MiB", "3.0 GiB": a size for a person.
  static std::string Size(int64_t bytes);
  // "0:21", "1:02:03".
  static std::string Duration(double seconds);
  // The progress line's text.
  static std::string ProgressText(const CSyncProgress::Snapshot& progress);

 private:
  void Print(const std::string& line);
  void ClearProgress();
  std::string HumanLine(const std::string& kind, const std::string& text);

  const Style style_;
  const bool quiet_;
  std::FILE* out_;
  std::mutex mutex_;
  std::string progress_;  // the progress line on the screen, "" when none
  std::string lastStatus_;
};
