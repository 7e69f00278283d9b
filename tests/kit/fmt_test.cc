/*
 * Compares formatted text byte for byte with literals, from printf-like verbs through quoting and
 * escaping to floats and durations. Tables pair an input with its exact output, and functions
 * whose rules overlap are run on the same rows: Sprintf beside QuoteRune, EscapeText beside
 * AppendEscapedText and Quote. Bad input to a formatter has to come out as visible text, whereas
 * ParseDuration reports it as an error the caller must test for.
 */
#include "kit/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bm::kit {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(FmtTest, VerbsFlagsAndWidths) {
  EXPECT_EQ(Sprintf("%s|%d|%v|%t", "a", 42, -7, true), "a|42|-7|true");
  EXPECT_EQ(Sprintf("%-27s|", "checkin"), "checkin                    |");
  // The width counts the sign: -42 in %05d gets two zeros between the minus and the digits, five
  // characters in all.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("%x %X %x", 255, 255, std::string("ab")), "ff FF 6162");
  // A tie goes to the even digit, so 2.5 with no decimals gives 2, not 3.
  EXPECT_EQ(Sprintf("%.2f %.0f %f", 3.14159, 2.5, 1.0), "3.14 2 1.000000");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\"");
  // Named has no base class or registration; its String method alone supplies the text for both %v
  // and %s.
  EXPECT_EQ(Sprintf("%v %s", Named{}, Named{}), "named named");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v|%v", Error(), Error("boom")), "<nil>|boom");
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
}

