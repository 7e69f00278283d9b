#include "core/uptime/uptime.h"

namespace bm::core::uptime {

namespace {
// Read from the monotonic clock rather than counted by a timer task: the same
// numbers without a thread, and never behind when the process is descheduled.
const kit::MonoTime g_start = kit::SystemClock().Mono();
}  // namespace

uint32_t SecondsBetween(kit::MonoTime start, kit::MonoTime now) {
  if (now <= start) return 1;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  if (secs < 1) return 1;
  return static_cast<uint32_t>(static_cast<uint64_t>(secs));
}

uint32_t UptimeSeconds() { return SecondsBetween(g_start, kit::SystemClock().Mono()); }

}  // namespace bm::core::uptime
