/*
 * Times an action from NewEWMATimer, where every timer is built, to Done, which judges the run and
 * reports a slow one through SendEvent. With a stale delay set, StaleTask waits in a second task
 * for the alarm or for the closing of cancel_. No lock guards the timer: the fields that task
 * reads are set before it starts, and Done joins it before judging. The contexts take client and
 * host from one mutex-guarded process-wide state that Setup fills.
 */
#include "action/action.h"

#include <mutex>
#include <utility>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::action {
namespace {

constexpr std::string_view kDefaultType = "Stale Action";
constexpr std::string_view kDefaultLevel = "warn";

struct ModuleState {
  std::mutex mu;
  std::shared_ptr<eventreporter::EventClient> client;
  uint64_t host = 0;
};

ModuleState& Module() {
  // Never deleted, so a context used late in process exit still finds the mutex.
  static ModuleState* m = new ModuleState();
  return *m;
}

// Copies both values under one lock, so they come from the same Setup call, and the copied pointer
// keeps that client alive if Setup replaces it.
std::pair<std::shared_ptr<eventreporter::EventClient>, uint64_t> ModuleClient() {
  ModuleState& m = Module();
  std::lock_guard<std::mutex> g(m.mu);
  return {m.client, m.host};
}

}  // namespace

int LogLevel(std::string_view level) {
  if (level == "crit") return log::ERROR;
  if (level == "warn") return log::WARN;
  if (level == "info") return log::INFO;
  return log::DEBUG;
}

void Setup(std::shared_ptr<eventreporter::EventClient> client, uint64_t host) {
  ModuleState& m = Module();
  std::lock_guard<std::mutex> g(m.mu);
  m.client = std::move(client);
  m.host = host;
}

std::unique_ptr<Timer> NewTimer(std::shared_ptr<eventreporter::EventClient> client, uint64_t host, std::string name,
                                const TimerOptions* options, kit::Clock& clock) {
  return NewEWMATimer(std::move(client), host, std::move(name), options, nullptr, clock);
}

std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<eventreporter::EventClient> client, uint64_t host,
                                    std::string name, const TimerOptions* options, ewma::MovingAverage* average,
                                    kit::Clock& clock) {
  const TimerOptions opts = options ? *options : TimerOptions{};
  std::unique_ptr<Timer> t(new Timer(clock, std::move(name)));
  t->host_ = host;
  t->max_expected_ = opts.MaxExpected;
  t->event_type_ = opts.EvtTypeDone.empty() ? std::string(kDefaultType) : opts.EvtTypeDone;
  t->level_done_ = opts.LevelDone.empty() ? std::string(kDefaultLevel) : opts.LevelDone;
  if (opts.MsgDone) {
    t->msg_done_ = opts.MsgDone;
  } else {
    t->msg_done_ = [name = t->name_](kit::Duration d) {
      return kit::Sprintf("Action \"%s\" completed after %s", name, kit::FormatDuration(d));
    };
  }
  t->client_ = client ? std::move(client) : opts.Client;
  // From here client_ is not null, so SendEvent calls it unchecked.
  if (!t->client_) t->client_ = std::make_shared<eventreporter::NoopClient>();
  t->start_ = clock.Now();
  t->average_ = average;
  t->log_completion_ = opts.LogCompletion;
  if (opts.Stale > kit::Duration::zero()) {
    t->stale_timer_ = clock.NewTimer(opts.Stale);
    t->cancel_ = kit::MakeChan<kit::Unit>(0);
    Timer* self = t.get();
    // The bare pointer stays good because the timer sits on the heap and Done or the destructor
    // joins the task before the members go.
    t->stale_task_ = kit::Task([self, opts] { self->StaleTask(opts); }, kit::Task::Panics::EndProcess);
  }
  return t;
}

Timer::~Timer() {
  if (stale_task_.Joinable()) {
    stale_timer_->Stop();
    cancel_->Close();
    stale_task_.Join();
  }
}

