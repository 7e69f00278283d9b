/*
 * Checks how the detectors build their grids of prediction models and when they report a fault.
 * The grid tests compare freshly made models with expected alphas and multipliers. The stall tests
 * first feed steady observations, so that the models learn a level, and then one that departs from
 * it. Pile-up needs no such history: it counts consecutive high concurrency readings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "afd/detector/pileup.h"
#include "afd/detector/stall.h"

namespace bm::afd::detector {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Grid {
  std::vector<double> alphas;
  std::vector<double> multipliers;
};

// The grid is expected with alpha in the outer loop and multiplier in the inner one. A new model
// must know nothing yet: its level, trend and errors are NaN and its coverage is 0.
void ExpectGrid(const Config& config, const Grid& want) {
  auto grid = NewModelGrid(config);
  ASSERT_EQ(grid.size(), want.alphas.size() * want.multipliers.size());
  size_t i = 0;
  for (double alpha : want.alphas) {
    for (double m : want.multipliers) {
      const auto& s = dynamic_cast<const model::Ewma&>(*grid[i++]).State();
      EXPECT_DOUBLE_EQ(s.alpha, alpha) << i;
      EXPECT_DOUBLE_EQ(s.multiplier, m) << i;
      EXPECT_EQ(s.beta, config.TrendFactor);
      EXPECT_EQ(s.error_decay, config.ErrorDecay);
      EXPECT_TRUE(std::isnan(s.level) && std::isnan(s.trend) && std::isnan(s.error_below) &&
                  std::isnan(s.error_above));
      EXPECT_EQ(s.coverage, 0);
    }
  }
}

TEST(GridTest, DefaultConfigurationHasTwentyFiveModelsAlphaMajor) {
  // Five steps of 1.25 on each axis: 0.01 grows to 0.0244140625 and 2.1 to 5.126953125, and 5 x 5
  // gives 25.
  ExpectGrid(kDefaultConfig, {{0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625},
                              {2.1, 2.625, 3.28125, 4.1015625, 5.126953125}});
}

TEST(GridTest, DiskConfigurationHasFortyModels) {
  std::vector<double> alphas;
  // Eight alphas times five multipliers make the 40. Using pow is fine here because the comparison
  // allows for a few units of rounding.
  for (int k = 0; k <= 7; k++) alphas.push_back(0.0002 * std::pow(1.25, k));
  EXPECT_DOUBLE_EQ(alphas.back(), 0.00095367431640625);
  ExpectGrid(kDiskConfig, {alphas, {3, 3.75, 4.6875, 5.859375, 7.32421875}});
}

TEST(GridTest, FactorsGrowByRepeatedMultiplication) {
  // 0.1 * 1.3 * 1.3 is the double nearest 0.169, 0.1 * pow(1.3, 2) the one after it:
  // only the repeated product lets a third alpha into a grid bounded just above 0.169.
  const double bound = std::nextafter(0.169, 1.0);
  // These two checks confirm that the platform's arithmetic really puts the two results on either
  // side of the bound; without that the test would prove nothing.
  ASSERT_LT(0.1 * 1.3 * 1.3, bound);
  ASSERT_GE(0.1 * std::pow(1.3, 2), bound);
  Config c = kDefaultConfig;
  c.LevelFactorMin = 0.1;
  c.LevelFactorInc = 1.3;
  c.LevelFactorMax = bound;
  // The range is too narrow for a second multiplier, so the grid size equals the number of alphas:
  // 0.1, 0.13 and 0.169.
  c.MultFactorMin = 1;
  c.MultFactorMax = 1.2;
  auto grid = NewModelGrid(c);
  ASSERT_EQ(grid.size(), 3u);
  EXPECT_EQ(dynamic_cast<const model::Ewma&>(*grid[2]).State().alpha, 0.1 * 1.3 * 1.3);
}

TEST(StallTest, BuildsTwoSeparateGridsFromItsConfiguration) {
  Stall disk(kDiskConfig);
  EXPECT_EQ(disk.ThroughputOptimizer().Models().size(), 40u);
  EXPECT_EQ(disk.ConcurrencyOptimizer().Models().size(), 40u);
  // The two optimizers must not share models, as each learns from a different series.
  EXPECT_NE(disk.ThroughputOptimizer().Models()[0].get(), disk.ConcurrencyOptimizer().Models()[0].get());
  EXPECT_EQ(Stall().ThroughputOptimizer().Models().size(), 25u);
}

// Deterministic noise in [-1, 1) that does not depend on the library's distributions.
class Noise {
 public:
  double Next() { return static_cast<double>(gen_() % 2001) / 1000.0 - 1; }

 private:
  // The fixed seed gives every Noise object the same sequence, so a failure can be repeated.
  std::mt19937 gen_{12345};
};

// Feeds n observations around the given levels; fails the test on any fault.
void Steady(Stall& d, Noise& noise, int n, double tput, double conc, double spread) {
  for (int i = 0; i < n; i++) {
    // The spread is relative: 0.05 around a level of 1000 stays between 950 and 1050. A failed
    // assertion leaves only this helper, and the calling test goes on.
    auto f = d.Update(tput + spread * tput * noise.Next(), conc + spread * conc * noise.Next());
    ASSERT_FALSE(f) << "observation " << i << ": " << f->Diagnostics;
  }
}

TEST(StallTest, ThroughputDownAndConcurrencyUpTogetherIsAStall) {
  struct Case {
    const char* what;
    double conc_level;
    double t, c;
    bool fault;
  };
  // Each row after the first takes away one condition of a stall: the concurrency rise, the
  // throughput drop, its direction, or a high enough mean concurrency.
  const Case cases[] = {
      {"both leave in the stall direction", 40, 100, 400, true},
      {"throughput drops alone", 40, 100, 40, false},
      {"concurrency rises alone", 40, 1000, 400, false},
      {"throughput rises with concurrency", 40, 3000, 400, false},
      {"a concurrency mean of 8 is too little to pile up", 8, 100, 400, false},
  };
  for (const Case& c : cases) {
    Stall d;
    Noise noise;
    Steady(d, noise, 400, 1000, c.conc_level, 0.05);
    auto f = d.Update(c.t, c.c);
    EXPECT_EQ(f.has_value(), c.fault) << c.what;
    if (f) {
      EXPECT_EQ(f->Detector, "stall");
      // The detector itself leaves the duration at 0.
      EXPECT_EQ(f->Duration, 0);
      EXPECT_GE(f->Severity, 6);
      EXPECT_EQ(f->Diagnostics.rfind("{t: 100.000000 (", 0), 0u) << f->Diagnostics;
      EXPECT_NE(f->Diagnostics.find("), c: 400.000000 ("), std::string::npos) << f->Diagnostics;
      EXPECT_NE(f->Diagnostics.find(")} ms{t: [(a="), std::string::npos) << f->Diagnostics;
      EXPECT_EQ(f->Diagnostics.back(), ']');
    }
  }
}

TEST(StallTest, SeverityBelowTheThresholdIsNoFault) {
  // Barely outside both intervals: a couple of deviations each, under 6 in sum.
  Stall d;
  Noise noise;
  Steady(d, noise, 400, 1000, 40, 0.05);
  // The models are read before the Update below, which would teach them the new values. Select
  // must find a suitable model here, since its result is dereferenced.
  const model::Model* mt = *d.ThroughputOptimizer().Select();
  const model::Model* mc = *d.ConcurrencyOptimizer().Select();
  // One unit beyond each interval satisfies both direction conditions, so only the severity can
  // hold the fault back. It is the sum of both distances from the mean, each divided by the root
  // of the squared error.
  double t = mt->PredictionInterval().Lower() - 1;
  double c = mc->PredictionInterval().Upper() + 1;
  double sev = std::fabs(t - mt->Mean()) / std::sqrt(mt->SquareError()) +
               std::fabs(c - mc->Mean()) / std::sqrt(mc->SquareError());
  ASSERT_LT(sev, 6);
  EXPECT_FALSE(d.Update(t, c));
}

TEST(StallTest, TheThirtySecondObservationIsTheFirstThatCanBeAFault) {
  // With no coverage needed and a perfectly steady past, the models' squared
  // error is 0: any stall gives an infinite severity, which is a fault.
  Config any = kDefaultConfig;
  // A new model's coverage of 0 passes this limit, so the number of observations is all that still
  // holds a fault back.
  any.MinCoverage = -1;
  // After 30 steady observations the stall is the 31st and ignored; after 31 it is the 32nd and
  // reported.
  for (int steady : {30, 31}) {
    Stall d(any);
    for (int i = 0; i < steady; i++) ASSERT_FALSE(d.Update(1000, 20));
    auto f = d.Update(0, 100);
    EXPECT_EQ(f.has_value(), steady == 31) << steady;
    if (f) {
      EXPECT_EQ(f->Severity, kInf);
    }
  }
}

TEST(StallTest, AZeroErrorModelGivesAnInfiniteSeverity) {
  Stall d;
  // Here the default coverage limit stays in force, and the constant input leaves no error to
  // divide by.
  for (int i = 0; i < 300; i++) ASSERT_FALSE(d.Update(1000, 20));
  auto f = d.Update(0, 100);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isinf(f->Severity) && f->Severity > 0);
}

TEST(StallTest, ANaNConcurrencyNeverFaultsAndLeavesItsModelsUnsuitable) {
  Stall d;
  Noise noise;
  Steady(d, noise, 300, 1000, 40, 0.05);
  // NaN passes through the smoothing arithmetic into the level and never leaves it.
  EXPECT_FALSE(d.Update(0, kNaN));
  EXPECT_FALSE(d.Update(0, 400));  // the concurrency level is NaN from now on
  // The NaN observation is counted too: 300 + 2.
  EXPECT_EQ(d.ConcurrencyOptimizer().Observed(), 302);
}

TEST(PileUpTest, SixtyConsecutiveHighReadingsMakeAFault) {
  PileUp d;
  // A reading of exactly 100 counts as high. Throughput is 0 here and 12345 later without any
  // effect.
  for (int i = 1; i <= 59; i++) ASSERT_FALSE(d.Update(0, 100)) << i;
  auto f = d.Update(0, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 10);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");
  auto again = d.Update(12345, 150);
  ASSERT_TRUE(again);
  // Severity is a tenth of the concurrency, 150 giving 15, and every further high reading reports
  // again without a new count of 60.
  EXPECT_EQ(again->Severity, 15);
}

TEST(PileUpTest, ALowOrNaNReadingResetsTheCount) {
  for (double reset : {99.9, kNaN, -kInf}) {
    PileUp d;
    // 70 readings take the count past 60, so the reset is tested on a detector that is already
    // reporting. After it, a full 60 high readings are needed again.
    for (int i = 0; i < 70; i++) (void)d.Update(0, 200);
    EXPECT_FALSE(d.Update(0, reset));
    for (int i = 1; i <= 59; i++) ASSERT_FALSE(d.Update(0, 100)) << reset << " " << i;
    EXPECT_TRUE(d.Update(0, 100)) << reset;
  }
}

}  // namespace
}  // namespace bm::afd::detector
