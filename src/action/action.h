// Timers of long-running actions (the size pollers' listings). A Timer may
// raise a "stale" alarm while its action still runs, and when the action is
// declared done judges whether it took too long, by its own run time or by a
// moving average of its context's run times. A slow or stale action is logged
// and sent as an event straight to the service (not through the event
// reporter).
//
// Threads: a Timer and a context belong to the task that uses them (a
// context's average is updated without a lock). A timer with a stale delay
// runs one task of its own, which Done or the timer's destruction ends and
// waits for: no alarm outlives its timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ewma/ewma.h"
#include "eventreporter/eventreporter.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/task.h"

namespace bm::action {

using MessageFunc = std::function<std::string(kit::Duration)>;

struct TimerOptions {
  kit::Duration MaxExpected{0};  // longest acceptable run time (or average); 0: no limit
  std::string LevelDone;         // level of a slow completion's event and log line; "": "warn"
  MessageFunc MsgDone;           // empty: "Action \"<name>\" completed after <duration>"
  std::string EvtTypeDone;       // type of every event of the timer; "": "Stale Action"
  kit::Duration Stale{0};        // report a still running action after this; 0: never
  std::string LevelStale;        // "": "warn"
  MessageFunc MsgStale;          // empty: "Action \"<name>\" stale after <duration>"
  bool LogCompletion = false;    // log completions that are not slow, at DEBUG
  // Where events go when the timer is given no event client; none: nowhere.
  std::shared_ptr<eventreporter::EventClient> Client;
};

// The log level of a level text: "crit" ERROR, "warn" WARN, "info" INFO,
// anything else DEBUG. Events carry the text itself.
int LogLevel(std::string_view level);

class Timer {
 public:
  // Ends the stale alarm, if any, and waits for its task.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Ends the timer and returns the run time; a second call returns the same
  // and does nothing else. Judges the action slow when the run time (or, with
  // a moving average, the average after adding it) exceeds MaxExpected, or
  // when the stale alarm fired; a slow action is logged and sent as an event.
  kit::Duration Done();
  // Whether Done judged the action slow or stale.
  bool Exceeded() const { return exceeded_; }
  kit::WallTime StartTs() const { return start_; }
  // Zero until Done.
  kit::WallTime FinishTs() const { return done_.value_or(kit::WallTime{}); }

 private:
  friend std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<eventreporter::EventClient>, uint64_t, std::string,
                                             const TimerOptions*, ewma::MovingAverage*, kit::Clock&);
  Timer(kit::Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {}
  void StaleTask(TimerOptions opts);
  void SendEvent(const std::string& level, const std::string& message);

  kit::Clock& clock_;
  const std::string name_;
  uint64_t host_ = 0;
  kit::Duration max_expected_{0};
  std::string event_type_;
  std::string level_done_;
  MessageFunc msg_done_;
  std::shared_ptr<eventreporter::EventClient> client_;
  std::shared_ptr<kit::Timer> stale_timer_;
  kit::ChanPtr<kit::Unit> cancel_;
  kit::Task stale_task_;
  kit::WallTime start_;
  std::optional<kit::WallTime> done_;
  ewma::MovingAverage* average_ = nullptr;
  bool log_completion_ = false;
  bool exceeded_ = false;
};

// Starts a timer for the action `name`. Events go to `client` when given,
// else to the options' Client, else nowhere; null options count as zero
// options (which are copied). `host` is the events' host id. The clock must
// outlive the timer.
std::unique_ptr<Timer> NewTimer(std::shared_ptr<eventreporter::EventClient> client, uint64_t host, std::string name,
                                const TimerOptions* options, kit::Clock& clock = kit::SystemClock());
// The same, judged by `average` (which must outlive the timer) instead of
// the single run time.
std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<eventreporter::EventClient> client, uint64_t host,
                                    std::string name, const TimerOptions* options, ewma::MovingAverage* average,
                                    kit::Clock& clock = kit::SystemClock());

// The event client and host id the contexts use; set once at start.
void Setup(std::shared_ptr<eventreporter::EventClient> client, uint64_t host);

// Starts timers that share options (and an average).
class TimerContext {
 public:
  virtual ~TimerContext() = default;
  virtual std::unique_ptr<Timer> Start(std::string name) = 0;
};

// Timers judged by their own run time.
class StdContext : public TimerContext {
 public:
  explicit StdContext(kit::Clock& clock = kit::SystemClock()) : clock_(clock) {}
  std::unique_ptr<Timer> Start(std::string name) override;
  TimerOptions Opts;

 protected:
  kit::Clock& clock_;
};

// Timers judged by the moving average of the context's run times.
class EWMAContext final : public StdContext {
 public:
  explicit EWMAContext(kit::Clock& clock = kit::SystemClock());
  std::unique_ptr<Timer> Start(std::string name) override;
  ewma::MovingAverage& average() { return *avg_; }

 private:
  std::unique_ptr<ewma::MovingAverage> avg_;
};

// An EWMAContext with zero options (the caller sets the fields it needs) and
// a fresh average of age 30.
std::unique_ptr<EWMAContext> NewDefaultEWMAContext(kit::Clock& clock = kit::SystemClock());

}  // namespace bm::action
