// Time, injected. Components that align to the wall clock, measure deadlines,
// back off or rate-limit take a Clock&; production passes SystemClock(), tests a
// FakeClock that they advance by hand. Deadlines use the monotonic reading, the
// wall clock is for alignment and time stamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/chan.h"

namespace bm::kit {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-shot timer. C() receives the wall time of firing once (capacity 1).
class Timer {
 public:
  virtual ~Timer() = default;
  virtual Chan<WallTime>& C() = 0;
  // Cancels a pending timer; true if it had not fired yet.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Mono() = 0;
  // A timer that fires after d (at once when d <= 0).
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // Blocks the caller for d.
  void Sleep(Duration d);
};

// The real clocks. Timers are served by one background thread.
Clock& SystemClock();

// A clock that moves only when told to. Timers fire, in order of their due time,
// when Advance passes it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start);
  ~FakeClock() override;
  WallTime Now() override;
  MonoTime Mono() override;
  std::shared_ptr<Timer> NewTimer(Duration d) override;

  // Moves both readings forward by d, firing the timers that fall due on the way
  // (the clock reads each timer's due time while it fires).
  void Advance(Duration d);
  // Moves the wall reading to t (forward only) as Advance does.
  void AdvanceTo(WallTime t);
  size_t PendingTimers();
  // How long a test waits, by default, for another thread to reach its timed
  // wait: far beyond what a loaded machine takes, so that only a fault runs
  // into it. The tests' waits share it (bm::testing::kPatience).
  static constexpr std::chrono::seconds kPatience{60};
  // Test synchronisation: waits (real time, up to `timeout`) until at least n
  // timers are pending, i.e. until a task has reached its timed wait.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = kPatience);

 private:
  struct FakeTimer;
  std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<std::shared_ptr<FakeTimer>> timers_;
};

}  // namespace bm::kit
