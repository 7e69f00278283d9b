// Forecasting models for the fault detectors: an exponentially weighted level
// with a trend and asymmetric error bands, and an optimizer that picks, from a
// grid of such models, the one whose prediction intervals have held the
// actual values often enough and whose squared error is the least.
//
// The arithmetic is IEEE double precision exactly as written (no fused
// multiply-add, no fast-math): a state that is not a number makes every
// comparison false, which is how a young model keeps itself out of the test.
//
// No locks: a model and its optimizer belong to one task (the fault stage).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kit/error.h"

namespace bm::afd::model {

// A prediction interval. A bound that is not a number contains no value.
class Interval {
 public:
  Interval() = default;
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}
  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  // "(%f, %f)" of the bounds.
  std::string String() const;

 private:
  double lower_ = std::numeric_limits<double>::quiet_NaN();
  double upper_ = std::numeric_limits<double>::quiet_NaN();
};

class Model {
 public:
  virtual ~Model() = default;
  // The smoothed share of values that fell inside the interval predicted for them.
  virtual double Coverage() const = 0;
  virtual double Mean() const = 0;
  // The interval the next value is expected in.
  virtual Interval PredictionInterval() const = 0;
  virtual double SquareError() const = 0;
  virtual void Update(double value) = 0;
  virtual std::string String() const = 0;
};

// The nine numbers of an exponentially weighted model, in their order.
struct EwmaState {
  double alpha = 0;       // weight of the level and of the coverage average
  double beta = 0;        // weight of the trend
  double error_decay = 0; // weight of the two squared-error averages
  double level = std::numeric_limits<double>::quiet_NaN();
  double trend = std::numeric_limits<double>::quiet_NaN();  // change per value
  double error_below = std::numeric_limits<double>::quiet_NaN();  // values at or below the forecast
  double error_above = std::numeric_limits<double>::quiet_NaN();  // values above it
  double coverage = 0;
  double multiplier = 0;  // interval width in ceilings of the error deviations
};

// A trend-following exponentially weighted level. Its first value sets the
// level; the second starts the trend and both error averages; from the third
// on every value is judged against the interval predicted before it.
class Ewma final : public Model {
 public:
  // A fresh model: level, trend and errors not a number, coverage 0.
  Ewma(double alpha, double beta, double error_decay, double multiplier)
      : s_{.alpha = alpha, .beta = beta, .error_decay = error_decay, .multiplier = multiplier} {}
  explicit Ewma(const EwmaState& state) : s_(state) {}

  double Coverage() const override { return s_.coverage; }
  double Mean() const override { return s_.level; }
  // [floor(f - m*ceil(sqrt(below))), ceil(f + m*ceil(sqrt(above)))] around
  // the forecast f = level + trend.
  Interval PredictionInterval() const override;
  double SquareError() const override { return s_.error_below + s_.error_above; }
  void Update(double value) override;
  // "(a=..., b=..., m=...){l=... t=... e=(..., ...) c=...}", four decimals each.
  std::string String() const override;

  const EwmaState& State() const { return s_; }

 private:
  EwmaState s_;
};

inline constexpr std::string_view kWarmingUp = "optimizer: warming up";
inline constexpr std::string_view kAllUnsuitable = "optimizer: all models unsuitable";

// Chooses among models fed the same series. Until it has seen more than
// kWarmUp values it chooses none.
class Optimizer {
 public:
  static constexpr int64_t kWarmUp = 30;

  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<Model>> models)
      : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

  // Feeds the value to every model, in order.
  void Update(double value);
  // The model with the least squared error among those whose coverage is
  // strictly above the threshold; on equal errors the earlier one. Errors:
  // kWarmingUp, kAllUnsuitable. The model stays owned by the optimizer.
  [[nodiscard]] kit::Result<const Model*> Select() const;

  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }
  int64_t Observed() const { return observed_; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<Model>> models_;
  int64_t observed_ = 0;
};

}  // namespace bm::afd::model
