#include "queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace bm::queryagent::filter::pattern {
namespace {

TEST(PatternTest, EmptyPatternsGiveNoExpressionAndBadOnesNameTheirList) {
  auto none = New("", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->whitelist, nullptr);
  EXPECT_EQ(none->blacklist, nullptr);

  auto both = New("^find", "secret");
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(re2::RE2::PartialMatch("find x", *both->whitelist));
  EXPECT_TRUE(re2::RE2::PartialMatch("a secret", *both->blacklist));

  EXPECT_TRUE(New("(", "(").error().message().starts_with("Invalid whitelist pattern: "));
  EXPECT_TRUE(New("", "[").error().message().starts_with("Invalid blacklist pattern: "));
}

}  // namespace
}  // namespace bm::queryagent::filter::pattern
