// Exponentially weighted moving averages: the supervised runner smooths its
// panic rate with one, the action timers their run times.
//
// No locks: an instance belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace bm::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  // Forces the average to `value` (and ends a warm-up).
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// Fixed age 30 (decay 2/31), no warm-up: the first value, and any value that
// arrives while the average is exactly 0, is taken unchanged.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay 2/(age+1). The first ten values only warm it up: Value() reads 0 until
// the eleventh, which starts the average from the mean of the first ten.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double value) override;
  void Set(double value) override;
  double Value() const override { return count_ > kWarmup ? value_ : 0; }

 private:
  static constexpr uint8_t kWarmup = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // values added during the warm-up; kWarmup+1 once warm
};

// No age, or an age of exactly 30, gives a SimpleEWMA; any other age a
// VariableEWMA of that age.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace bm::ewma
