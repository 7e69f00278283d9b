// The stall detector: a stall is a moment in which throughput falls below
// what the recent past predicts while concurrency rises above it. Each series
// has its own grid of models; each grid picks its best-suited model, and a
// fault needs both series outside their model's interval in the stall
// direction, far enough in sum measured in each model's error deviations.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "afd/detector/detector.h"
#include "afd/model/model.h"

namespace bm::afd::detector {

struct Config {
  double ErrorDecay;
  double LevelFactorMin;
  double LevelFactorMax;
  double LevelFactorInc;
  double MultFactorMin;
  double MultFactorMax;
  double MultFactorInc;
  double TrendFactor;
  double MinCoverage;
  double MinSeverityThreshold;
};

inline constexpr Config kDefaultConfig{
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.01,
    .LevelFactorMax = 0.03,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 2.1,
    .MultFactorMax = 6.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0,
    .MinCoverage = 0.8,
    .MinSeverityThreshold = 6.0,
};

// Slow-moving series: far smaller level weights, wider intervals, a trend.
inline constexpr Config kDiskConfig{
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.0002,
    .LevelFactorMax = 0.001,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 3.0,
    .MultFactorMax = 8.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0.00089,
    .MinCoverage = 0.85,
    .MinSeverityThreshold = 6.0,
};

// Fresh models for every alpha (outer) and multiplier (inner) of the
// configuration, each factor grown by repeated multiplication while it stays
// below its maximum: 25 models for the default configuration, 40 for disk.
std::vector<std::unique_ptr<model::Model>> NewModelGrid(const Config& config);

class Stall final : public Detector {
 public:
  explicit Stall(const Config& config = kDefaultConfig);

  // Judges the observation against models that have not seen it yet, then
  // feeds it to both grids. The first 31 observations never give a fault.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  const model::Optimizer& ThroughputOptimizer() const { return tput_; }
  const model::Optimizer& ConcurrencyOptimizer() const { return conc_; }
  const Config& config() const { return config_; }

 private:
  std::optional<Fault> Judge(double t, double c) const;

  model::Optimizer tput_;
  model::Optimizer conc_;
  Config config_;
};

}  // namespace bm::afd::detector
