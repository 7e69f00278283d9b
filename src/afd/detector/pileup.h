// The pile-up detector: a count of consecutive observations with very high
// concurrency. Throughput is not looked at.
#pragma once

#include <cstdint>
#include <optional>

#include "afd/detector/detector.h"

namespace bm::afd::detector {

class PileUp final : public Detector {
 public:
  static constexpr double kThreshold = 100;  // operations in flight
  static constexpr int64_t kMinRun = 60;     // observations at or above it

  // From the 60th consecutive observation at or above 100 on, every one is a
  // fault with severity concurrency / 10; anything else (NaN included) resets.
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int64_t time_over_threshold_ = 0;
};

}  // namespace bm::afd::detector
