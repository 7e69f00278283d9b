/*
 * Makes one-shot timers that deliver a wall time on a channel of capacity 1, for a real clock and
 * for one that moves only when told to. Real timers wait in a map ordered by due time, and one
 * shared thread, started with the first timer that has to wait, sends to each when it falls due.
 * The fake clock keeps a list instead, and Advance fires its timers on the calling thread. In
 * both, a mutex guards the pending set, and a timer leaves it either by firing or by Stop.
 */
#include "kit/clock.h"
#include "kit/task.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace bm::kit {

void Clock::Sleep(Duration d) {
  auto t = NewTimer(d);
  t->C().Recv();
}

namespace {

// All real timers share one thread that sleeps until the earliest due time.
class TimerService {
 public:
  struct Entry;
  using Key = std::pair<MonoTime, uint64_t>;

  class RealTimer : public Timer {
   public:
    RealTimer(TimerService* svc) : svc_(svc), ch_(1) {}
    Chan<WallTime>& C() override { return ch_; }
    bool Stop() override { return svc_->Cancel(this); }
    TimerService* svc_;
    Chan<WallTime> ch_;
    Key key_{};
    bool pending_ = false;
  };

  static TimerService& Get() {
    // Leaked on purpose: timers may be in use while the process exits.
    static TimerService* svc = new TimerService();
    return *svc;
  }

  std::shared_ptr<Timer> Start(Duration d) {
    auto t = std::make_shared<RealTimer>(this);
    // Such a timer is never pending: its value is already in the channel, and Stop returns false.
    if (d <= Duration::zero()) {
      t->ch_.TrySend(std::chrono::system_clock::now());
      return t;
    }
    std::lock_guard<std::mutex> g(mu_);
    // The sequence number keeps keys unique; with equal due times alone, emplace would drop the
    // second timer.
    t->key_ = {std::chrono::steady_clock::now() + d, seq_++};
    t->pending_ = true;
    timers_.emplace(t->key_, t);
    if (!thread_started_) {
      thread_started_ = true;
      Go([this] { Loop(); });
    }
    // The service thread already waits for an earlier timer; it needs waking
    // only when this one comes first.
    if (timers_.begin()->first == t->key_) cv_.notify_one();
    return t;
  }

  bool Cancel(RealTimer* t) {
    std::lock_guard<std::mutex> g(mu_);
    // False also after firing, when the value may still sit unread in the channel.
    if (!t->pending_) return false;
    t->pending_ = false;
    timers_.erase(t->key_);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = timers_.begin();
      // A copy: Cancel may erase the entry while we wait.
      const MonoTime due = it->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(l, due);
        continue;
      }
      // Empty when the owner dropped the timer without Stop; its entry stays until due and then
      // goes without sending.
      std::shared_ptr<RealTimer> t = it->second.lock();
      timers_.erase(it);
      if (t) {
        t->pending_ = false;
        // Cannot block the thread while it holds the mutex: TrySend never waits, and the one slot
        // is free for the only send.
        t->ch_.TrySend(std::chrono::system_clock::now());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<RealTimer>> timers_;
  uint64_t seq_ = 0;
  bool thread_started_ = false;
};

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> NewTimer(Duration d) override { return TimerService::Get().Start(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock();
  return *c;
}

// The clock's list shares ownership, so a pending fake timer survives its owner, unlike a real
// one.
struct FakeClock::FakeTimer : Timer {
  explicit FakeTimer(FakeClock* c) : clock(c), ch(1) {}
  Chan<WallTime>& C() override { return ch; }
  bool Stop() override {
    std::lock_guard<std::mutex> g(clock->mu_);
    auto& v = clock->timers_;
    auto it = std::find_if(v.begin(), v.end(), [&](auto& p) { return p.get() == this; });
    if (it == v.end()) return false;
    v.erase(it);
    return true;
  }
  FakeClock* clock;
  Chan<WallTime> ch;
  MonoTime due;
  uint64_t seq = 0;
};

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime() + std::chrono::hours(1)) {}
FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

MonoTime FakeClock::Mono() {
  std::lock_guard<std::mutex> g(mu_);
  return mono_;
}

std::shared_ptr<Timer> FakeClock::NewTimer(Duration d) {
  auto t = std::make_shared<FakeTimer>(this);
  std::lock_guard<std::mutex> g(mu_);
  if (d <= Duration::zero()) {
    t->ch.TrySend(wall_);
    return t;
  }
  static uint64_t seq = 0;
  t->due = mono_ + d;
  t->seq = seq++;
  timers_.push_back(t);
  // Wakes WaitForTimers, which counts only pending timers, not those fired at once above.
  cv_.notify_all();
  return t;
}

// Steps from one due time to the next: with timers at 3 s and 5 s, Advance(10 s) sends at 3, then
// at 5, then moves to 10. A timer started meanwhile fires too if it is due by the end and listed
// before the last look.
void FakeClock::Advance(Duration d) {
  MonoTime end;
  {
    std::lock_guard<std::mutex> g(mu_);
    end = mono_ + d;
  }
  for (;;) {
    std::shared_ptr<FakeTimer> next;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        // Timers due together fire in the order they were created.
        return a->due < b->due || (a->due == b->due && a->seq < b->seq);
      });
      if (it == timers_.end() || (*it)->due > end) {
        wall_ += end - mono_;
        mono_ = end;
        return;
      }
      next = *it;
      timers_.erase(it);
      wall_ += next->due - mono_;
      mono_ = next->due;
    }
    // Sent after unlocking, because Now takes the same mutex.
    next->ch.TrySend(Now());
  }
}

void FakeClock::AdvanceTo(WallTime t) {
  Duration d;
  {
    std::lock_guard<std::mutex> g(mu_);
    d = t - wall_;
  }
  // A time already reached changes nothing, so the clock never goes back here.
  if (d > Duration::zero()) Advance(d);
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> g(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The timeout runs in real time, not on this clock.
  return cv_.wait_for(l, timeout, [&] { return timers_.size() >= n; });
}

}  // namespace bm::kit
