/*
 * Checks how New compiles a whitelist and a blacklist pattern and how CanSample combines the two
 * into one decision per text.
 */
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

  // Both patterns are bad here, so the error also shows that the whitelist is reported first. The
  // next call leaves the whitelist empty to reach the blacklist's message.
  EXPECT_TRUE(New("(", "(").error().message().starts_with("Invalid whitelist pattern: "));
  EXPECT_TRUE(New("", "[").error().message().starts_with("Invalid blacklist pattern: "));
}

TEST(PatternTest, TheBlacklistWinsOverTheWhitelist) {
  const struct {
    const char* whitelist;
    const char* blacklist;
    const char* text;
    bool sampled;
  } cases[] = {
      {"", "", "anything", true},
      {"orders", "", "db.orders.find()", true},
      {"orders", "", "db.users.find()", false},
      {"", "password", "db.users.find({password: 1})", false},
      {"users", "password", "db.users.find({password: 1})", false},
      {"users", "password", "db.users.find({name: 1})", true},
  };
  // The last two rows share both patterns and differ only in the text: "password" in it refuses a
  // text that "users" allows.
  for (const auto& c : cases) {
    auto f = New(c.whitelist, c.blacklist);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->CanSample(c.text), c.sampled) << c.whitelist << " / " << c.blacklist << " / " << c.text;
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::pattern
