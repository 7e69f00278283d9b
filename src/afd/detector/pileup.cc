/*
 * Turns a run of high-concurrency observations into faults, one per call until the run breaks.
 */
#include "afd/detector/pileup.h"

#include "kit/fmt.h"

namespace bm::afd::detector {

std::optional<Fault> PileUp::Update(double /*throughput*/, double c) {
  if (!(c >= kThreshold)) {
    time_over_threshold_ = 0;
    return std::nullopt;
  }
  time_over_threshold_++;
  if (time_over_threshold_ < kMinRun) return std::nullopt;
  // Concurrency 250 gives severity 25; the lowest a fault can carry is 10.
  return Fault{.Detector = "pile-up", .Severity = c / 10, .Diagnostics = kit::Sprintf("%s {c: %f}", "pile-up", c)};
}

}  // namespace bm::afd::detector
