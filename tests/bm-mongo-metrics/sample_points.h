// The points of a sample as a map from name to value and type, for tests
// that compare whole samples. Header only.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "core/telemetry/telemetry.h"

namespace bm::testing {

using Points = std::map<std::string, std::pair<double, char>>;

inline Points PointsOf(const core::telemetry::Sample& s) {
  Points out;
  for (const auto& o : s.GetObservations()) out[o.Name] = {o.Value, static_cast<char>(o.Type)};
  return out;
}

}  // namespace bm::testing
