/*
 * Checks what CSyncOutput writes for engine notices and progress snapshots in its line and
 * terminal styles and in quiet mode, and how it writes sizes and durations. Printed captures every
 * byte in memory through open_memstream so whole outputs can be compared exactly, and Uploading
 * builds snapshots of a 3-file, 200 MiB upload at 50 MiB/s.
 */
#include "cli/SyncOutput.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>

namespace {

// Everything a CSyncOutput printed.
class Printed {
 public:
  // buffer_ and size_ are declared before file_, so they are set before open_memstream takes their
  // addresses.
  Printed() : file_(open_memstream(&buffer_, &size_)) {}
  // The stream is closed before the buffer is freed, since the buffer belongs to the caller once
  // the stream is closed.
  ~Printed() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    // open_memstream publishes buffer_ and size_ only on a flush or close, so Text flushes first.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

CSyncProgress::Snapshot Uploading(int64_t filesDone, int64_t bytesDone) {
  CSyncProgress::Snapshot progress;
  progress.phase = CSyncProgress::Phase::kUpload;
  progress.filesDone = filesDone;
  progress.filesTotal = 3;
  progress.bytesDone = bytesDone;
  progress.bytesTotal = 200 << 20;
  progress.bytesPerSecond = 50 << 20;
  // Integer division: with 50 MiB done, (200 - 50) / 50 = 3 seconds ("0:03"); with 100 MiB done,
  // 2.
  progress.secondsLeft = (progress.bytesTotal - bytesDone) / progress.bytesPerSecond;
  return progress;
}

TEST(SyncOutputTest, IntoAPipeEveryNoticeIsOnePlainLine) {
  Printed printed;
  // In the line style each notice prints as "kind: text", a newline inside the text becomes "?" so
  // one notice stays one line, and progress is not printed.
  CSyncOutput output(CSyncOutput::Style::kLines, false, printed.file());
  output.Notice("status", "下载新文件: /a\nb.txt");
  output.Progress(Uploading(1, 100 << 20));  // never drawn here
  output.Notice("tray", "2 alice");
  output.Finish();
  EXPECT_EQ(printed.Text(), "status: 下载新文件: /a?b.txt\ntray: 2 alice\n");
}

TEST(SyncOutputTest, OnATerminalTheProgressLineIsRedrawnAndLinesGoAboveIt) {
  Printed printed;
  // On a terminal the progress line is drawn after "\r\033[K" (return and erase the line); a
  // notice erases it, prints its own line, then redraws the last progress. Notices are reworded
  // ("logged in alice" becomes "Logged in as alice", a tray text becomes "Synchronised: ..."), and
  // "message" notices print nothing.
  CSyncOutput output(CSyncOutput::Style::kTerminal, false, printed.file());
  output.Notice("icon", "logged in alice");
  output.Notice("message", "Connecting Auth...");  // the engine's bookkeeping stays in the log
  output.Progress(Uploading(0, 50 << 20));
  output.Notice("status", "上传新文件: /big.bin");
  output.Progress(Uploading(1, 100 << 20));
  output.Notice("tray", "2 alice - 已同步，4 个项目除外");
  // An empty snapshot erases the progress line without drawing a new one, which is the final
  // "\r\033[K" in the expected text.
  output.Progress({});
  output.Finish();
  const std::string first = "Uploading 0/3 files, 50.0 MiB/200.0 MiB (25%), 50.0 MiB/s, 0:03 left";
  const std::string second = "Uploading 1/3 files, 100.0 MiB/200.0 MiB (50%), 50.0 MiB/s, 0:02 left";
  EXPECT_EQ(printed.Text(), "Logged in as alice\n"
                            "\r\033[K" + first +
                            "\r\033[K上传新文件: /big.bin\n" + first +
                            "\r\033[K" + second +
                            "\r\033[KSynchronised: 已同步，4 个项目除外\n" + second +
                            "\r\033[K");
}

TEST(SyncOutputTest, QuietSaysOnlyErrorsQuestionsAndHowARunEnded) {
  // Quiet keeps only the error and the last tray notice: the line style prints both raw, while the
  // terminal prints the error bare and reports "0 alice" as an unfinished run; the "1 alice" tray
  // and the status notice print nothing in either style.
  for (const auto style : {CSyncOutput::Style::kLines, CSyncOutput::Style::kTerminal}) {
    Printed printed;
    CSyncOutput output(style, true, printed.file());
    output.Notice("status", "上传新文件: /a");
    output.Notice("tray", "1 alice");
    output.Progress(Uploading(1, 1));
    output.Notice("error", "disk full");
    output.Notice("tray", "0 alice");
    output.Finish();
    EXPECT_EQ(printed.Text(), style == CSyncOutput::Style::kLines
                                  ? "error: disk full\ntray: 0 alice\n"
                                  : "disk full\nThe run ended unfinished (details in the log)\n");
  }
}

TEST(SyncOutputTest, SizesAndDurationsReadAsAPersonWritesThem) {
  EXPECT_EQ(CSyncOutput::Size(0), "0 B");
  EXPECT_EQ(CSyncOutput::Size(1023), "1023 B");
  EXPECT_EQ(CSyncOutput::Size(1536), "1.5 KiB");
  EXPECT_EQ(CSyncOutput::Size(int64_t{3} << 30), "3.0 GiB");
  EXPECT_EQ(CSyncOutput::Duration(0.4), "0:00");
  EXPECT_EQ(CSyncOutput::Duration(62), "1:02");
  EXPECT_EQ(CSyncOutput::Duration(3723), "1:02:03");
}

}  // namespace
