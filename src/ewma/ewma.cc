/*
 * Blends each new value into a running average with a fixed weight, and chooses between the two
 * implementations by age.
 */
#include "ewma/ewma.h"

namespace bm::ewma {

namespace {
constexpr double kSimpleAge = 30;
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);
}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    // With an average of 10, a value of 41 gives 41 * 2/31 + 10 * 29/31 = 12.
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmup) {
    count_++;
    value_ += value;
    return;
  }
  // Until now value_ was a sum. The eleventh call divides it once and moves count_ past the
  // warm-up, so the division is not repeated.
  if (count_ == kWarmup) {
    count_ = kWarmup + 1;
    value_ /= kWarmup;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(*age);
}

}  // namespace bm::ewma
