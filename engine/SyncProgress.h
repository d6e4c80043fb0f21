#pragma once
// How far the transfers of a run have come, for the people watching: files
// and bytes done of those the phase found to move, the rate and the time
// left. The worker opens a phase with its totals and counts finished files;
// the lanes add the bytes they move; any thread may take a snapshot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class CSyncProgress {
 public:
  enum class Phase { kIdle, kDownload, kUpload };

  struct Snapshot {
    Phase phase = Phase::kIdle;
    int64_t filesDone = 0;
    int64_t filesTotal = 0;
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    double bytesPerSecond = 0;  // since the phase began
    double secondsLeft = -1;    // -1: not known yet
    int Percent() const;
  };

  // Worker: a phase that moves `files` files of `bytes` bytes in all.
  void Begin(Phase phase, int64_t files, int64_t bytes);
  // Worker: a file of the phase is done (moved, or found there already).
  void FileDone(int64_t size);
  // Any thread: bytes moved to or from the service.
  void AddBytes(int64_t bytes);
  // Worker: the run is over.
  void End();
  Snapshot Take() const;

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::kIdle;
  int64_t filesTotal_ = 0;
  int64_t bytesTotal_ = 0;
  int64_t filesDone_ = 0;
  int64_t bytesOfDoneFiles_ = 0;
  std::atomic<int64_t> bytesMoved_{0};
  Clock::time_point start_;
};
