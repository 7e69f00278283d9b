/*
 * Checks how each kind of option value is parsed, range-checked and printed back. The scalar types
 * go through RunCases, which calls SetOne to declare a single option on a new Config and parse one
 * argument. StringChoose and StringSlice are driven directly through Set. In both styles a refused
 * text must leave the former value in place. Errors convert to true, so EXPECT_FALSE around a Set
 * call means that the text was accepted.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"
#include "kit/panic.h"

namespace bm::config {
namespace {

using namespace std::chrono_literals;

// Declares one option of type T with `def` and sets it from `text`; returns
// the error and the option's text afterwards.
template <class T>
std::pair<std::string, std::string> SetOne(T def, const std::string& text) {
  // There is one variable per type, shared by successive calls, so declaring the option has to put
  // the default back. After the case that stores 9223372036854775807, the refused one that follows
  // must show 7 again.
  static T var;
  Config cfg;
  // Gives the Config an empty environment, so the argument below is the only value this helper
  // supplies.
  cfg.Environment.emplace();
  cfg.Declare({{"opt", {&var, def}, "usage"}});
  std::string err;
  if (auto e = cfg.Parse({"-opt=" + text})) err = e.message();
  return {err, *cfg.Shown("opt")};
}

// For a refused text, want_text is the default as printed.
struct Case {
  std::string text;
  std::string want_text;  // the option's text afterwards
  std::string want_err;   // substring; empty: accepted
};

template <class T>
void RunCases(T def, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto [err, shown] = SetOne<T>(def, c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown, c.want_text);
    // An accepted text must produce no error at all, while a refusal is matched by a part of its
    // message.
    if (c.want_err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
    }
  }
}

// An explicit empty value, as in "-opt=", is refused rather than read as true. The message is
// worded differently from that of the numeric types.
TEST(OptionValuesTest, BoolParsesTheUsualSpellingsAndKeepsItsValueOnRefusal) {
  RunCases<bool>(true, {{"false", "false", ""},
                        {"F", "false", ""},
                        {"0", "false", ""},
                        {"True", "true", ""},
                        {"t", "true", ""},
                        {"yes", "true", "invalid boolean value \"yes\" for -opt: parse error"},
                        {"", "true", "parse error"}});
}

// Signed types take one leading plus or minus, but unsigned types take neither, so "+1" and "-1"
// are parse errors there. Digits that are well formed but too large give a range error instead:
// 2147483647 fits an int and 2147483648 does not.
TEST(OptionValuesTest, IntegersAreDecimalAndRangeChecked) {
  RunCases<int64_t>(7, {{"-12", "-12", ""},
                        {"+5", "5", ""},
                        {"9223372036854775807", "9223372036854775807", ""},
                        {"9223372036854775808", "7", "value out of range"},
                        {"1.5", "7", "parse error"},
                        {"+-5", "7", "parse error"},
                        {"abc", "7", "invalid value \"abc\" for flag -opt: parse error"}});
  RunCases<int>(7, {{"2147483647", "2147483647", ""}, {"2147483648", "7", "value out of range"}});
  RunCases<unsigned>(3, {{"4294967295", "4294967295", ""}, {"-1", "3", "parse error"}});
  RunCases<uint64_t>(3, {{"18446744073709551615", "18446744073709551615", ""},
                         {"18446744073709551616", "3", "value out of range"},
                         {"+1", "3", "parse error"},
                         {"1e+06", "3", "parse error"}});
}

// The plain form covers 0.0001 up to 999999; 0.00001 and 1e6 print with an exponent of at least
// two digits. A text beyond the range of double, such as 1e400, is refused and does not become
// infinity.
TEST(OptionValuesTest, FloatsPrintInShortestFormWithExponentFromAMillion) {
  RunCases<double>(10.0, {{"2.5", "2.5", ""},
                          {"+360", "360", ""},
                          {"1e6", "1e+06", ""},
                          {"999999", "999999", ""},
                          {"0.0001", "0.0001", ""},
                          {"0.00001", "1e-05", ""},
                          {"1e400", "10", "value out of range"},
                          {"ten", "10", "parse error"}});
}

// Zero is the one number accepted without a unit. Once hours or minutes are printed the seconds
// follow even when zero, so 1h30m reads back as 1h30m0s.
TEST(OptionValuesTest, DurationsNeedAUnitAndPrintInCompactForm) {
  RunCases<std::chrono::nanoseconds>(5s, {{"1h30m", "1h30m0s", ""},
                                          {"250ms", "250ms", ""},
                                          {"0", "0s", ""},
                                          {"5", "5s", "missing unit"},
                                          {"soon", "5s", "invalid value"}});
}

// Only the first equals sign separates name and value, so "a=b c" arrives whole.
TEST(OptionValuesTest, TextTakesAnything) {
  RunCases<std::string>("x", {{"", "", ""}, {"a=b c", "a=b c", ""}});
}

TEST(OptionValuesTest, StringChooseAcceptsOnlyItsSetAndMapsToNumbers) {
  auto c = StringChoose::FromMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  EXPECT_EQ(c.Int(), 2);
  // Matching is case-sensitive, and the refused text leaves "aggressive" selected.
  EXPECT_EQ(c.Set("Polite").message(), "value not allowed");
  EXPECT_TRUE(c.Is("aggressive"));
  EXPECT_FALSE(c.Set("polite"));
  EXPECT_EQ(c.String(), "polite");
  EXPECT_EQ(c.Int(), 1);

  // Built without a map, the default may lie outside the allowed list, and Int stays 0 whichever
  // text is chosen.
  auto plain = StringChoose::New("auto", {"true", "false"});
  EXPECT_FALSE(plain.Set("false"));
  EXPECT_EQ(plain.Int(), 0);
  EXPECT_TRUE(plain.Set("maybe"));
  EXPECT_EQ(plain.String(), "false");
}

// With a map the default needs a number, so an unknown one stops the program at construction
// instead of returning an error.
TEST(OptionValuesTest, StringChooseWithADefaultOutsideItsMapPanics) {
  try {
    (void)StringChoose::FromMap({{"none", 0}}, "all");
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid StringChoose map default option [all]");
  }
}

// Each Set replaces the list, so "old" is gone after the first. Only empty items are dropped and
// blanks are kept: "a, b" gives "a" and " b", which join with a bare comma to the same text. A
// lone comma leaves no item, so it is refused and the list stays.
TEST(OptionValuesTest, StringSliceDropsEmptyItemsAndRefusesAnEmptyList) {
  StringSlice s({"old"});
  EXPECT_FALSE(s.Set(",a,,b,"));
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.Set("a, b"));
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(s.String(), "a, b");
  EXPECT_EQ(s.Set(",").message(), "empty list");
  EXPECT_EQ(s.String(), "a, b");
}

}  // namespace
}  // namespace bm::config
