// Arithmetic on numbers that come from outside the agent (a server's reply, a
// peer's record): any int64 may arrive, so a sum, difference or product that
// would overflow is held at the nearest int64 limit instead, and a double is
// brought into the int64 range the same way. In range, every result is the
// exact one.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace bm::kit {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// a + b, held at the int64 limits.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kInt64Max : kInt64Min;
}

// a - b, held at the int64 limits.
constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? kInt64Max : kInt64Min;
}

// a * b, held at the int64 limits.
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) == (b < 0) ? kInt64Max : kInt64Min;
}

// `d` truncated toward zero, held at the int64 limits; NaN gives 0.
inline int64_t SaturatingTrunc(double d) {
  // 2^63 is exactly representable; the int64 range is [-2^63, 2^63).
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return kInt64Max;
  if (d <= -kLimit) return kInt64Min;
  return static_cast<int64_t>(d);
}

}  // namespace bm::kit
