/*
 * Checks the two pieces under comment handling: DigestValue, which rewrites a tag name or value in
 * place, and SkipBlockComment, which measures a block comment and adds its tags and body to a
 * CommentSink. The Skip helper gives each call a fresh sink; one test shares a sink between calls,
 * because bodies of several comments gather in one buffer.
 */
#include "core/digest/comments.h"

#include <gtest/gtest.h>

namespace bm::core::digest {
namespace {

// A run of punctuation becomes one underscore, and a run at the very start becomes nothing, so !!!
// ends up empty. Underscores already there are kept, as in a__b. The two bytes of a non-ASCII
// letter count as one run.
TEST(DigestValueTest, NormalModeLowersAndFoldsPunctuationRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"Web-1", "web_1"},          {"Hello,World!", "hello_world_"}, {"v,", "v_"},
      {"--x", "x"},                {"a__b", "a__b"},                 {"b\nc=d", "b_c_d"},
      {"caf\xc3\xa9", "caf_"},     {"!!!", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string v = in;
    DigestValue(v, false);
    EXPECT_EQ(v, want) << in;
  }
}

// The cut takes hex letters along with the digits: in value123 the run is e123, which leaves valu
// and an underscore. An underscore that is already there is not doubled, so u-1234 gives u_. A
// text that is one such run becomes empty.
TEST(DigestValueTest, DigestModeCutsBeforeTheVaryingRun) {
  const std::pair<std::string, std::string> cases[] = {
      // values
      {"Value123", "valu_"}, {"u-1234", "u_"}, {"x9f0a1", "x_"}, {"abcdef12", ""}, {"12ab", ""},
      // names
      {"key123", "key_"}, {"u1", "u_"}, {"ab12", ""}, {"1k", ""},
      // no digits: a long trailing hex run is cut, a short one or none stays
      {"web", "web"}, {"abc", "abc"}, {"deadbeef", ""}, {"xdeadbeef", "x_"}, {"k:v=w", "k_v_w"},
      {"user_1", "user_"}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string v = in;
    DigestValue(v, true);
    EXPECT_EQ(v, want) << in;
  }
}

struct Skipped {
  size_t length;
  bool space;
  std::vector<Tag> tags;
  std::string comments;
};

// The delimiters must hold at least two bytes: the first ends a name, the second ends a pair.
Skipped Skip(std::string_view text, std::string_view delimiters = "= ", bool collect = true) {
  CommentSink sink;
  sink.name_separator = delimiters[0];
  sink.pair_separator = delimiters[1];
  sink.collect = collect;
  auto got = SkipBlockComment(text, sink);
  return {got.length, got.followed_by_space, sink.tags, sink.comments};
}

TEST(SkipBlockCommentTest, ExtentAndTheWhitespaceAfterIt) {
  auto s = Skip("/* a */  x");
  // Seven bytes of comment and the two spaces after it.
  EXPECT_EQ(s.length, 9u);
  EXPECT_TRUE(s.space);
  s = Skip("/*x*/y");
  EXPECT_EQ(s.length, 5u);
  EXPECT_FALSE(s.space);
  // Unterminated: everything, no tags even when it holds pairs.
  s = Skip("/* k=v");
  EXPECT_EQ(s.length, 6u);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.comments, "/*  k=v ");
  // "/*/" is no closed comment: the search starts after the opening marker.
  EXPECT_EQ(Skip("/*/ x */").length, 8u);
  // A bare "/*" gathers nothing.
  EXPECT_EQ(Skip("/*").comments, "");
}

TEST(SkipBlockCommentTest, BodiesGatherIntoOneBuffer) {
  CommentSink sink;
  sink.collect = true;
  for (std::string_view c : {"/*x*/", "/**/", "/*y */", "/* */"}) SkipBlockComment(c, sink);
  // The opening marker is written once. A body gets a space after it unless it ends in one, and
  // the empty comment adds nothing.
  EXPECT_EQ(sink.comments, "/* x y  ");
}

TEST(SkipBlockCommentTest, TagsUnderEachDelimiterPair) {
  const struct {
    std::string_view text, delimiters;
    std::vector<Tag> tags;
  } cases[] = {
      {"/* app=web user=bob */", "= ", {{"app", "web"}, {"user", "bob"}}},
      {"/*app=web,user=bob*/", "= ", {{"app", "web_user_bob"}}},
      {"/* a=b c=d */", ": ", {}},
      {"/* a:b c:d */", ": ", {{"a", "b"}, {"c", "d"}}},
      {"/* a=b,c=d */", "=,", {{"a", "b"}, {"c", "d"}}},
      // One byte as both delimiters: every step still moves on.
      {"/* a=b=c d=e */", "==", {{"a", "b"}, {"d", "e"}}},
      {"/* a=b=c d==e = */", "==", {{"a", "b"}}},
      {"/*=====*/", "==", {}},
      {"/* a  b */", "  ", {}},
      // A two-byte character as the delimiter pair.
      {"/* a\xc3" "b\xa9" "c */", "\xc3\xa9", {{"a", "b"}}},
  };
  // The name is the last word before its separator, and values pass through DigestValue, hence
  // web_user_bob. In the last row the literals are split because b and c are hex digits and would
  // otherwise join the escape before them.
  for (const auto& c : cases) {
    EXPECT_EQ(Skip(c.text, c.delimiters).tags, c.tags) << c.text << " with " << c.delimiters;
  }
}

TEST(SkipBlockCommentTest, TagsAreTakenWithoutCollecting) {
  auto s = Skip("/* a=b */", "= ", false);
  EXPECT_EQ(s.tags, (std::vector<Tag>{{"a", "b"}}));
  EXPECT_EQ(s.comments, "");
}

}  // namespace
}  // namespace bm::core::digest
