// Bounded queues between tasks, with the semantics the agent's workers rely on:
// blocking and non-blocking send, receive that reports "closed and drained",
// idempotent Close that wakes every waiter, and Select over several cases.
//
// Capacity 0 is a hand-over: Send waits until a receiver has taken the value.
// Sending on a closed channel does nothing and reports false (it never throws).
// Channels are shared between tasks through ChanPtr (std::shared_ptr).
#pragma once

#include <algorithm>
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

// One waiting Select; channels notify it on every change of state.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Notify() {
    std::lock_guard<std::mutex> g(mu);
    fired = true;
    cv.notify_one();
  }
};

class ChanBase {
 public:
  virtual ~ChanBase() = default;

 protected:
  friend class ::bm::kit::Select;
  struct Registered {
    Waiter* waiter;
    bool receiving;
  };

  // Caller holds mu_.
  void NotifyLocked() {
    cv_.notify_all();
    for (const Registered& r : waiters_) r.waiter->Notify();
  }
  // A receiver came to a hand-over channel: only a sender can act on that.
  // Waking the other receivers too would make selectors that wait on one
  // hand-over channel wake each other for ever, each re-registering.
  void NotifySendersLocked() {
    cv_.notify_all();
    for (const Registered& r : waiters_) {
      if (!r.receiving) r.waiter->Notify();
    }
  }
  void AddWaiter(Waiter* w, bool receiving) {
    std::lock_guard<std::mutex> g(mu_);
    if (receiving) {
      recv_waiting_++;
      if (handover_) NotifySendersLocked();  // a hand-over sender may now proceed
    }
    waiters_.push_back({w, receiving});
  }
  void RemoveWaiter(Waiter* w, bool receiving) {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(), [&](const Registered& r) {
      return r.waiter == w && r.receiving == receiving;
    }));
    if (receiving) recv_waiting_--;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Registered> waiters_;
  int recv_waiting_ = 0;  // receivers blocked in Recv or in a Select
  int send_waiting_ = 0;  // senders in Send
  bool handover_ = false;  // capacity 0
};

}  // namespace detail

enum class RecvStatus { kValue, kEmpty, kClosed, kTimeout };

template <class T>
class Chan : public detail::ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) { handover_ = capacity == 0; }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len() {
    std::lock_guard<std::mutex> g(mu_);
    return cap_ == 0 ? 0 : buf_.size();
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

  // Blocks until the value is queued (or, for capacity 0, taken). False when closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    send_waiting_++;
    if (cap_ == 0) {
      cv_.wait(l, [&] { return closed_ || (buf_.empty() && recv_waiting_ > 0); });
      if (closed_) {
        send_waiting_--;
        return false;
      }
      buf_.push_back(std::move(v));
      uint64_t mine = ++sent_;
      NotifyLocked();
      cv_.wait(l, [&] { return closed_ || taken_ >= mine; });
      send_waiting_--;
      return taken_ >= mine;
    }
    cv_.wait(l, [&] { return closed_ || buf_.size() < cap_; });
    send_waiting_--;
    if (closed_) return false;
    buf_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // Queues the value only if that needs no waiting. False when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    return TrySendLocked(v);
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    recv_waiting_++;
    if (cap_ == 0) NotifySendersLocked();
    cv_.wait(l, [&] { return closed_ || !buf_.empty(); });
    recv_waiting_--;
    return PopLocked();
  }

  // Like Recv, but gives up at the deadline (status kTimeout).
  std::optional<T> RecvFor(std::chrono::nanoseconds timeout, RecvStatus* status = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> l(mu_);
    recv_waiting_++;
    if (cap_ == 0) NotifySendersLocked();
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

  // Takes a value only if one is there: kValue, kEmpty or kClosed (closed and drained).
  std::optional<T> TryRecv(RecvStatus* status = nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    if (!buf_.empty()) {
      if (status) *status = RecvStatus::kValue;
      return PopLocked();
    }
    if (status) *status = closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
    return std::nullopt;
  }

  // Idempotent; wakes every waiter. Values already queued can still be received.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    NotifyLocked();
  }

 private:
  friend class Select;

  bool TrySendLocked(T& v) {
    if (closed_) return false;
    if (cap_ == 0) {
      if (!buf_.empty() || recv_waiting_ == 0) return false;
      buf_.push_back(std::move(v));
      ++sent_;
      NotifyLocked();
      return true;
    }
    if (buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  std::optional<T> PopLocked() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    if (cap_ == 0) taken_++;
    NotifyLocked();
    return v;
  }

  const size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// Waits on several channel operations at once and performs exactly one.
// Cases are tried in the order they were added (earlier cases win when several
// are ready). The handler of the case performed runs on the calling thread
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
    c.take = [&ch, slot]() -> bool {
      std::lock_guard<std::mutex> g(ch.mu_);
      if (ch.buf_.empty() && !ch.closed_) return false;
      *slot = ch.PopLocked();
      return true;
    };
    if (on) c.handle = [slot, on = std::move(on)] { on(std::move(*slot)); };
    cases_.push_back(std::move(c));
    return static_cast<int>(cases_.size() - 1);
  }

  template <class T>
  int Send(Chan<T>& ch, T value, std::function<void()> on = {}) {
    auto holder = std::make_shared<T>(std::move(value));
    Case c;
    c.ch = &ch;
    c.receiving = false;
    c.take = [&ch, holder]() -> bool {
      std::lock_guard<std::mutex> g(ch.mu_);
      return ch.TrySendLocked(*holder);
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
    // Performs the operation if it can go ahead now, keeping what the handler needs.
    std::function<bool()> take;
    std::function<void()> handle;
  };

  int TakeAny() {
    for (size_t i = 0; i < cases_.size(); i++) {
      if (cases_[i].take()) return static_cast<int>(i);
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
  for (;;) {
    int i = TakeAny();
    if (i >= 0 || poll) return i;
    detail::Waiter w;
    {
      // The channels point at `w` only while this scope lasts, whichever way
      // it is left.
      size_t added = 0;
      ScopeExit unregister([&] {
        for (size_t k = 0; k < added; k++) cases_[k].ch->RemoveWaiter(&w, cases_[k].receiving);
      });
      for (; added < cases_.size(); added++) cases_[added].ch->AddWaiter(&w, cases_[added].receiving);
      i = TakeAny();
      if (i < 0) {
        std::unique_lock<std::mutex> l(w.mu);
        if (deadline) {
          w.cv.wait_until(l, *deadline, [&] { return w.fired; });
        } else {
          w.cv.wait(l, [&] { return w.fired; });
        }
      }
    }
    if (i >= 0) return i;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return TakeAny();
  }
}

// The empty value carried by signal-only channels.
struct Unit {};

}  // namespace bm::kit
