/*
 * Checks the process-wide digest settings: the query length, the tag delimiters, the column strip
 * expressions and the MongoDB levels. Setters return an error that tests true on failure. Within a
 * test each call builds on the state the one before left, so the lines cannot be reordered.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/digest/digest.h"
#include "proto/mongo/digestlevel/digestlevel.h"

namespace bm::core::digest {
namespace {

// Zero is kept as a real length and does not mean unlimited. The last row leaves the limit itself
// in force for whatever runs next.
TEST(DigestSettingsTest, MaxQueryLengthTakesTheLimitForNegativeAndHugeValues) {
  const std::pair<int64_t, int64_t> cases[] = {
      {2048, 2048}, {0, 0}, {-1, kMaxQueryLengthLimit}, {kMaxQueryLengthLimit + 1, kMaxQueryLengthLimit}};
  for (auto [in, want] : cases) {
    SetMaxQueryLength(in);
    EXPECT_EQ(MaxQueryLength(), want) << in;
  }
}

TEST(DigestSettingsTest, DelimitersArePaddedToTwoAndLongerTextsRefused) {
  DelimitersFlag d;
  EXPECT_EQ(d.String(), "= ");
  EXPECT_FALSE(d.Set(":"));
  EXPECT_EQ(d.String(), ": ");
  auto err = d.Set("abc");
  EXPECT_EQ(err.message(), "too many delimiters provided");
  // A refused text leaves the earlier delimiters in place.
  EXPECT_EQ(d.String(), ": ");
  EXPECT_FALSE(d.Set(""));
  EXPECT_EQ(d.String(), "  ");
  // Bytes are counted: one two-byte character is both delimiters, unpadded.
  EXPECT_FALSE(d.Set("\xc3\xa9"));
  EXPECT_EQ(d.text(), "\xc3\xa9");
  EXPECT_TRUE(d.Set("\xc3\xa9="));
}

TEST(DigestSettingsTest, ColumnStripExpressionsPerKind) {
  // Without a list of kinds the pattern applies to all three.
  EXPECT_FALSE(SetColumnStripRegexp("a+"));
  for (const char* kind : {"insert", "select", "update"}) ASSERT_NE(ColumnStripRegexp(kind), nullptr) << kind;
  EXPECT_FALSE(SetColumnStripRegexp("b", {"select"}));
  EXPECT_EQ(ColumnStripRegexp("select")->pattern(), "b");
  EXPECT_EQ(ColumnStripRegexp("insert")->pattern(), "a+");

  // A bad pattern clears its kind and stops there.
  EXPECT_TRUE(SetColumnStripRegexp("(", {"insert", "update"}));
  EXPECT_EQ(ColumnStripRegexp("insert"), nullptr);
  EXPECT_EQ(ColumnStripRegexp("update")->pattern(), "a+");

  // The kinds are handled in order: select already has the new pattern when delete is refused, and
  // update, which comes after it, keeps its old one.
  EXPECT_EQ(SetColumnStripRegexp("x", {"select", "delete", "update"}).message(), "unsupported verb: delete");
  EXPECT_EQ(ColumnStripRegexp("select")->pattern(), "x");
  EXPECT_EQ(ColumnStripRegexp("update")->pattern(), "a+");
  // An empty pattern is no error; it removes the expression.
  EXPECT_FALSE(SetColumnStripRegexp(""));
  EXPECT_EQ(ColumnStripRegexp("update"), nullptr);
}

TEST(DigestLevelTest, TheStepIsTheFirstThatCoversBothLevels) {
  namespace dl = proto::mongo::digestlevel;
  const struct {
    int sort, strip, step;
  } cases[] = {{2, 2, 0}, {0, 0, 0}, {3, 2, 1}, {3, 3, 2}, {2, 3, 2}, {4, 0, 3}};
  // Levels 2 and 3 pass over step 1, which covers strip only up to 2, and land on step 2.
  // GetLevels gives back the levels that were asked for, not those of the step.
  for (const auto& c : cases) {
    dl::SetLevels(c.sort, c.strip);
    EXPECT_EQ(dl::Step(), c.step) << c.sort << "," << c.strip;
    EXPECT_EQ(dl::GetLevels().sort, c.sort);
    EXPECT_EQ(dl::GetLevels().strip, c.strip);
  }
}

}  // namespace
}  // namespace bm::core::digest
