/*
 * Checks two moving averages against values worked out by hand: a simple one with a fixed decay,
 * and a variable one that reads 0 until it has taken ten values or been set.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace bm::ewma {
namespace {

TEST(SimpleEWMATest, TakesFirstValueThenDecaysByTwoThirtyFirsts) {
  SimpleEWMA a;
  a.Add(5);
  EXPECT_DOUBLE_EQ(a.Value(), 5);
  // The decay is 2/31: 36 * 2/31 + 5 * 29/31 = 217/31 = 7.
  a.Add(36);
  EXPECT_DOUBLE_EQ(a.Value(), 7);
}

TEST(SimpleEWMATest, ValueArrivingWhileAverageIsZeroIsTakenUnchanged) {
  SimpleEWMA a;
  a.Add(5);
  a.Set(0);
  a.Add(9);
  EXPECT_DOUBLE_EQ(a.Value(), 9);
}

TEST(VariableEWMATest, ReadsZeroDuringWarmupThenStartsFromMeanOfFirstTen) {
  struct Case {
    double age;
    double want;
  };
  // The mean of 1 to 10 is 5.5 and the decay 2 / (age + 1): age 5 gives 1/3, age 1 gives 1, which
  // leaves just the new value.
  for (Case c : {Case{1, 20}, Case{5, 5.5 * 2 / 3 + 20.0 / 3}}) {
    VariableEWMA a(c.age);
    for (int i = 1; i <= 10; i++) {
      a.Add(i);
      EXPECT_EQ(a.Value(), 0) << "age " << c.age << " after " << i;
    }
    a.Add(20);
    EXPECT_DOUBLE_EQ(a.Value(), c.want) << "age " << c.age;
  }
}

TEST(VariableEWMATest, SetEndsWarmup) {
  VariableEWMA a(5);
  a.Add(100);
  a.Set(3);
  EXPECT_DOUBLE_EQ(a.Value(), 3);
  a.Add(6);
  EXPECT_DOUBLE_EQ(a.Value(), 6.0 / 3 + 3 * 2.0 / 3);
}

TEST(NewMovingAverageTest, AgeThirtyOrNoneIsSimpleOtherAgesVariable) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto v = NewMovingAverage(1);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  for (int i = 0; i < 10; i++) v->Add(1);
  v->Add(42);
  EXPECT_DOUBLE_EQ(v->Value(), 42);  // age 1: decay 1, the latest value
}

}  // namespace
}  // namespace bm::ewma
