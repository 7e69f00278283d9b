// Bounded queues between tasks, with the semantics the agent's workers rely on:
// blocking and non-blocking send, receive that reports "closed and drained",
// idempotent Close that wakes every waiter, and Select over several cases.
//
// Capacity 0 is a hand-over: a send completes only together with a receive
// that takes its value, whether either side is a plain Send/Recv or a case of
// a Select. Nothing is queued: a waiting side leaves its value (or the place
// for one) with the channel, and the side that comes later completes both at
// once. A Select is completed by one case only, so a value is never reported
// handed over unless a receiver has it, and never taken from a select that
// performed another case meanwhile. A sender hands over only to a receiver
// that waits: TryRecv, Poll and a select's first look, before it waits, take
// nothing from a waiting sender, so that every other case ready at that
// moment goes before a hand-over.
// Sending on a closed channel does nothing and reports false (it never throws).
// Channels are shared between tasks through ChanPtr (std::shared_ptr).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/scope.h"

namespace bm::kit {

class Select;

namespace detail {

// One waiting operation: a Select, or a plain Send or Recv waiting on a
// hand-over channel. Channels wake it on every change of state (`fired`); on
// a hand-over channel the other side may also complete it (`done`, the index
// of the case performed; a plain operation has the one case 0). `done` is set
// once, under `mu`, by whoever performs the operation.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::atomic<int> done{-1};

  void Notify() {
    std::lock_guard<std::mutex> g(mu);
    fired = true;
    cv.notify_one();
  }
  // Until notified (true) or the deadline passes (false). A plain operation
  // clears `fired` to wait again. A select keeps it set until it registers
  // again: woken, it is about to look at its cases in its own order, and no
  // hand-over may complete it before it has.
  bool Wait(const std::chrono::steady_clock::time_point* deadline, bool keep_fired = false) {
    std::unique_lock<std::mutex> l(mu);
    bool woken = true;
    if (deadline) {
      woken = cv.wait_until(l, *deadline, [&] { return fired; });
    } else {
      cv.wait(l, [&] { return fired; });
    }
    if (!keep_fired) fired = false;
    return woken;
  }
  int Done() const { return done.load(std::memory_order_acquire); }
};

// Marks `self`'s case done unless another was performed first, or a channel
// woke `self` while it was looking: an earlier case may have become ready, so
// it looks again, in order. A null `self` (a select not registered anywhere,
// which nobody else can complete) always goes ahead.
inline bool Claim(Waiter* self, int index) {
  if (self == nullptr) return true;
  std::lock_guard<std::mutex> g(self->mu);
  if (self->Done() >= 0 || self->fired) return false;
  self->done.store(index, std::memory_order_release);
  return true;
}

// kSelfTaken, kOtherTaken: that side is done, or woken and about to look again.
enum class Pairing { kDone, kSelfTaken, kOtherTaken };

// Performs a hand-over between the operation coming now (`self`, null for one
// that nobody else can complete) and a waiting one (`other`): both
// cases are marked done and `move` carries the value across, all at once and
// only when neither operation was completed before. A waiter that was woken
// and has not looked again is left alone, `self` included: it is about to
// choose its case itself, in its own order, and will find this operation
// waiting if it chooses it. The two waiters are locked in address order, so
// that two selects pairing with each other on different channels cannot
// deadlock.
// Caller holds the channel's mutex.
template <class F>
Pairing Pair(Waiter* self, int self_index, Waiter* other, int other_index, F&& move) {
  std::unique_lock<std::mutex> first, second;
  if (self == nullptr) {
    first = std::unique_lock<std::mutex>(other->mu);
  } else if (std::less<Waiter*>()(self, other)) {
    first = std::unique_lock<std::mutex>(self->mu);
    second = std::unique_lock<std::mutex>(other->mu);
  } else {
    first = std::unique_lock<std::mutex>(other->mu);
    second = std::unique_lock<std::mutex>(self->mu);
  }
  if (self != nullptr && (self->Done() >= 0 || self->fired)) return Pairing::kSelfTaken;
  if (other->Done() >= 0 || other->fired) return Pairing::kOtherTaken;
  move();
  if (self != nullptr) self->done.store(self_index, std::memory_order_release);
  other->done.store(other_index, std::memory_order_release);
  other->fired = true;
  other->cv.notify_one();
  return Pairing::kDone;
}

class ChanBase {
 public:
  virtual ~ChanBase() = default;

