/*
 * Checks how version strings become three numbers from 0 to 9999, and how these are compared and
 * printed. New takes the strict form alone, while NewGeneric first cuts or fills up the text. Must
 * and Set want the strict form too: on bad text the one panics and the other returns the error.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include "kit/panic.h"

namespace bm::core::version {
namespace {

// A part may carry leading zeros or a sign as long as its value lies within 0 to 9999, so "-0"
// passes and "-1" does not. The last bad input is too large even for 64 bits.
TEST(VersionTest, StrictParseNormalisesOrRefuses) {
  const std::pair<std::string, std::string> good[] = {
      {"3.6.5", "3.6.5"}, {"03.06.05", "3.6.5"}, {"0.0.0", "0.0.0"}, {"9999.0.9999", "9999.0.9999"},
      {"+1.2.3", "1.2.3"}, {"-0.1.2", "0.1.2"},
  };
  for (const auto& [in, want] : good) {
    auto v = Version::New(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().message();
    EXPECT_EQ(v->String(), want);
  }
  for (std::string bad : {"3.6", "3.6.5.1", "3.6.10000", "3.6.x", "3..5", "", "-1.0.0", "3.6.5-rc1", " 3.6.5",
                          "3.6.99999999999999999999"}) {
    auto v = Version::New(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().message(), "invalid version string '" + bad + "'");
  }
}

// The text ends at the first byte that is neither digit nor dot, parts after the third are
// dropped, and absent ones count as 0. An empty part is not an absent one: "7" passes, "4." does
// not. The error quotes the text after the cut, so "v3.6.5" reports an empty string.
TEST(VersionTest, LenientParseCutsAtTheFirstForeignByte) {
  const std::pair<std::string, std::string> good[] = {
      {"3.6.5-rc1", "3.6.5"}, {"4.0", "4.0.0"}, {"4.0.1.7", "4.0.1"}, {"7", "7.0.0"}, {"4.4.0 (build)", "4.4.0"},
  };
  for (const auto& [in, want] : good) {
    auto v = Version::NewGeneric(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().message();
    EXPECT_EQ(v->String(), want);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"v3.6.5", "invalid version string ''"},
      {"4..1-x", "invalid version string '4..1'"},
      {"4.", "invalid version string '4.'"},
      {"3.10000.1", "invalid version string '3.10000.1'"},
  };
  for (const auto& [in, want] : bad) {
    auto v = Version::NewGeneric(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().message(), want);
  }
}

TEST(VersionTest, ComparesNumericallyPartByPart) {
  auto V = [](const char* s) { return Version::Must(s); };
  EXPECT_EQ(Compare(V("3.0.0"), V("2.6.12")), 1);
  EXPECT_EQ(Compare(V("3.6.5"), V("03.6.5")), 0);
  EXPECT_EQ(Compare(V("3.10.0"), V("3.9.9")), 1);
  EXPECT_EQ(Compare(V("3.9.9"), V("3.10.0")), -1);
  EXPECT_EQ(Compare(V("0.0.10"), V("0.0.9")), 1);
  EXPECT_TRUE(V("2.6.12").LessThan(V("3.0.0")));
  EXPECT_FALSE(V("3.0.0").LessThan(V("3.0.0")));
  EXPECT_EQ(Compare(Version(), V("0.0.0")), 0);  // the empty version counts as zero
}

// The width is a minimum, so 9999 stays whole at width 2. Four digits fit the largest part, so
// versions padded by default sort as text in their numeric order.
TEST(VersionTest, PaddedUsesTheGivenWidthOrFour) {
  Version v = Version::Must("3.6.5");
  EXPECT_EQ(v.Padded(), "0003.0006.0005");
  EXPECT_EQ(v.Padded(6), "000003.000006.000005");
  EXPECT_EQ(v.Padded(0), "0003.0006.0005");
  EXPECT_EQ(Version::Must("9999.10.1").Padded(2), "9999.10.01");
}

TEST(VersionTest, MustPanicsOnABadConstant) {
  EXPECT_EQ(Version::Must("3.0.0").String(), "3.0.0");
  try {
    (void)Version::Must("3.0");
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "invalid version string '3.0'");
  }
}

TEST(VersionTest, SetReplacesOnlyOnSuccess) {
  Version v = Version::Must("1.2.3");
  // An error that tests false means success.
  EXPECT_FALSE(v.Set("4.5.6"));
  EXPECT_EQ(v.String(), "4.5.6");
  kit::Error err = v.Set("4.5");
  EXPECT_EQ(err.message(), "invalid version string '4.5'");
  EXPECT_EQ(v.String(), "4.5.6");
}

}  // namespace
}  // namespace bm::core::version
