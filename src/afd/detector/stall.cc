/*
 * Builds two identical grids of models, one for throughput and one for concurrency, and tests each
 * observation against the model each grid selects. Judging only reads the models; feeding comes
 * after, so an observation cannot shift the interval it is tested with.
 */
#include "afd/detector/stall.h"

#include <cmath>

#include "kit/fmt.h"

namespace bm::afd::detector {

std::vector<std::unique_ptr<model::Model>> NewModelGrid(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> grid;
  // Each factor must start above zero and grow by more than 1, or the loop would not end. Default
  // alphas run 0.01, 0.0125, 0.0156, 0.0195, 0.0244; the next, 0.0305, is past 0.03.
  for (double alpha = c.LevelFactorMin; c.LevelFactorMax > alpha; alpha *= c.LevelFactorInc) {
    for (double m = c.MultFactorMin; c.MultFactorMax > m; m *= c.MultFactorInc) {
      grid.push_back(std::make_unique<model::Ewma>(alpha, c.TrendFactor, c.ErrorDecay, m));
    }
  }
  return grid;
}

Stall::Stall(const Config& config)
    : tput_(config.MinCoverage, NewModelGrid(config)), conc_(config.MinCoverage, NewModelGrid(config)), config_(config) {}

std::optional<Fault> Stall::Update(double t, double c) {
  std::optional<Fault> fault = Judge(t, c);
  // Faulty observations are fed too, so a lasting stall gradually becomes the expected level.
  tput_.Update(t);
  conc_.Update(c);
  return fault;
}

std::optional<Fault> Stall::Judge(double t, double c) const {
  auto mt = tput_.Select();
  if (!mt) return std::nullopt;
  auto mc = conc_.Select();
  if (!mc) return std::nullopt;
  model::Interval it = (*mt)->PredictionInterval();
  if (!(t < it.Lower())) return std::nullopt;
  model::Interval ic = (*mc)->PredictionInterval();
  if (!(c > ic.Upper())) return std::nullopt;
  // Too little concurrency to speak of a pile of waiting work; a mean that is
  // not a number does not stop the test.
  if ((*mc)->Mean() < 4 * config_.MultFactorMin) return std::nullopt;
  double zt = std::fabs(t - (*mt)->Mean()) / std::sqrt((*mt)->SquareError());
  double zc = std::fabs(c - (*mc)->Mean()) / std::sqrt((*mc)->SquareError());
  // Deviations of 4 and 2.5 give 6.5, enough for the default threshold of 6.
  double severity = zt + zc;
  if (severity < config_.MinSeverityThreshold) return std::nullopt;
  return Fault{.Detector = "stall",
               .Severity = severity,
               .Diagnostics = kit::Sprintf("{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]", t, it, c, ic,
                                           (*mt)->String(), (*mc)->String())};
}

}  // namespace bm::afd::detector
