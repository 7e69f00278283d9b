/*
 * Checks how invalid UTF-8 is found and replaced. One table drives ValidUtf8, IsValidUtf8 and
 * AppendValidUtf8 together, so the three must agree on what counts as valid, and a second table
 * checks the decoder that works at a given offset.
 */
#include "kit/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::kit {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Gives the expected text for n rejected bytes: n copies of U+FFFD, and an empty string for 0.
std::string R(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += kFffd;
  return out;
}

// Every byte that begins no valid sequence is one U+FFFD; the next byte is
// looked at afresh.
TEST(Utf8Test, EachByteThatBeginsNoValidSequenceIsOneReplacementCharacter) {
  // Inputs that contain NUL are built with an explicit length, since a plain literal would end at
  // the first NUL.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII and NUL", std::string("rs1\0x", 5), std::string("rs1\0x", 5)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", kFffd, kFffd},
      {"bytes that never occur", "\xFF\xFE\xC0\xC1\xF5", R(5)},
      {"stray continuation bytes", "\x80\xBF", R(2)},
      {"lead byte before ASCII", "\xC3(", R(1) + "("},
      {"overlong slash", "\xC0\xAF", R(2)},
      {"overlong three bytes", "\xE0\x80\xAF", R(3)},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R(4)},
      {"surrogate", "\xED\xA0\x80", R(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R(4)},
      {"cut short before NUL", std::string("\xE2\x82\0", 3), R(2) + std::string(1, '\0')},
      {"cut short by the end", "a\xE2\x82", "a" + R(2)},
      {"four bytes cut short", "\xF0\x9F\x98", R(3)},
      {"broken by a lead byte", "\xE2\xC3\xA9", R(1) + "\xC3\xA9"},
      // The replica-set name of the stand-in scenario with a bad name.
      {"the bad replica-set name", std::string("\xFF\xFE\xC3\x28\xC0\xAF\x80\xE2\x82\x00", 10),
       R(3) + "(" + R(5) + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.want) << c.name;
    // The repaired text must itself be valid, so repairing it again changes nothing.
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.in))) << c.name;
    // Valid input is exactly the input that replacement leaves alone. A genuine U+FFFD in the
    // input therefore counts as valid.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.name;
    std::string appended = "x";
    AppendValidUtf8(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << c.name;
  }
}

TEST(Utf8Test, SequenceLengthAndCodePoint) {
  // A len of 0 means that no complete valid sequence starts at i, as with a truncated or stray
  // continuation byte. The code point is compared only when len is not 0.
  struct Case {
    std::string s;
    size_t i;
    size_t len;
    uint32_t cp;
  } cases[] = {
      {"a", 0, 1, 'a'},
      {"\xC3\xA9", 0, 2, 0xe9},
      {"\xE2\x98\xBA", 0, 3, 0x263a},
      {"\xF0\x9F\x98\x80", 0, 4, 0x1f600},
      {"\xC2\x85", 0, 2, 0x85},
      {"x\xE2\x98\xBA", 1, 3, 0x263a},
      {"\xE2\x98", 0, 0, 0},
      {"\x98\xBA", 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(Utf8SequenceAt(c.s, c.i, &cp), c.len) << c.s;
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << c.s;
    }
  }
  // Validation must also work in constant expressions.
  static_assert(IsValidUtf8("caf\xC3\xA9"));
  static_assert(!IsValidUtf8("caf\xC3"));
}

}  // namespace
}  // namespace bm::kit