TEST(FmtTest, QuotedRunesAreCharacterLiterals) {
  struct Case {
    int64_t rune;
    const char* want;
  } cases[] = {
      {'a', "'a'"},
      {'\'', "'\\''"},
      {'"', "'\"'"},
      {'\\', "'\\\\'"},
      {'\n', "'\\n'"},
      {0, "'\\x00'"},
      {0x7f, "'\\x7f'"},
      {0x85, "'\\u0085'"},
      {0xe9, "'\u00e9'"},
      {0x263a, "'\u263a'"},
      {0x1f600, "'\U0001f600'"},
      {0x10ffff, "'\U0010ffff'"},
      // Code points Unicode does not allow: the replacement character.
      {0xd800, "'\ufffd'"},
      {0xdfff, "'\ufffd'"},
      {0x110000, "'\ufffd'"},
      {-1, "'\ufffd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf("%q", c.rune), c.want) << c.rune;
    EXPECT_EQ(QuoteRune(c.rune), c.want) << c.rune;
  }
  // An unsigned operand is taken as a code point too, not only the int64_t of the table.
  EXPECT_EQ(Sprintf("%q", 0x263au), "'\u263a'");
  EXPECT_EQ(Sprintf("%c|%c", 0x263a, 0x110000), "\u263a|\ufffd");
}

// A wrong type shows the type and value, a missing operand shows MISSING, and a surplus one is
// appended as EXTRA, so the rest of the text survives.
TEST(FmtTest, MismatchesAreVisibleNotFatal) {
  EXPECT_EQ(Sprintf("%d", "hi"), "%!d(string=hi)");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

// Sprint puts a blank between two neighbours only if neither is a string: in "a", 1, 2, "b" just
// the pair 1 and 2 qualifies, giving "a1 2b". Sprintln separates all its operands and ends the
// line.
TEST(FmtTest, PrintJoinsWithBlanksOnlyBetweenNonText) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
}

// Under %v the exponent form begins at 1e6 and below 0.0001: 123456 stays plain while 1234567
// becomes 1.234567e+06.
TEST(FmtTest, FloatsUseShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},
      {0.1, "0.1"},       {123456, "123456"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"},     {1e21, "1e+21"},
      {1e-300, "1e-300"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
  // The second argument moves the upper switch to the exponent form: with 21, the value 1e20 is
  // still written out in full.
  EXPECT_EQ(FormatFloatShortest(1e20, 21), "100000000000000000000");
  EXPECT_EQ(FormatFloatPlain(1e-6), "0.000001");
  EXPECT_EQ(FormatFloatPlain(1234567), "1234567");
}

TEST(FmtTest, QuoteEscapesBadAndControlBytesKeepsUnicode) {
  EXPECT_EQ(Quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");
  EXPECT_EQ(Quote("\xff\t\x7f"), "\"\\xff\\t\\x7f\"");
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");
  EXPECT_EQ(Quote("\xe2\x82"), "\"\\xe2\\x82\"");  // truncated sequence
}

TEST(FmtTest, EscapeTextLeavesOneLineOfPrintableTextAndValidUtf8) {
  using namespace std::string_literals;
  // The input is a std::string, not a char pointer, so that the row with an embedded NUL keeps its
  // full length.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      // Printable text, quotes and backslashes included, keeps its bytes.
      {"rs1 \"a\" 'b' 100% {x:1}", "rs1 \"a\" 'b' 100% {x:1}"},
      {"\\", "\\"},
      {"C:\\dir\\n", "C:\\dir\\n"},
      {"", ""},
      // Line breaks and the other named controls.
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\a\b\f\v", "\\a\\b\\f\\v"},
      {"x\n2024/01/01 00:00:00 [FATAL] forged", "x\\n2024/01/01 00:00:00 [FATAL] forged"},
      // NUL, other C0 controls (a terminal escape), DEL.
      {"a\0b"s, "a\\x00b"},
      {"\x1b[2J\x01\x1f", "\\x1b[2J\\x01\\x1f"},
      {"\x7f", "\\x7f"},
      // Valid multi-byte UTF-8 is kept: 2, 3 and 4 bytes, the highest code point.
      {"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      // C1 controls (U+0080..U+009F) are controls too; U+00A0 is not.
      {"\xc2\x85\xc2\x9b\xc2\xa0", "\\u0085\\u009b\xc2\xa0"},
      // Invalid bytes, each escaped on its own: stray continuation, bytes that never occur.
      {"\x80\xbf", "\\x80\\xbf"},
      {"\xc0\xc1\xf5\xff\xfe", "\\xc0\\xc1\\xf5\\xff\\xfe"},
      // Truncated sequences, at the end and before another character.
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"\xc3" "a", "\\xc3a"},
      {"\xe2\x82\n", "\\xe2\\x82\\n"},
      // Overlong forms (of "/" and of NUL), surrogates, beyond U+10FFFF.
      {"\xc0\xaf\xe0\x80\xaf\xc0\x80", "\\xc0\\xaf\\xe0\\x80\\xaf\\xc0\\x80"},
      {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeText(c.in), c.want) << Quote(c.in);
    // The existing prefix has to survive, which shows that the function appends and does not
    // overwrite.
    std::string appended = "head ";
    AppendEscapedText(appended, c.in);
    EXPECT_EQ(appended, std::string("head ") + c.want) << Quote(c.in);
    // Quote is the same rule plus its quotes and backslash escapes.
    if (c.in.find_first_of("\"\\") == std::string::npos) {
      // Rows with a quote or backslash are left out because Quote escapes those two and EscapeText
      // does not.
      EXPECT_EQ(Quote(c.in), "\"" + std::string(c.want) + "\"") << Quote(c.in);
    }
  }
}

// Units above the largest nonzero one are dropped but smaller ones are kept, hence 2m0s and
// 1h0m0s. Below one second a single unit with a fraction is used: 1500 ns gives 1.5 followed by
// the micro sign, two bytes in UTF-8, and s.
TEST(DurationTest, PrintsLikeTheAgentsReports) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {milliseconds(90500), "1m30.5s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(3), "-3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  EXPECT_EQ(Sprintf("%v", std::chrono::seconds(5)), "5s");
}

TEST(DurationTest, ParsesUnitsAndRefusesBadInput) {
  using namespace std::chrono;
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("250ms"), milliseconds(250));
  EXPECT_EQ(*ParseDuration("1.5s"), milliseconds(1500));
  EXPECT_EQ(*ParseDuration("-2m"), -minutes(2));
  // Zero is the one bare number accepted here; 5 without a unit is refused below.
  EXPECT_EQ(*ParseDuration("0"), nanoseconds(0));
  EXPECT_EQ(*ParseDuration("10us"), microseconds(10));
  auto bare = ParseDuration("5");
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().message().find("missing unit"), std::string::npos);
  EXPECT_FALSE(ParseDuration("").ok());
  EXPECT_FALSE(ParseDuration("5x").ok());
  EXPECT_FALSE(ParseDuration("s").ok());
  // The number and unit are well formed, but the result, about 3.6e23 ns, exceeds the 9.2e18 or so
  // that a 64-bit nanosecond count can hold.
  EXPECT_FALSE(ParseDuration("99999999999h").ok());
}

}  // namespace
}  // namespace bm::kit

namespace bm::kit {
namespace {
TEST(FmtTest, JsonQuoteEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(JsonQuote("a\"b\\c\n\x01\xc3\xa9"), "\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"");
}
}  // namespace
}  // namespace bm::kit
