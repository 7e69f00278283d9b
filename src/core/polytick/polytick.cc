/*
 * Runs a phase-aligned timer on one task and hands its ticks to named subscribers. Loop sleeps in
 * Wait, then FanOut walks the subscriber map and decides per entry whether to skip it, replace an
 * unread tick or close the channel. The map holds plain pointers to handles that callers own,
 * which works because a handle removes itself under the ticker's mutex before it dies. Methods
 * ending in Locked expect that mutex to be held already. Shutdown goes from Stop through the
 * closed stop channel to Loop, which ends in CloseAll.
 */
#include "core/polytick/polytick.h"

#include <bit>

#include "kit/fmt.h"

namespace bm::core::polytick {

void detail::FanOut(Ticker& ticker, Tick tick) { ticker.FanOut(tick); }

kit::Result<std::shared_ptr<Ticker>> Ticker::New(kit::Duration period, kit::Duration offset, kit::Clock& clock) {
  if (period <= kit::Duration::zero()) {
    return kit::Errorf("polytick: period must be positive, got %v", period);
  }
  std::shared_ptr<Ticker> t(new Ticker(period, offset, clock));
  // The task gets a bare pointer: a shared one would keep the ticker alive from its own loop, and
  // the destructor, which stops and joins that loop, would not run.
  Ticker* raw = t.get();
  t->task_ = kit::Task([raw] { raw->Loop(); }, kit::Task::Panics::EndProcess);
  return t;
}

Ticker::Ticker(kit::Duration period, kit::Duration offset, kit::Clock& clock)
    : period_(period),
      offset_(offset),
      clock_(clock),
      stop_ch_(kit::MakeChan<kit::Unit>()),
      finish_ch_(kit::MakeChan<kit::Unit>()) {}

Ticker::~Ticker() {
  Stop();
  task_.Join();
}

bool Ticker::Wait(kit::Timer& timer, Tick* tick) {
  bool stopped = false;
  kit::Select sel;
  sel.Recv<kit::Unit>(*stop_ch_, [&](std::optional<kit::Unit>) { stopped = true; });
  sel.Recv<kit::WallTime>(timer.C(), [&](std::optional<kit::WallTime> t) {
    if (t) {
      *tick = *t;
    } else {
      stopped = true;
    }
  });
  sel.Wait();
  if (stopped) timer.Stop();
  return !stopped;
}

void Ticker::Loop() {
  kit::MonoTime start = clock_.Mono();
  if (offset_ >= kit::Duration::zero()) {
    int64_t now = std::chrono::duration_cast<kit::Duration>(clock_.Now().time_since_epoch()).count();
    int64_t period = period_.count();
    int64_t offset = offset_.count();
    // % takes the sign of its left operand, so the second step brings a time before the epoch into
    // 0..period-1. With period 10, offset 3 and now 17, r is 7 and the wait 3 + 10 - 7 = 6, ending
    // at 23.
    int64_t r = ((now % period) + period) % period;
    kit::Duration wait(r == offset ? 0 : r < offset ? offset - r : offset + period - r);
    // Scheduling from the aligned instant rather than from the wake-up keeps
    // the wake-up's latency out of every later tick.
    start += wait;
    if (wait > kit::Duration::zero()) {
      auto timer = clock_.NewTimer(wait);
      Tick ignored;
      if (!Wait(*timer, &ignored)) {
        CloseAll();
        return;
      }
    }
  }
  kit::MonoTime next = start + period_;
  for (;;) {
    auto timer = clock_.NewTimer(next - clock_.Mono());
    Tick tick;
    if (!Wait(*timer, &tick)) break;
    FanOut(tick);
    next += period_;
    kit::MonoTime now = clock_.Mono();
    // Only whole periods are added, so the phase survives: with period 10, next 110 and now 137,
    // next becomes 130, already due, and the one after it is 140.
    if (next <= now) {
      // Fell behind by more than a period: tick once at once, skip the rest.
      next += ((now - next) / period_) * period_;
    }
  }
  CloseAll();
}

void Ticker::FanOut(Tick tick) {
  std::lock_guard<std::mutex> g(mu_);
  // Stop sets the flag before the task has closed the channels; a tick that fires in between is
  // not delivered.
  if (stopped_) return;
  for (auto& [name, s] : subscribers_) {
    if (!s->started_ || s->closed_) continue;
    if (s->ticks_to_skip_ != 0) {
      if (s->ticks_to_skip_ > 0) s->ticks_to_skip_--;  // paused (-1) stays paused
      continue;
    }
    s->ticks_to_skip_ = s->period_ - 1;
    // Taking the old tick back frees the slot for the TrySend below. If the subscriber took it
    // first, TryRecv finds nothing and the delivery counts as a success.
    if (s->ch_.TryRecv()) {
      s->dropped_++;
      dropped_++;
      if (s->min_success_pct_ > 0 && s->RecordLossLocked()) {
        s->nuked_by_lost_ticks_ = true;
        s->CloseLocked();
        continue;
      }
    } else if (s->min_success_pct_ > 0) {
      s->RecordSuccessLocked();
    }
    s->ch_.TrySend(tick);
  }
}

void Ticker::CloseAll() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [name, s] : subscribers_) s->CloseLocked();
}

