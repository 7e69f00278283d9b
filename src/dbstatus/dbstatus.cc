/*
 * Stores the monotonic time of the last check-point under a mutex and compares its age with a
 * fixed window.
 */
#include "dbstatus/dbstatus.h"

namespace bm::dbstatus {

bool Liveness::IsAlive() {
  const kit::MonoTime now = clock_.Mono();
  std::lock_guard<std::mutex> g(mu_);
  // The bound is strict: at an age of exactly 15 seconds the answer is false.
  return last_ && now - *last_ < kAliveWindow;
}

void Liveness::SetCheckPoint() {
  const kit::MonoTime now = clock_.Mono();
  std::lock_guard<std::mutex> g(mu_);
  last_ = now;
}

Liveness& Default() {
  static Liveness liveness;
  return liveness;
}

}  // namespace bm::dbstatus
