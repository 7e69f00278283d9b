/*
 * Converts between wall time and whole-second stamps, and picks a repeatable pseudo-random moment
 * within an interval. The moment comes from a hash of the window's start and the optional salt, so
 * equal inputs give equal results.
 */
#include "core/ts/ts.h"

#include <string_view>

#include "core/ident/ident.h"

namespace bm::core::ts {

Ts FromTime(kit::WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

Ts Now(kit::Clock& clock) { return FromTime(clock.Now()); }

kit::WallTime Time(Ts t) { return kit::WallTime(std::chrono::seconds(t)); }

// With t = 125 and interval 60 the window starts at 120 and the result lies between 120 and 179.
Ts RandomlyWithin(Ts t, uint32_t interval, std::optional<uint32_t> salt) {
  if (interval == 0) interval = 1;
  return RandomlyWithinNext(t - t % interval, interval, salt);
}

Ts RandomlyWithinNext(Ts window_start, uint32_t interval, std::optional<uint32_t> salt) {
  // Avoids a modulo by zero below; with 1 the result is window_start itself.
  if (interval == 0) interval = 1;
  uint32_t key = salt ? window_start + *salt : window_start;
  const char bytes[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                         static_cast<char>(key >> 8), static_cast<char>(key)};
  ident::Md5Digest d = ident::Md5(std::string_view(bytes, 4));
  uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  return window_start + r % interval;
}

}  // namespace bm::core::ts
