/*
 * Keeps a transfer phase's counts under one mutex, except the moved bytes, which the lanes add to
 * an atomic without locking. Begin resets the counters and the clock, FileDone and AddBytes
 * advance them, End marks the run idle, and Take combines them into a snapshot with its rate and
 * time left.
 */
#include "engine/SyncProgress.h"

#include <algorithm>

int CSyncProgress::Snapshot::Percent() const {
  // Integer percent, truncated: 50 of 200 bytes gives 25. The file counts are used only when the
  // phase has no byte total.
  if (bytesTotal > 0) return static_cast<int>(std::min<int64_t>(100, bytesDone * 100 / bytesTotal));
  if (filesTotal > 0) return static_cast<int>(std::min<int64_t>(100, filesDone * 100 / filesTotal));
  return 0;
}

void CSyncProgress::Begin(Phase phase, int64_t files, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
  filesTotal_ = files;
  bytesTotal_ = bytes;
  filesDone_ = 0;
  bytesOfDoneFiles_ = 0;
  bytesMoved_ = 0;
  start_ = Clock::now();
}

void CSyncProgress::FileDone(int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts nothing outside a phase or past the total, so filesDone never exceeds filesTotal.
  if (phase_ == Phase::kIdle || filesDone_ >= filesTotal_) return;
  ++filesDone_;
  bytesOfDoneFiles_ += std::max<int64_t>(size, 0);
}

void CSyncProgress::AddBytes(int64_t bytes) { bytesMoved_ += bytes; }

void CSyncProgress::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = Phase::kIdle;
}

// Bytes done: those moved, or those of the files done when more (a file
// whose chunks the service had already moves nothing), never past the total.
CSyncProgress::Snapshot CSyncProgress::Take() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Snapshot snapshot;
  snapshot.phase = phase_;
  snapshot.filesDone = filesDone_;
  snapshot.filesTotal = filesTotal_;
  snapshot.bytesTotal = bytesTotal_;
  // Moved 300 and done files of 500 bytes against a total of 400 give min(400, max(300, 500)) =
  // 400.
  snapshot.bytesDone = std::min(bytesTotal_, std::max(bytesMoved_.load(), bytesOfDoneFiles_));
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // The rate needs half a second and some bytes; until then secondsLeft stays -1. For 1000 of 3000
  // bytes in 2 s: 500 B/s, 4 s left.
  if (phase_ != Phase::kIdle && seconds > 0.5 && snapshot.bytesDone > 0) {
    snapshot.bytesPerSecond = static_cast<double>(snapshot.bytesDone) / seconds;
    snapshot.secondsLeft = static_cast<double>(snapshot.bytesTotal - snapshot.bytesDone) / snapshot.bytesPerSecond;
  }
  return snapshot;
}
