/*
 * Checks the Ewma forecaster and the Optimizer that chooses among models. The Ewma tests feed
 * values through Update, or start from a hand-set EwmaState, and compare level, trend, the two
 * one-sided squared errors and coverage with results worked by hand. Most Optimizer tests put
 * Fixed in place of a real model, so that only the warm-up and the rule of choice decide the
 * outcome; the last one runs real Ewma models through the same path. Doubles are compared exactly,
 * which is why several expected values are spelled out as the update's own arithmetic.
 */
#include "afd/model/model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm::afd::model {
namespace {

TEST(EwmaTest, FirstValueSetsTheLevelSecondStartsTrendAndErrors) {
  Ewma m(0.25, 0, 0.1, 2);
  m.Update(10);
  EXPECT_EQ(m.State().level, 10);
  EXPECT_TRUE(std::isnan(m.State().trend));
  EXPECT_TRUE(std::isnan(m.SquareError()));
  EXPECT_EQ(m.Coverage(), 0);

  // The miss is 20 - 10 = 10, and its square seeds both errors at once, whichever side the value
  // fell on. Later values touch one side only.
  m.Update(20);
  EXPECT_EQ(m.State().error_below, 100);
  EXPECT_EQ(m.State().error_above, 100);
  EXPECT_EQ(m.Mean(), 10 + 0.25 * 10);
  EXPECT_EQ(m.State().trend, 0);
  // EXPECT_EQ takes -0.0 as equal to 0.0, so the sign needs a check of its own.
  EXPECT_FALSE(std::signbit(m.State().trend));
  EXPECT_EQ(m.Coverage(), 0);

  Ewma trending(0.25, 0.5, 0.1, 2);
  trending.Update(10);
  trending.Update(20);
  // The trend is measured from the level already updated, 12.5, and not from the old level 10: 0.5
  // * 7.5 = 3.75.
  EXPECT_EQ(trending.State().trend, 0.5 * (20 - 12.5));
}

TEST(EwmaTest, ZeroTrendWeightKeepsAnInfiniteSecondValueFromPoisoningTheTrend) {
  Ewma m(0.5, 0, 0.1, 2);
  m.Update(1);
  // The level becomes infinite as well, so value minus level is inf - inf, which is NaN, and 0 *
  // NaN is still NaN. The trend can be 0 here only if a zero weight bypasses that product.
  m.Update(INFINITY);
  EXPECT_EQ(m.State().trend, 0);
}

TEST(EwmaTest, PredictionIntervalTakesTheCeilingOfEachDeviation) {
  // The deviations are the roots of the errors, 1.5 and 2.5, rounded up to 2 and 3 before the
  // multiplier applies. Rounding only the final bounds would give 97 and 105.
  Ewma m(EwmaState{.alpha = 0.5, .beta = 0, .error_decay = 0.1, .level = 100, .trend = 0, .error_below = 2.25,
                   .error_above = 6.25, .coverage = 0, .multiplier = 2});
  Interval i = m.PredictionInterval();
  EXPECT_EQ(i.Lower(), 96);   // floor(100 - 2 * ceil(1.5))
  EXPECT_EQ(i.Upper(), 106);  // ceil(100 + 2 * ceil(2.5))
  EXPECT_EQ(i.String(), "(96.000000, 106.000000)");

  // The interval is centred on level plus trend, 10.7. The root of 0.01 is 0.1, rounded up to 1,
  // so even a nearly exact model keeps some width.
  Ewma drifting(EwmaState{.alpha = 0.5, .level = 10.2, .trend = 0.5, .error_below = 0.01, .error_above = 0.01,
                          .multiplier = 1.5});
  EXPECT_EQ(drifting.PredictionInterval().Lower(), 9);   // floor(10.7 - 1.5)
  EXPECT_EQ(drifting.PredictionInterval().Upper(), 13);  // ceil(10.7 + 1.5)

  // Without a value the level is NaN, and so are both bounds. Ordered comparisons with NaN are
  // false, so the interval contains nothing.
  Interval young = Ewma(0.1, 0, 0.1, 2).PredictionInterval();
  EXPECT_TRUE(std::isnan(young.Lower()));
  EXPECT_FALSE(young.Contains(0));
  EXPECT_EQ(young.String(), "(NaN, NaN)");
}

TEST(EwmaTest, LaterValuesUpdateCoverageLevelTrendAndTheErrorOfTheirSide) {
  const EwmaState start{.alpha = 0.5, .beta = 0.25, .error_decay = 0.1, .level = 100, .trend = 0,
                        .error_below = 2.25, .error_above = 6.25, .coverage = 0.5, .multiplier = 2};
  // Coverage moves by alpha towards 1 for a value inside the interval and towards 0 for one
  // outside, so from 0.5 it goes to 0.75 or 0.25.
  Ewma above(start);
  above.Update(105);  // inside [96, 106]
  EXPECT_EQ(above.Coverage(), 0.75);
  EXPECT_EQ(above.Mean(), 102.5);
  EXPECT_EQ(above.State().trend, 0.25 * 2.5);
  // The deviation is taken from the forecast 100, before the level moves to 102.5: 5 squared is
  // 25, which gives 8.125.
  EXPECT_EQ(above.State().error_above, 0.9 * 6.25 + 0.1 * 25);
  EXPECT_EQ(above.State().error_below, 2.25);

  Ewma below(start);
  below.Update(90);  // outside
  EXPECT_EQ(below.Coverage(), 0.25);
  EXPECT_EQ(below.Mean(), 95);
  EXPECT_EQ(below.State().error_below, 0.9 * 2.25 + 0.1 * 100);
  EXPECT_EQ(below.State().error_above, 6.25);

  Ewma at(start);
  at.Update(100);  // on the forecast: the error below takes it
  EXPECT_EQ(at.State().error_below, 0.9 * 2.25);
  EXPECT_EQ(at.State().error_above, 6.25);

  Ewma nan(start);
  nan.Update(NAN);  // not comparable: outside, and counted below
  EXPECT_EQ(nan.Coverage(), 0.25);
  EXPECT_TRUE(std::isnan(nan.State().error_below));
  EXPECT_EQ(nan.State().error_above, 6.25);
}

TEST(EwmaTest, StringShowsParametersAndStateWithFourDecimals) {
  Ewma m(EwmaState{.alpha = 0.01, .beta = 0, .error_decay = 0.5, .level = 12.5, .trend = 0, .error_below = 1,
                   .error_above = 2.25, .coverage = 0.8125, .multiplier = 2.1});
  EXPECT_EQ(m.String(), "(a=0.0100, b=0.0000, m=2.1000){l=12.5000 t=0.0000 e=(1.0000, 2.2500) c=0.8125}");
  EXPECT_EQ(Ewma(0.5, 0, 0.5, 3).String(), "(a=0.5000, b=0.0000, m=3.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
}

// A model whose coverage and error the test sets.
class Fixed final : public Model {
 public:
  Fixed(double coverage, double error) : coverage_(coverage), error_(error) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return error_; }
  // Keeps the values so that a test can see that models are fed during the warm-up too.
  void Update(double value) override { fed.push_back(value); }
  std::string String() const override { return "fixed"; }
  std::vector<double> fed;

 private:
  double coverage_;
  double error_;
};

// The values fed, 0 to fed - 1, change neither coverage nor error of a Fixed model, so only their
// count matters to Select.
Optimizer Of(std::vector<std::pair<double, double>> coverage_and_error, int fed) {
  std::vector<std::unique_ptr<Model>> models;
  for (auto [c, e] : coverage_and_error) models.push_back(std::make_unique<Fixed>(c, e));
  Optimizer o(0.8, std::move(models));
  for (int i = 0; i < fed; i++) o.Update(i);
  return o;
}

TEST(OptimizerTest, WarmsUpOnThirtyValues) {
  Optimizer thirty = Of({{1, 1}}, 30);
  auto none = thirty.Select();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "optimizer: warming up");
  EXPECT_EQ(static_cast<const Fixed&>(*thirty.Models()[0]).fed.size(), 30u);