// Called after either change that can complete the barrier, the stop or a removal, whichever comes
// last; finished_ keeps the channel from being closed twice.
void Ticker::MaybeFinishLocked() {
  if (stopped_ && !finished_ && subscribers_.empty()) {
    finished_ = true;
    finish_ch_->Close();
  }
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_ch_->Close();
  MaybeFinishLocked();
}

bool Ticker::Stopped() {
  std::lock_guard<std::mutex> g(mu_);
  return stopped_;
}

int64_t Ticker::Dropped() {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, int64_t> out;
  for (auto& [name, s] : subscribers_) out[name] = s->dropped_;
  out["ticker"] = dropped_;
  return out;
}

bool Ticker::IsSubscribed(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  return subscribers_.contains(name);
}

std::unique_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return Add(name, false); }

std::unique_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) { return Add(name, true); }

std::unique_ptr<Subscriber> Ticker::Add(const std::string& name, bool dry) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t inherited = 0;
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    // The old handle is closed and disowned: its later Unsubscribe must neither
    // remove the new entry nor count towards the barrier.
    Subscriber* old = it->second;
    inherited = old->dropped_;
    old->CloseLocked();
    old->unsubscribed_ = true;
  }
  std::unique_ptr<Subscriber> s(new Subscriber(shared_from_this(), name, inherited, stopped_ || dry));
  // Overwrites the old entry under the same lock, so a replacement never leaves the map briefly
  // empty.
  subscribers_[name] = s.get();
  return s;
}

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name, int64_t dropped, bool closed)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {
  if (closed) CloseLocked();
}

// Unsubscribe releases the mutex before owner_ is destroyed. That may be the last reference, and
// ~Ticker then takes the same mutex in Stop.
Subscriber::~Subscriber() { Unsubscribe(); }

void Subscriber::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  ch_.Close();
}

kit::Chan<Tick>& Subscriber::C() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::Nuke() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  CloseLocked();
}

void Subscriber::NukeOnDroppedRate(int64_t pct) {
  std::lock_guard<std::mutex> g(owner_->mu_);
  if (pct >= 1 && pct <= 99) {
    // min_success_pct_ is above 0 exactly when history_ holds a value; the Record methods
    // dereference it unchecked. A pct of 20 demands 80.
    min_success_pct_ = 100 - pct;
    history_ = History{};
  } else {
    min_success_pct_ = 0;
    history_.reset();
  }
  last_tick_lost_ = false;
}

bool Subscriber::NukedByDroppedRate() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  return nuked_by_lost_ticks_;
}

void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  std::lock_guard<std::mutex> g(owner_->mu_);
  bool changed;
  if (period < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;
    changed = true;
  } else {
    // Compared before period_ is overwritten. The same period again restarts the count but leaves
    // a waiting tick in place; a pause stored 0, so resuming is a change.
    changed = period != period_;
    period_ = period;
    // Period 5 with offset 2 skips 5 - 2 - 1 = 2 ticks and delivers the third; FanOut then reloads
    // the skip count with 4.
    ticks_to_skip_ = offset >= 0 && offset < period ? period - offset - 1 : 0;
  }
  // A tick waiting from the old schedule is withdrawn (not a drop), and counts
  // as one of the ticks to skip.
  if (changed && started_ && !closed_ && ch_.TryRecv() && ticks_to_skip_ > 0) ticks_to_skip_--;
}

void Subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    auto it = owner_->subscribers_.find(name_);
    if (it != owner_->subscribers_.end() && it->second == this) owner_->subscribers_.erase(it);
  }
  CloseLocked();
  owner_->MaybeFinishLocked();
}

bool Subscriber::RecordLossLocked() {
  if (last_tick_lost_) return false;  // a run of losses is one outcome
  last_tick_lost_ = true;
  history_->val <<= 1;
  if (history_->samples < 31) {
    history_->samples++;
    return false;
  }
  // The division rounds down: with a minimum of 80, 26 successes give 81 and the channel stays
  // open, 25 give 78 and it closes.
  int64_t share = std::popcount(history_->val) * 100 / 32;
  return share < min_success_pct_;
}

void Subscriber::RecordSuccessLocked() {
  // Ends a run of losses, so the next lost tick is recorded as an outcome of its own.
  last_tick_lost_ = false;
  history_->val = history_->val << 1 | 1;
  if (history_->samples < 31) history_->samples++;
}

}  // namespace bm::core::polytick
