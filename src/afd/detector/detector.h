// Fault detectors: each is fed one observation a second (throughput in
// operations per second, concurrency in operations in flight) and says
// whether that observation is faulty.
//
// No locks: a detector keeps state from call to call and belongs to one task
// (the fault stage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bm::afd::detector {

// One detector's verdict on one observation.
struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int64_t Duration = 0;  // left 0 by the detectors; the stage counts observations
  double Severity = 0;
  std::string Diagnostics;  // the inputs as text, for people reading a dump
};

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace bm::afd::detector
