// The system-bus listener against logind and NetworkManager stand-ins on a
// private bus: the link as read at start and as it changes, sleep and wake
// with the delay lock, and a bus without the services or no bus at all.
#include "platform/SystemEvents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SystemServices.h"

namespace {

using platform::NetworkLink;

// Records what the listener tells, as words, and the lines it logs.
class Recorder : public platform::ISystemEventHandler {
 public:
  void BeforeSleep() override { Add("sleep"); }
  void AfterWake() override { Add("wake"); }
  // Writes the link as "link <connectivity> <state> <metered>", so {4, 70, 2} becomes "link 4 70
  // 2".
  void LinkChanged(const NetworkLink& link) override {
    Add("link " + std::to_string(link.connectivity) + " " + std::to_string(link.state) + " " +
        std::to_string(link.metered));
  }
  void Log(const std::string& line) { Add("log " + line); }

  // Matches against every event recorded so far, so an event that came before the wait still
  // counts. Returns false after the timeout, ten seconds by default.
  bool WaitFor(const std::string& event, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& seen : events_) {
        if (seen == event) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  // Notifies while still holding the lock, waking every WaitFor to rescan events_.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The logger captures the recorder by reference, so the recorder must outlive the returned
// listener. The handler is set only after FollowSystemBus returns.
std::unique_ptr<platform::ISystemEvents> Follow(Recorder& recorder) {
  auto events = platform::FollowSystemBus([&recorder](const std::string& line) { recorder.Log(line); });
  events->SetHandler(&recorder);
  return events;
}

// Polls Link every 10 ms, up to 1000 times: about ten seconds.
bool WaitForLink(const platform::ISystemEvents& events, const NetworkLink& wanted) {
  for (int i = 0; i < 1000; ++i) {
    if (events.Link() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SystemEventsTest, FollowsTheLinkFromItsFirstReadingOn) {
  SystemServices services;
  ASSERT_TRUE(services.Started());
  // The link is set before the listener starts, so reaching it proves the first reading, not a
  // change signal.
  services.SetLink(4, 70, 2);
  Recorder recorder;
  auto events = Follow(recorder);
  ASSERT_TRUE(WaitForLink(*events, {4, 70, 2}));

  services.SetLink(1, 20, 2);
  EXPECT_TRUE(recorder.WaitFor("link 1 20 2"));
  EXPECT_TRUE(events->Link().Offline());
  services.SetLink(4, 70, 1);
  EXPECT_TRUE(recorder.WaitFor("link 4 70 1"));
  EXPECT_TRUE(events->Link().Metered());
  EXPECT_TRUE(events->Link().FullyUp());
}

TEST(SystemEventsTest, NetworkManagerLeavingMakesTheLinkUnknownUntilItComesBack) {
  SystemServices services;
  ASSERT_TRUE(services.Started());
  services.SetLink(1, 20, 1);
  Recorder recorder;
  auto events = Follow(recorder);
  ASSERT_TRUE(WaitForLink(*events, {1, 20, 1}));
  ASSERT_TRUE(services.SetNetworkManagerRunning(false));
  // When NetworkManager leaves, the link goes back to the empty NetworkLink, reported as all
  // zeros.
  EXPECT_TRUE(recorder.WaitFor("link 0 0 0"));
  ASSERT_TRUE(services.SetNetworkManagerRunning(true));
  EXPECT_TRUE(WaitForLink(*events, {1, 20, 1}));
}

TEST(SystemEventsTest, SleepWaitsForTheHandlerAndTheLockComesBackAfterTheWake) {
  SystemServices services;
  ASSERT_TRUE(services.Started());
  Recorder recorder;
  auto events = Follow(recorder);
  // The listener takes one delay lock as it starts.
  ASSERT_TRUE(services.WaitForLocksHeld(1));

  services.Sleep(true);
  ASSERT_TRUE(recorder.WaitFor("sleep"));
  EXPECT_EQ(services.LocksHeld(), 1);  // held until the handler is ready
  // ReadyForSleep releases the held lock, letting the sleep go ahead.
  events->ReadyForSleep();
  EXPECT_TRUE(services.WaitForLocksHeld(0));

  services.Sleep(false);
  EXPECT_TRUE(recorder.WaitFor("wake"));
  // After the wake, the listener takes a fresh lock, which makes two granted in all.
  EXPECT_TRUE(services.WaitForLocksHeld(1));
  events->ReadyForSleep();  // late: the new lock stays for the next sleep
  EXPECT_EQ(services.LocksHeld(), 1);
  EXPECT_EQ(services.LocksGranted(), 2);
}

TEST(SystemEventsTest, WithoutAHandlerTheSleepDoesNotWait) {
  SystemServices services;
  ASSERT_TRUE(services.Started());
  // No logger and no handler: the lock is released at once, without waiting for ReadyForSleep.
  auto events = platform::FollowSystemBus(nullptr);
  ASSERT_TRUE(services.WaitForLocksHeld(1));
  services.Sleep(true);
  EXPECT_TRUE(services.WaitForLocksHeld(0));
}

TEST(SystemEventsTest, ARefusedLockStillReportsTheSleep) {
  // With these options no lock is granted, as LocksGranted of 0 shows, yet the sleep still reaches
  // the handler.
  SystemServices services({true, true, false});
  ASSERT_TRUE(services.Started());
  Recorder recorder;
  auto events = Follow(recorder);
  // Waiting for this line ensures the listener follows logind before the sleep is signalled.
  ASSERT_TRUE(recorder.WaitFor("log Following logind's sleep and wake-up"));
  services.Sleep(true);
  EXPECT_TRUE(recorder.WaitFor("sleep"));
  events->ReadyForSleep();
  EXPECT_EQ(services.LocksGranted(), 0);
}

// Without the services, or without any bus, nothing is told and the link
// stays unknown; at most one line is logged.
TEST(SystemEventsTest, NothingToFollowLeavesTheLinkUnknown) {
  struct Case {
    const char* name;
    bool bus;
  };
  for (const Case& c : {Case{"bus without the services", true}, Case{"no bus", false}}) {
    SCOPED_TRACE(c.name);
    SystemServices services({false, false, true});
    ASSERT_TRUE(services.Started());
    // Points the system bus address at a socket path that does not exist, so connecting fails.
    if (!c.bus) setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vessa-test-bus", 1);
    Recorder recorder;
    auto events = Follow(recorder);
    // Gives the listener 300 ms to find nothing, or fail, before the link is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events->Link(), NetworkLink{});
    events->ReadyForSleep();  // nothing held: nothing happens
    // Destroying the listener first means no event can arrive after they are read.
    events.reset();
    const std::vector<std::string> told = recorder.Events();
    EXPECT_LE(told.size(), 1u);
    for (const std::string& event : told) EXPECT_EQ(event.rfind("log No system bus", 0), 0u) << event;
  }
}

}  // namespace
