// A periodic clock that many workers share. Ticks fall on a fixed phase of the
// wall clock (time mod period == offset mod period) and reach each named
// subscriber through a one-slot channel: a tick the subscriber has not taken
// yet is taken back, counted as dropped and replaced by the new one, so a slow
// worker never holds up the clock or the others and always reads the newest
// tick.
//
// The ticker is also the shutdown barrier: Stop closes every subscriber's
// channel, and FinishCh closes once the ticker is stopped and the last
// subscriber has called Unsubscribe.
//
// A worker's shape:
//   auto sub = ticker->Subscribe("getStatus");   // unsubscribes when destroyed
//   auto& ticks = sub->C();
//   while (auto t = ticks.Recv()) { ... }        // nullopt: closed, leave
//
// Threads and locks: every operation may be called from any thread. Each
// ticker has one mutex guarding it and all its subscribers; a tick's fan-out
// runs under it with non-blocking channel operations only, so no caller ever
// waits on a worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/task.h"

namespace bm::core::polytick {

// The wall time at which the ticker's timer fired; every subscriber of one tick
// gets the same value.
using Tick = kit::WallTime;

class Subscriber;
class Ticker;

namespace detail {
// One tick's fan-out exactly as the ticker's task runs it; for the benchmark.
void FanOut(Ticker& ticker, Tick tick);
}  // namespace detail

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Starts the ticker's task and returns at once. The task first waits until
  // the wall clock stands at `offset` past a multiple of `period` (the next
  // such instant; a whole period when it stands there already for
  // offset == period), then ticks every period, the first tick one period
  // later. A negative offset skips the wait. A period that is not positive is
  // refused. The clock must outlive the ticker.
  [[nodiscard]] static kit::Result<std::shared_ptr<Ticker>> New(kit::Duration period, kit::Duration offset,
                                                                 kit::Clock& clock = kit::SystemClock());
  // Stops the ticker and waits for its task.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ticks dropped over the ticker's life, by all subscribers including those
  // that have left.
  int64_t Dropped();
  // Each registered subscriber's drop count, then the key "ticker" with
  // Dropped() (written last, so it wins over a subscriber named "ticker").
  std::map<std::string, int64_t> DroppedDetails();
  // Registers `name` with a channel closed from the start: no ticks, but the
  // subscription holds the shutdown barrier and shows in DroppedDetails.
  std::unique_ptr<Subscriber> DrySubscribe(const std::string& name);
  // Closed once the ticker is stopped and no subscriber is registered.
  kit::Chan<kit::Unit>& FinishCh() { return *finish_ch_; }
  bool IsSubscribed(const std::string& name);
  // Idempotent. Ends the alignment wait at once if it is still running; the
  // task then closes every subscriber's channel.
  void Stop();
  // Closed by Stop.
  kit::Chan<kit::Unit>& StopCh() { return *stop_ch_; }
  bool Stopped();
  // Registers `name` (replacing a subscriber of that name, whose channel is
  // closed and whose drop count carries over). Gets ticks once C() is called,
  // every tick until SetPeriod says otherwise. After Stop the channel is
  // closed from the start.
  std::unique_ptr<Subscriber> Subscribe(const std::string& name);

 private:
  friend class Subscriber;
  friend void detail::FanOut(Ticker&, Tick);

  Ticker(kit::Duration period, kit::Duration offset, kit::Clock& clock);
  std::unique_ptr<Subscriber> Add(const std::string& name, bool dry);
  void Loop();
  // Waits for the timer (its time in *tick) or Stop; false on Stop.
  bool Wait(kit::Timer& timer, Tick* tick);
  void FanOut(Tick tick);
  void CloseAll();
  void MaybeFinishLocked();

  const kit::Duration period_;
  const kit::Duration offset_;
  kit::Clock& clock_;
  const kit::ChanPtr<kit::Unit> stop_ch_;
  const kit::ChanPtr<kit::Unit> finish_ch_;
  kit::Task task_;

