/*
 * Moves a smoothed level and trend towards each value and keeps separate squared errors for misses
 * above and below the forecast, so the predicted interval can be lopsided. Update has three
 * stages, chosen by which state is still not a number.
 */
#include <cmath>

#include "afd/model/model.h"
#include "kit/fmt.h"

namespace bm::afd::model {

std::string Interval::String() const { return kit::Sprintf("(%f, %f)", lower_, upper_); }

Interval Ewma::PredictionInterval() const {
  double f = s_.level + s_.trend;
  // With forecast 100, multiplier 2.1 and error_below 20, the root 4.47 rounds up to 5 and the
  // lower bound is floor(89.5) = 89.
  return Interval(std::floor(f - s_.multiplier * std::ceil(std::sqrt(s_.error_below))),
                  std::ceil(f + s_.multiplier * std::ceil(std::sqrt(s_.error_above))));
}

void Ewma::Update(double x) {
  const double a = s_.alpha;
  const double b = s_.beta;
  const double d = s_.error_decay;
  if (std::isnan(s_.level)) {
    s_.level = x;
    return;
  }
  if (std::isnan(s_.trend)) {
    // The interval of a model with one value is not a number: x is outside.
    s_.coverage = (1 - a) * s_.coverage + a * 0;
    double e = (s_.level - x) * (s_.level - x);
    s_.error_below = e;
    s_.error_above = e;
    double level = (1 - a) * s_.level + a * x;
    // 0 * inf would make the trend NaN for good; no trend weight means no trend.
    s_.trend = b == 0 ? 0 : b * (x - level);
    s_.level = level;
    return;
  }
  double inside = PredictionInterval().Contains(x) ? 1 : 0;
  // Coverage climbs slowly: from 0 with alpha 0.01 it takes 161 hits in a row to pass 0.8.
  s_.coverage = (1 - a) * s_.coverage + a * inside;
  double f = s_.level + s_.trend;
  double level = (1 - a) * f + a * x;
  double trend = (1 - b) * s_.trend + b * (level - s_.level);
  double e = (f - x) * (f - x);
  if (x > f) {
    s_.error_above = (1 - d) * s_.error_above + d * e;
  } else {
    s_.error_below = (1 - d) * s_.error_below + d * e;
  }
  // Stored last because the trend above needs the old level.
  s_.level = level;
  s_.trend = trend;
}

std::string Ewma::String() const {
  return kit::Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}", s_.alpha, s_.beta,
                      s_.multiplier, s_.level, s_.trend, s_.error_below, s_.error_above, s_.coverage);
}

}  // namespace bm::afd::model
