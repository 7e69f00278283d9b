// A finished sample as a map from metric name to value, for comparing whole
// samples in tests; every point must have the expected type byte.
// Header-only test support.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/telemetry/telemetry.h"

namespace bm::testing {

using Points = std::map<std::string, double>;

inline Points PointsOf(const core::telemetry::Sample& s, uint8_t type = core::telemetry::kGauge) {
  Points out;
  for (const core::telemetry::Specimen p : s.Points) {
    EXPECT_EQ(p.Type, type) << p.Name;
    out[std::string(p.Name)] = p.Value;
  }
  return out;
}

}  // namespace bm::testing