  std::mutex mu_;  // guards what follows and every subscriber's state
  std::map<std::string, Subscriber*> subscribers_;
  bool stopped_ = false;
  bool finished_ = false;
  int64_t dropped_ = 0;
};

// One subscription. Destroying the handle unsubscribes it, so a worker leaves
// the barrier on every way out. The handle keeps its ticker alive.
class Subscriber {
 public:
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The tick slot; marks the subscriber started (nothing is delivered before
  // the first call). Valid as long as this handle.
  kit::Chan<Tick>& C();
  const std::string& Name() const { return name_; }
  // Closes the channel; the subscription stays registered until Unsubscribe.
  void Nuke();
  // With pct in 1..99: close the channel once fewer than 100-pct percent of
  // the last 32 deliveries found the previous tick taken (a run of lost ticks
  // counts as one outcome; judged from the 32nd outcome on). Else: off.
  void NukeOnDroppedRate(int64_t pct);
  bool NukedByDroppedRate();
  // In ticks of the ticker: deliver every `period`-th tick, counting `offset`
  // ticks of the current period as already past (0 <= offset < period; any
  // other offset delivers the next tick). A period below 1 pauses until the
  // next SetPeriod with a period of 1 or more.
  void SetPeriod(int64_t period, int64_t offset);
  // Leaves the ticker (closing the channel); safe to call again.
  void Unsubscribe();

 private:
  friend class Ticker;

  // The last 32 delivery outcomes, newest in bit 0 (1: previous tick taken).
  struct History {
    uint32_t val = 0;
    uint32_t samples = 0;  // outcomes recorded, up to 31
  };

  Subscriber(std::shared_ptr<Ticker> owner, std::string name, int64_t dropped, bool closed);
  void CloseLocked();
  // Records a lost tick; true when the drop-rate rule now closes the channel.
  bool RecordLossLocked();
  void RecordSuccessLocked();

  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  kit::Chan<Tick> ch_{1};
  // Guarded by owner_->mu_.
  bool started_ = false;
  bool closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticks_to_skip_ = 0;  // -1 while paused
  int64_t min_success_pct_ = 0;
  std::optional<History> history_;
};

namespace detail {
template <class T>
bool SendOrLeave(kit::Chan<T>& out, T v, kit::Chan<Tick>* ticks, kit::Chan<kit::Unit>* stop) {
  if (out.Closed()) return false;
  bool leave = false;
  kit::Select sel;
  const int sent = sel.Send(out, std::move(v));
  if (ticks) sel.Recv<Tick>(*ticks, [&](std::optional<Tick> t) { leave = !t; });
  if (stop) sel.Recv<kit::Unit>(*stop, [&](std::optional<kit::Unit>) { leave = true; });
  while (!leave) {
    if (sel.Wait() == sent) return true;
  }
  return false;
}
}  // namespace detail

// The one waiting send of every worker that puts samples, events or other
// values on a queue someone else reads: puts `v` on `out`, waiting while it is
// full, unless the worker is told to leave first: false once its own `ticks`
// or `stop` (when given) is closed, so that a worker whose reader has gone
// (or stalled) cannot hold up the shutdown (or its siblings). A tick that
// arrives meanwhile is taken and ignored, as the ticker itself drops a tick
// the worker had no time for. Room and a closed `ticks` or `stop` at the same
// time: the value is queued. False at once when `out` is already closed; the
// value is dropped whenever the result is false.
template <class T>
bool SendOrLeave(kit::Chan<T>& out, T v, kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>* stop = nullptr) {
  return detail::SendOrLeave(out, std::move(v), &ticks, stop);
}
// The same for a stage that has no ticks, only its `stop`.
template <class T>
bool SendOrLeave(kit::Chan<T>& out, T v, kit::Chan<kit::Unit>& stop) {
  return detail::SendOrLeave(out, std::move(v), nullptr, &stop);
}

}  // namespace bm::core::polytick
