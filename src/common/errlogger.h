// Error-change logging for periodic workers: a new kind of error is logged at
// WARN at once, the same kind again at most once per interval (or at DEBUG
// every time when the interval is 0). Owned by one task; no lock.
#pragma once

#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/error.h"

namespace bm::common {

class ErrLogger {
 public:
  // A non-empty prefix gets one blank appended. A sticky logger keeps the
  // remembered kind across successes, so an error that comes back after a
  // success is not new. `clock` must outlive the logger.
  ErrLogger(std::string prefix, kit::Duration interval, bool sticky, kit::Clock& clock = kit::SystemClock());

  // Reports the outcome of one pass: no error, or the error. True exactly
  // when the error was logged as a new kind.
  bool Update(const kit::Error& err);

 private:
  std::string prefix_;
  kit::Duration interval_;
  bool sticky_;
  kit::Clock& clock_;
  std::string last_code_;                   // empty: no kind remembered
  std::optional<kit::MonoTime> last_log_;   // nullopt: never logged since the last reset
};

// The kind of an error: its code in decimal when it has one, else its
// message; empty for no error.
std::string GetErrorCode(const kit::Error& err);

}  // namespace bm::common