 protected:
  friend class ::bm::kit::Select;
  struct Registered {
    Waiter* waiter;
    bool receiving;
    int index;  // the case of the waiter's select
    // Hand-over channels: where a sender's value waits (T*) or where a
    // receiver's value goes (std::optional<T>*).
    void* slot;
  };

  // Caller holds mu_.
  void NotifyLocked() {
    cv_.notify_all();
    for (const Registered& r : waiters_) r.waiter->Notify();
  }
  // Registering wakes nobody: on a buffered channel a waiter is woken by the
  // change it waits for, and on a hand-over channel whoever comes later finds
  // the waiting side and completes it. (Waking the other side on every
  // registration would make selectors that wait on one hand-over channel wake
  // each other for ever, each registering again.)
  void AddWaiter(Waiter* w, bool receiving, int index, void* slot) {
    std::lock_guard<std::mutex> g(mu_);
    AddWaiterLocked(w, receiving, index, slot);
  }
  void RemoveWaiter(Waiter* w, bool receiving, int index) {
    std::lock_guard<std::mutex> g(mu_);
    RemoveWaiterLocked(w, receiving, index);
  }
  void AddWaiterLocked(Waiter* w, bool receiving, int index, void* slot) {
    (receiving ? recv_waiting_ : send_waiting_)++;
    waiters_.push_back({w, receiving, index, slot});
  }
  void RemoveWaiterLocked(Waiter* w, bool receiving, int index) {
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(), [&](const Registered& r) {
      return r.waiter == w && r.receiving == receiving && r.index == index;
    }));
    (receiving ? recv_waiting_ : send_waiting_)--;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Registered> waiters_;
  int recv_waiting_ = 0;  // receivers blocked in Recv or in a Select
  int send_waiting_ = 0;  // senders blocked in Send or in a Select
};

}  // namespace detail

enum class RecvStatus { kValue, kEmpty, kClosed, kTimeout };