  Optimizer thirty_one = Of({{1, 1}}, 31);
  auto chosen = thirty_one.Select();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, thirty_one.Models()[0].get());
}

TEST(OptimizerTest, ChoosesTheLeastErrorAmongModelsCoveringStrictlyMoreThanTheThreshold) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> models;  // coverage, squared error
    int want;                                       // index, or -1 for "all models unsuitable"
  };
  // Both NaN cases follow from comparisons being false. NaN > 0.8 fails, so that model never
  // qualifies; 1 < NaN fails, so a first candidate with a NaN error stays chosen.
  const Case cases[] = {
      {"least error wins", {{0.9, 5}, {0.95, 3}, {0.85, 4}}, 1},
      {"coverage at the threshold is not enough", {{0.8, 1}, {0.81, 9}}, 1},
      {"equal errors keep the earlier model", {{0.9, 2}, {0.99, 2}, {0.95, 2}}, 0},
      {"a NaN coverage is not above anything", {{NAN, 1}, {0.9, 3}}, 1},
      {"a NaN error is never displaced", {{0.9, NAN}, {0.9, 1}}, 0},
      {"nobody qualifies", {{0.8, 1}, {0.5, 1}, {NAN, 1}}, -1},
  };
  for (const Case& c : cases) {
    // 31 is the smallest count that gets past the warm-up.
    Optimizer o = Of(c.models, 31);
    auto got = o.Select();
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), "optimizer: all models unsuitable") << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, o.Models()[c.want].get()) << c.what;
    }
  }
}

TEST(OptimizerTest, RealModelsOnAYoungSteadySeriesAreAllUnsuitable) {
  // Coverage grows by alpha per value held; 31 values are far from 0.8.
  std::vector<std::unique_ptr<Model>> models;
  // The first two values leave coverage at 0, so 29 can raise it: to 1 - 0.99^29, about 0.25, here
  // and to about 0.51 for the larger alpha below. Both stay under 0.8.
  models.push_back(std::make_unique<Ewma>(0.01, 0, 0.03, 2.1));
  models.push_back(std::make_unique<Ewma>(0.0244140625, 0, 0.03, 5.1));
  Optimizer o(0.8, std::move(models));
  for (int i = 0; i < 31; i++) o.Update(5);
  auto got = o.Select();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "optimizer: all models unsuitable");
  EXPECT_GT(o.Models()[1]->Coverage(), o.Models()[0]->Coverage());
  EXPECT_EQ(o.Observed(), 31);
}

}  // namespace
}  // namespace bm::afd::model
