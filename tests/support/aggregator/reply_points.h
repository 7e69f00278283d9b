// Metric points from a recorded server reply (canonical extended JSON, as in
// tests/support/mongo_server/replies/): every number under a dotted name made
// of the prefix and the field path, scrubbed. A stand-in for the real
// flatteners of the pollers, for tests and benchmarks that need real names.
#pragma once

#include <cstddef>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/telemetry/telemetry.h"

namespace bm::testsupport {

// Adds the reply's points to `out` until it holds `limit` points.
inline void AddReplyPoints(const std::string& reply_file, const std::string& prefix,
                           std::map<std::string, double>& out, size_t limit = SIZE_MAX) {
  std::ifstream f(std::string(BM_SOURCE_DIR "/tests/support/mongo_server/replies/") + reply_file);
  if (!f) throw std::runtime_error("cannot read " + reply_file);
  const auto doc = nlohmann::json::parse(f);
  auto walk = [&](auto& self, const nlohmann::json& v, const std::string& path) -> void {
    if (out.size() >= limit) return;
    if (v.is_number()) {
      out[core::telemetry::ScrubMetricName(path)] = v.get<double>();
    } else if (v.is_object() && v.size() == 1 &&
               (v.contains("$numberInt") || v.contains("$numberLong") || v.contains("$numberDouble"))) {
      out[core::telemetry::ScrubMetricName(path)] = std::stod(v.begin()->get<std::string>());
    } else if (v.is_object() && (v.empty() || v.begin().key()[0] != '$')) {
      for (auto it = v.begin(); it != v.end(); ++it) self(self, it.value(), path + "." + it.key());
    }
  };
  walk(walk, doc, prefix);
}

}  // namespace bm::testsupport