template <class T>
class Chan : public detail::ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len() {
    std::lock_guard<std::mutex> g(mu_);
    return buf_.size();
  }
  bool Closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  // Tasks blocked on the channel right now: receivers (in Recv or a Select)
  // and senders. Lets a test see that another task really waits.
  int Blocked() {
    std::lock_guard<std::mutex> g(mu_);
    return recv_waiting_ + send_waiting_;
  }

  // Blocks until the value is queued (or, for capacity 0, taken). False when
  // closed first; a hand-over value is then taken by nobody.
  bool Send(T v) {
    if (cap_ == 0) return HandOver(v);
    std::unique_lock<std::mutex> l(mu_);
    send_waiting_++;
    cv_.wait(l, [&] { return closed_ || buf_.size() < cap_; });
    send_waiting_--;
    if (closed_) return false;
    buf_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // Queues the value, or on a hand-over channel gives it to a receiver that
  // waits, only if that needs no waiting. False when full or closed, or when
  // no receiver waits.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    if (cap_ == 0) return GiveLocked(nullptr, 0, v);
    if (buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    if (cap_ == 0) return Receive(nullptr, nullptr);
    std::unique_lock<std::mutex> l(mu_);
    recv_waiting_++;
    cv_.wait(l, [&] { return closed_ || !buf_.empty(); });
    recv_waiting_--;
    return PopLocked();
  }

  // Like Recv, but gives up at the deadline (status kTimeout).
  std::optional<T> RecvFor(std::chrono::nanoseconds timeout, RecvStatus* status = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (cap_ == 0) return Receive(&deadline, status);
    std::unique_lock<std::mutex> l(mu_);
    recv_waiting_++;
    bool ready = cv_.wait_until(l, deadline, [&] { return closed_ || !buf_.empty(); });
    recv_waiting_--;
    if (!ready) {
      if (status) *status = RecvStatus::kTimeout;
      return std::nullopt;
    }
    auto v = PopLocked();
    if (status) *status = v ? RecvStatus::kValue : RecvStatus::kClosed;
    return v;
  }

  // Takes a value only if one is there: kValue, kEmpty or kClosed (closed and
  // drained). On a hand-over channel nothing is ever there for a receiver
  // that does not wait.
  std::optional<T> TryRecv(RecvStatus* status = nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    std::optional<T> v = PopLocked();
    if (status) *status = v ? RecvStatus::kValue : closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
    return v;
  }

  // Idempotent; wakes every waiter. Values already queued can still be
  // received; a hand-over that has not happened yet never will.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    NotifyLocked();
  }

 private:
  friend class Select;

  // The hand-over primitives; the caller holds mu_ and has seen the channel
  // open. `self` is the select performing the case `index`, or null for a
  // plain operation or a select not registered anywhere.

  // Gives `v` to a waiting receiver other than `self`.
  bool GiveLocked(detail::Waiter* self, int index, T& v) {
    for (const Registered& r : waiters_) {
      if (!r.receiving || r.waiter == self) continue;
      auto p = detail::Pair(self, index, r.waiter, r.index,
                            [&] { static_cast<std::optional<T>*>(r.slot)->emplace(std::move(v)); });
      if (p == detail::Pairing::kDone) return true;
      if (p == detail::Pairing::kSelfTaken) return false;
    }
    return false;
  }
  // Takes the value of a waiting sender other than `self` into `into`.
  bool TakeLocked(detail::Waiter* self, int index, std::optional<T>* into) {
    for (const Registered& r : waiters_) {
      if (r.receiving || r.waiter == self) continue;
      auto p = detail::Pair(self, index, r.waiter, r.index, [&] { into->emplace(std::move(*static_cast<T*>(r.slot))); });
      if (p == detail::Pairing::kDone) return true;
      if (p == detail::Pairing::kSelfTaken) return false;
    }
    return false;
  }

  // A plain Send on a hand-over channel: to a receiver that waits, or it
  // waits itself until a receiver takes the value or the channel closes.
  bool HandOver(T& v) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    if (GiveLocked(nullptr, 0, v)) return true;
    detail::Waiter w;
    AddWaiterLocked(&w, false, 0, &v);
    for (;;) {
      l.unlock();
      w.Wait(nullptr);
      l.lock();
      // Taken before the close was seen: it counts.
      if (w.Done() >= 0 || closed_) {
        RemoveWaiterLocked(&w, false, 0);
        return w.Done() >= 0;
      }
    }
  }

  // A plain receive on a hand-over channel, until `deadline` when given.
  std::optional<T> Receive(const std::chrono::steady_clock::time_point* deadline, RecvStatus* status) {
    std::optional<T> v;
    RecvStatus st = RecvStatus::kValue;
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) {
      st = RecvStatus::kClosed;
    } else if (!TakeLocked(nullptr, 0, &v)) {
      detail::Waiter w;
      AddWaiterLocked(&w, true, 0, &v);
      for (;;) {
        l.unlock();
        bool woken = w.Wait(deadline);
        l.lock();
        if (w.Done() >= 0 || closed_ || !woken) break;
      }
      RemoveWaiterLocked(&w, true, 0);
      if (w.Done() < 0) st = closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
    }
    if (status) *status = st;
    return v;
  }

  std::optional<T> PopLocked() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    NotifyLocked();
    return v;
  }

  // A select's receive case: performed (as case `index` of `self`) when a
  // value is there or the channel is closed and drained; on a hand-over
  // channel, from a waiting sender once the select waits itself (`self` set).
  bool SelectRecvLocked(detail::Waiter* self, int index, std::optional<T>* into) {
    if (cap_ == 0 && !closed_) return self != nullptr && TakeLocked(self, index, into);
    if (buf_.empty() && !closed_) return false;
    if (!detail::Claim(self, index)) return false;
    *into = PopLocked();
    return true;
  }
  // A select's send case: performed when there is room, or on a hand-over
  // channel when a receiver takes the value. Never on a closed channel.
  bool SelectSendLocked(detail::Waiter* self, int index, T& v) {
    if (closed_) return false;
    if (cap_ == 0) return GiveLocked(self, index, v);
    if (buf_.size() >= cap_ || !detail::Claim(self, index)) return false;
    buf_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  const size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// Waits on several channel operations at once and performs exactly one.
// Cases are tried in the order they were added (earlier cases win when several
// are ready); while the select waits, the other side of a hand-over may
// complete any of its cases. The handler of the case performed runs on the calling thread
// after the operation, once the select no longer waits on any channel, so a
// handler may throw (a panic) or select again.
//
//   kit::Select sel;
//   sel.Recv(*stop, [&](std::optional<Unit>) { stopping = true; });
//   sel.Recv(*ticks, [&](std::optional<Tick> t) { ... });
//   int which = sel.Wait();
class Select {
 public:
  template <class T>
  int Recv(Chan<T>& ch, std::function<void(std::optional<T>)> on = {}) {
    auto slot = std::make_shared<std::optional<T>>();
    Case c;
    c.ch = &ch;
    c.receiving = true;
    c.slot = slot.get();
    c.take = [&ch, slot](detail::Waiter* self, int index) -> bool {
      std::lock_guard<std::mutex> g(ch.mu_);
      return ch.SelectRecvLocked(self, index, slot.get());
    };
    if (on) c.handle = [slot, on = std::move(on)] { on(std::move(*slot)); };
    cases_.push_back(std::move(c));
    return static_cast<int>(cases_.size() - 1);
  }

  // On a hand-over channel the case is performed only together with a
  // receiver that takes the value; a value not sent stays with the select for
  // its next Wait.
  template <class T>
  int Send(Chan<T>& ch, T value, std::function<void()> on = {}) {
    auto holder = std::make_shared<T>(std::move(value));
    Case c;
    c.ch = &ch;
    c.receiving = false;
    c.slot = holder.get();
    c.take = [&ch, holder](detail::Waiter* self, int index) -> bool {
      std::lock_guard<std::mutex> g(ch.mu_);
      return ch.SelectSendLocked(self, index, *holder);
    };
    c.handle = std::move(on);
    cases_.push_back(std::move(c));
    return static_cast<int>(cases_.size() - 1);
  }

  // Blocks until one case fires; returns its index.
  int Wait() { return Run(false, nullptr); }
  // Gives up after the timeout (real time) and returns -1.
  int WaitFor(std::chrono::nanoseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return Run(false, &deadline);
  }
  // Fires a case that is ready now, or returns -1 (a "default" case).
  int Poll() { return Run(true, nullptr); }

 private:
  struct Case {
    detail::ChanBase* ch = nullptr;
    bool receiving = false;
    // Hand-over channels: the value to send, or where the received one goes.
    void* slot = nullptr;
    // Performs the operation as case `index` of the waiter if it can go ahead
    // now, keeping what the handler needs.
    std::function<bool(detail::Waiter*, int)> take;
    std::function<void()> handle;
  };

  // The case performed: by this pass, or by the other side of a hand-over
  // while the select is registered as `self` (null while it is not). -1 when
  // none.
  int TakeAny(detail::Waiter* self) {
    for (size_t i = 0; i < cases_.size(); i++) {
      if (cases_[i].take(self, static_cast<int>(i))) return static_cast<int>(i);
      if (self != nullptr && self->Done() >= 0) return self->Done();
    }
    return -1;
  }

  int Run(bool poll, const std::chrono::steady_clock::time_point* deadline) {
    int i = Take(poll, deadline);
    if (i >= 0 && cases_[i].handle) cases_[i].handle();
    return i;
  }
  int Take(bool poll, const std::chrono::steady_clock::time_point* deadline);

  std::vector<Case> cases_;
};

inline int Select::Take(bool poll, const std::chrono::steady_clock::time_point* deadline) {
  int i = TakeAny(nullptr);
  if (i >= 0 || poll) return i;
  detail::Waiter w;
  for (;;) {
    {
      // The channels point at `w` only while this scope lasts, whichever way
      // it is left; from the first registration on, the other side of a
      // hand-over may perform a case.
      {
        // Asleep from here on, as far as the other side can tell, until a
        // channel wakes it.
        std::lock_guard<std::mutex> g(w.mu);
        w.fired = false;
      }
      size_t added = 0;
      ScopeExit unregister([&] {
        for (size_t k = 0; k < added; k++) {
          cases_[k].ch->RemoveWaiter(&w, cases_[k].receiving, static_cast<int>(k));
        }
      });
      for (; added < cases_.size(); added++) {
        cases_[added].ch->AddWaiter(&w, cases_[added].receiving, static_cast<int>(added), cases_[added].slot);
      }
      if (TakeAny(&w) < 0) w.Wait(deadline, /*keep_fired=*/true);
    }
    // Read once nothing can perform a case any more.
    i = w.Done();
    if (i >= 0) return i;
    i = TakeAny(nullptr);
    if (i >= 0 || (deadline && std::chrono::steady_clock::now() >= *deadline)) return i;
  }
}

// The empty value carried by signal-only channels.
struct Unit {};

}  // namespace bm::kit