void Timer::StaleTask(TimerOptions opts) {
  std::optional<kit::WallTime> fired;
  kit::Select sel;
  // The alarm first: when Done finds it fired, its report must go out too.
  sel.Recv<kit::WallTime>(stale_timer_->C(), [&](std::optional<kit::WallTime> f) { fired = f; });
  sel.Recv<kit::Unit>(*cancel_, nullptr);
  sel.Wait();
  // Closing cancel_ also ends the wait but leaves fired empty, so a cancelled alarm reports
  // nothing.
  if (!fired) return;
  kit::Duration d = *fired - start_;
  std::string level = opts.LevelStale.empty() ? std::string(kDefaultLevel) : opts.LevelStale;
  std::string msg = opts.MsgStale ? opts.MsgStale(d)
                                  : kit::Sprintf("Action \"%s\" stale after %s", name_, kit::FormatDuration(d));
  log::Write(LogLevel(level), name_ + ": " + msg);
  SendEvent(level, msg);
}

// Runs in the stale task or in Done, not in both at once. The event's start is the moment of
// sending, not the action's start. On failure the event is logged and dropped, and the caller is
// not told.
void Timer::SendEvent(const std::string& level, const std::string& message) {
  auto id = core::uuid::Rand();
  if (!id) {
    log::Warnf("failed to send '%s' event (%s): %v", event_type_, message, id.error());
    return;
  }
  api_client::Event ev;
  ev.start = core::ts::Now(clock_);
  ev.uuid = *id;
  ev.host = host_;
  ev.type = event_type_;
  ev.level = level;
  ev.message = message;
  api_client::ApiResult res = client_->Create(ev);
  if (res.error) log::Warnf("failed to send '%s' event (%s): %v", event_type_, message, res.error);
}

kit::Duration Timer::Done() {
  if (done_) return *done_ - start_;
  done_ = clock_.Now();
  kit::Duration run = *done_ - start_;
  bool fired = stale_timer_ && !stale_timer_->Stop();
  if (stale_task_.Joinable()) {
    cancel_->Close();
    stale_task_.Join();  // lets a fired alarm's report go out first
  }
  kit::Duration judged = run;
  // The average replaces the run for judging and in the message. With MaxExpected 10 s, a 12 s run
  // that leaves the average at 9 s is not slow, yet Done returns 12 s.
  if (average_) {
    average_->Add(static_cast<double>(run.count()));
    judged = kit::Duration(static_cast<int64_t>(average_->Value()));
  }
  std::string msg = msg_done_(judged);
  // A fired alarm counts even without a limit: with Stale 5 s and MaxExpected 0, a 6 s run sends
  // the stale event and then a completion event.
  exceeded_ = (max_expected_ > kit::Duration::zero() && judged > max_expected_) || fired;
  if (exceeded_) {
    log::Write(LogLevel(level_done_), event_type_ + ": " + msg);
    SendEvent(level_done_, msg);
  } else if (log_completion_) {
    log::Debugf("%s: %s", event_type_, msg);
  }
  return run;
}

std::unique_ptr<Timer> StdContext::Start(std::string name) {
  auto [client, host] = ModuleClient();
  return NewTimer(std::move(client), host, std::move(name), &Opts, clock_);
}

EWMAContext::EWMAContext(kit::Clock& clock) : StdContext(clock), avg_(ewma::NewMovingAverage()) {}

std::unique_ptr<Timer> EWMAContext::Start(std::string name) {
  auto [client, host] = ModuleClient();
  // The timer keeps a bare pointer to the average, so the context must live until Done has run.
  return NewEWMATimer(std::move(client), host, std::move(name), &Opts, avg_.get(), clock_);
}

std::unique_ptr<EWMAContext> NewDefaultEWMAContext(kit::Clock& clock) { return std::make_unique<EWMAContext>(clock); }

}  // namespace bm::action
