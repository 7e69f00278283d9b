// Time stamps in whole Unix seconds (UTC), 32 bits unsigned: they wrap in 2106
// and all arithmetic on them is 32-bit. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/clock.h"

namespace bm::core::ts {

using Ts = uint32_t;

// The clock's wall time in whole seconds, truncated to 32 bits.
Ts Now(kit::Clock& clock = kit::SystemClock());

// A wall time in whole seconds, truncated to 32 bits.
Ts FromTime(kit::WallTime t);

// The wall time of that second.
kit::WallTime Time(Ts t);

// A second within the interval-aligned window that holds t, the same for the
// same window, interval and salt, and spread over the window by the salt (MD5
// of the key). Used to give each host its own second for periodic work.
// An interval of 0 is taken as 1.
Ts RandomlyWithin(Ts t, uint32_t interval, std::optional<uint32_t> salt = std::nullopt);
// The same choice with `window_start` itself as the window's first second.
Ts RandomlyWithinNext(Ts window_start, uint32_t interval, std::optional<uint32_t> salt = std::nullopt);

}  // namespace bm::core::ts
