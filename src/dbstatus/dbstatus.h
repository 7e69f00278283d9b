// Poller liveness: when collection statistics last arrived from the server.
// The statistics task marks each arrival and sends size samples only while
// the last one is recent, so that a server that stopped answering does not
// keep reporting the sizes it gave long ago.
//
// Threads: any; one mutex per record.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "kit/clock.h"

namespace bm::dbstatus {

// How long after a check-point the server still counts as alive.
inline constexpr kit::Duration kAliveWindow = std::chrono::seconds(15);

class Liveness {
 public:
  // `clock` must outlive the record.
  explicit Liveness(kit::Clock& clock = kit::SystemClock()) : clock_(clock) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // True when less than kAliveWindow has passed since the last check-point;
  // false before the first.
  bool IsAlive();
  // The check-point is now.
  void SetCheckPoint();

 private:
  kit::Clock& clock_;
  std::mutex mu_;
  std::optional<kit::MonoTime> last_;  // guarded by mu_
};

// The process-wide record (system clock); it outlives the pollers.
Liveness& Default();

}  // namespace bm::dbstatus
