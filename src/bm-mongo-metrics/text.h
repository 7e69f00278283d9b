// Small text helpers of the agent's own code.
#pragma once

#include <string_view>

namespace bm::bm_mongo_metrics {

// Without white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace bm::bm_mongo_metrics
