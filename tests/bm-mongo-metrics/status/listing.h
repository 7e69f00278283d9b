// The golden listings of flattened status replies: one line per point,
// "name type value", in name order. Header-only test support.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "kit/fmt.h"

namespace bm::bm_mongo_metrics::status {

inline std::string Listing(const core::telemetry::Sample& s) {
  std::string out;
  for (const core::telemetry::Specimen p : s.Points) {
    out.append(p.Name).append(" ").append(1, static_cast<char>(p.Type)).append(" ");
    out.append(kit::FormatFloatPlain(p.Value)).append("\n");
  }
  return out;
}

inline std::string GoldenPath(const std::string& name) {
  return std::string(BM_SOURCE_DIR) + "/tests/bm-mongo-metrics/status/golden/" + name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names of a golden listing, in its order.
inline std::vector<std::string> GoldenNames(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(GoldenPath(name)));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

}  // namespace bm::bm_mongo_metrics::status
