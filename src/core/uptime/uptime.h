// The agent's own uptime in whole seconds: 1 during the first two seconds of
// the process, then the whole seconds since it started. Lock-free, any thread.
#pragma once

#include <cstdint>

#include "kit/clock.h"

namespace bm::core::uptime {

// Seconds since the process started (counted from this module's static
// initialisation), by the rule of SecondsBetween.
uint32_t UptimeSeconds();

// The counting rule: a counter that starts at 1 and is raised once a second
// from the second tick on, i.e. max(1, whole seconds from start to now).
uint32_t SecondsBetween(kit::MonoTime start, kit::MonoTime now);

}  // namespace bm::core::uptime
