/*
 * Calls a function again after each panic while measuring how often it panics. Each pass of Run's
 * loop turns the gap since the previous panic into a rate, feeds it to a moving average, and ends
 * the process once that average has been over the limit for too long. Otherwise it reports the
 * panic if asked to, waits, and goes round again. Go puts the same loop in a detached task.
 */
#include "robustly/robustly.h"

#include <cxxabi.h>

#include <ctime>
#include <optional>

#include "ewma/ewma.h"
#include "kit/exit.h"
#include "kit/fmt.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace bm::robustly {

namespace {

constexpr double kDefaultRateLimit = 1.0;
constexpr kit::Duration kDefaultTimeout = std::chrono::seconds(1);
// A worker that panics in a tight loop would otherwise write a full stack per
// panic; the stacks of one worker are nearly always the same.
constexpr kit::Duration kStackInterval = std::chrono::seconds(1);

std::string LocalTime(kit::WallTime t, const char* layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// "2024-05-06 12:00:01.500 +0000 UTC"
std::string DescribeTime(kit::WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the dividend: 1500 ms before the epoch gives -500, which
  // becomes 500.
  if (ms < 0) ms += 1000;
  return LocalTime(t, "%Y-%m-%d %H:%M:%S") + kit::Sprintf(".%03d", ms) + LocalTime(t, " %z %Z");
}

// Ends the process as a panic that nothing catches.
[[noreturn]] void GiveUp(const std::string& message) { kit::ExitWithPanic(message, kit::CurrentStack()); }

double Seconds(kit::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

kit::Error CheckOptions(const RunOptions& opts) {
  if (opts.Timeout < kit::Duration::zero()) {
    return kit::Errorf("robustly: timeout must not be negative, got %v", opts.Timeout);
  }
  return kit::Error();
}

int64_t Run(const std::function<void()>& fn, kit::Clock& clock) { return Run(fn, RunOptions{}, clock); }

int64_t Run(const std::function<void()>& fn, const RunOptions& given, kit::Clock& clock) {
  if (kit::Error err = CheckOptions(given)) throw kit::Panic(err.message());
  RunOptions o = given;
  if (o.RateLimit == 0) o.RateLimit = kDefaultRateLimit;
  if (o.Timeout == kit::Duration::zero()) o.Timeout = kDefaultTimeout;
  if (!o.Logger) {
    o.Logger = [&clock](const log::Lines& report) {
      kit::WriteStderr(LocalTime(clock.Now(), "%Y/%m/%d %H:%M:%S ") + report.text() + "\n");
    };
  }

  std::unique_ptr<ewma::MovingAverage> rate = ewma::NewMovingAverage(Seconds(o.Timeout));
  int64_t count = 0;
  // The first panic has no predecessor, so its gap is measured from the start of Run.
  kit::MonoTime last_panic = clock.Mono();
  bool below_limit = true;
  bool within_timeout = true;
  kit::MonoTime over_since{};
  kit::WallTime over_since_wall{};
  std::optional<kit::MonoTime> last_stack;
  int64_t since_stack = 0;

  for (;;) {
    kit::PanicInfo panic;
    try {
      fn();
      return count;
    } catch (abi::__forced_unwind&) {
      // This handler has to come before the catch-all, which does not rethrow.
      throw;  // thread cancellation must unwind
    } catch (...) {
      panic = kit::DescribeException(std::current_exception());
    }

    count++;
    kit::MonoTime now = clock.Mono();
    double dt = Seconds(now - last_panic);
    // A gap of zero has no finite rate. Such a panic is still counted and reported, but leaves the
    // average and both flags as they were.
    if (dt > 0) {
      // A gap of 0.25 s adds a sample of 4 panics per second.
      rate->Add(1 / dt);
      if (rate->Value() > o.RateLimit) {
        // Only the crossing starts the period; later panics above the limit keep its start, so the
        // time over the limit adds up.
        if (below_limit) {
          over_since = now;
          over_since_wall = clock.Now();
        }
        // With a Timeout of 1 s and a crossing at 10.0 s, a panic at 10.9 s is tolerated and one
        // at 11.0 s is not.
        within_timeout = now < over_since + o.Timeout;
        below_limit = false;
      } else {
        // One sample that brings the average back to the limit or under it ends the period; the
        // next crossing starts a new one.
        below_limit = true;
      }
    }
    last_panic = now;

    if (!below_limit && !within_timeout) {
      GiveUp(kit::Sprintf("giving up after %d errors at %.2f/sec since %s", count, rate->Value(),
                          DescribeTime(over_since_wall)));
    }

    if (o.PrintStack) {
      since_stack++;
      if (!last_stack || now - *last_stack >= kStackInterval) {
        o.Logger(log::Lines("[robustly] %v\n%s", panic.value, log::StackText{panic.stack}));
        last_stack = now;
        since_stack = 0;
      } else {
        o.Logger(log::Lines("[robustly] %v (stack omitted, %d since the last one shown)", panic.value, since_stack));
      }
    }

    // The wait is part of the next gap, so a delay of 2 s keeps each sample at or below 0.5 per
    // second.
    if (o.RetryDelay > kit::Duration::zero()) clock.Sleep(o.RetryDelay);
  }
}

void Go(std::function<void()> fn, RunOptions opts, kit::Clock& clock) {
  kit::Go([fn = std::move(fn), opts = std::move(opts), &clock] { (void)Run(fn, opts, clock); });
}

}  // namespace bm::robustly
