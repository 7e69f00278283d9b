#include "kit/saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bm::kit {
namespace {

constexpr int64_t kMax = kInt64Max;
constexpr int64_t kMin = kInt64Min;

struct Case {
  int64_t a, b;
  int64_t sum, difference, product;
};

TEST(SaturateTest, SumsDifferencesAndProductsAreExactInRangeAndHeldAtTheLimits) {
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {3, -5, -2, 8, -15},
      {-3, -5, -8, 2, 15},
      // At the limits, one step further.
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMin, -1, kMin, kMin + 1, kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {kMax, -1, kMax - 1, kMax, -kMax},
      // Mixed signs far apart: the differences that a server's dates at the
      // two ends of the range give.
      {kMax, kMin, -1, kMax, kMin},
      {kMin, kMax, -1, kMin, kMin},
      {kMin, kMin, kMin, 0, kMax},
      {kMax, kMax, kMax, 0, kMax},
      {0, kMin, kMin, kMax, 0},
      {1, kMin, kMin + 1, kMax, kMin},
      {-1, kMin, kMin, kMax, kMax},
      {-2, kMax, kMax - 2, kMin, kMin},
      // Products that just fit, the lowest one exactly, and that just do not.
      {kMax / 1000000000, 1000000000, kMax / 1000000000 + 1000000000, kMax / 1000000000 - 1000000000,
       kMax / 1000000000 * 1000000000},
      {kMax / 1000000000 + 1, 1000000000, kMax / 1000000000 + 1 + 1000000000,
       kMax / 1000000000 + 1 - 1000000000, kMax},
      {kMin / 1000000000 - 1, 1000000000, kMin / 1000000000 - 1 + 1000000000,
       kMin / 1000000000 - 1 - 1000000000, kMin},
      {-(int64_t{1} << 32), int64_t{1} << 31, -(int64_t{1} << 32) + (int64_t{1} << 31),
       -(int64_t{1} << 32) - (int64_t{1} << 31), kMin},
      {int64_t{1} << 32, -(int64_t{1} << 31), (int64_t{1} << 31), (int64_t{1} << 32) + (int64_t{1} << 31), kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(SaturatingAdd(c.b, c.a), c.sum);
    EXPECT_EQ(SaturatingSub(c.a, c.b), c.difference);
    EXPECT_EQ(SaturatingMul(c.a, c.b), c.product);
    EXPECT_EQ(SaturatingMul(c.b, c.a), c.product);
  }
  // Usable where a constant is needed.
  static_assert(SaturatingSub(0, kMin) == kMax);
  static_assert(SaturatingMul(kMin, -1) == kMax);
}

TEST(SaturateTest, DoublesAreTruncatedTowardZeroAndHeldAtTheLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double d;
    int64_t want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {std::nan(""), 0},
      {inf, kMax},
      {-inf, kMin},
      {9223372036854775808.0, kMax},   // 2^63: just beyond
      {-9223372036854775808.0, kMin},  // -2^63: the limit itself
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-9223372036854777856.0, kMin},  // the next double below -2^63
      {1e300, kMax},
      {-1e300, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatingTrunc(c.d), c.want) << c.d;
}

}  // namespace
}  // namespace bm::kit
