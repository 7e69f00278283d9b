/*
 * Runs SQL texts through the normaliser and compares the digest, verb, tags, gathered comments and
 * truncation mark with tables written by hand. Most tables hold Row entries that go through Check;
 * the comment tables call Normalise themselves, because they vary the delimiters or look at the
 * comments alone. The length limit and the tag delimiters exist once per process, so a test that
 * changes one puts it back before it ends. The long generated texts check for bounded output and a
 * normal end rather than for exact digests.
 */
#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/sqldigest_test.h"

namespace bm::core::digest {
namespace {

using testing::Normalise;

constexpr SqlDigestFlags kNone{};

// The defaults describe the common case of a select without tags, comments or truncation, so a row
// spells out just what differs. The fields are given by position, so their order matters to the
// tables below. The views must point at text that outlives the row, as string literals do.
struct Row {
  SqlDigestFlags flags;
  std::string_view text;
  std::string_view digest;
  std::string_view verb = "select";
  std::vector<Tag> tags = {};
  std::string_view comments = "";
  bool truncated = false;
};

void Check(const Row& row, int64_t max_length = kMaxQueryLengthLimit) {
  // Collecting is switched on for each row, so a comment that a row does not expect shows up as a
  // failure.
  auto got = Normalise(row.text, row.flags | kCollectComments, max_length);
  // The leading colons are needed: a plain testing here finds the project's own helper namespace,
  // the one Normalise comes from.
  SCOPED_TRACE(::testing::Message() << "text: " << row.text << " flags: " << row.flags.bits());
  EXPECT_EQ(got.digest, row.digest);
  EXPECT_EQ(got.verb, row.verb);
  EXPECT_EQ(got.tags, row.tags);
  EXPECT_EQ(got.comments, row.comments);
  EXPECT_EQ(got.truncated, row.truncated);
}

// Numbers, strings and null become a question mark, and so does a hex run with a digit in it:
// cafe1 folds whole, deadbeef has no digit and stays. Only a lower-case x makes a hex number, so
// 0XFF leaves xff behind. A minus before a number goes when it can be a sign, as in a -1, and
// stays after another number, as in 3 -2. Lists after in and values shrink to one mark, unless
// they hold a subquery.
TEST(SqlDigestTest, EdgeTable) {
  const Row rows[] = {
      {kNone, "SELECT  * FROM Users WHERE id = 42 AND name = 'bob'", "select * from users where id=? and name=?"},
      {kNone, "select a1, ab1, a12, t1, cafe1, deadbeef, tbl_2019_01, log_0a1b2c, col_a1b",
       "select a?, ?, ?, t?, ?, deadbeef, tbl_?_?, log_?, col_?"},
      {kNone, "select 1, -1, 1.5, .5, 1e5, 1.5E-3, 0x1F, 0b101, 0XFF, 12abc", "select ?, ?, ?, ?, ?, ?, ?, ?, ?xff, ?"},
      {kNone, "select a-1, a -1, 3 -2, 3 - 2, x=-1, f(x)-1", "select a-?, a ?, ? -?, ? - ?, x=?, f(x)?"},
      {kNone, R"(select 'it''s', 'a\'b', 'x' 'y')", "select ?, ?, ?"},
      {kMysql, "select N'x', _utf8 'y', 'a' 'b' from t", "select ?, ?, ? from t"},
      {kPgsql, "select e'x', $$a$b$$, $q$z$q$, $1 from t where id in ($1, $2)", "select ?, ?, ?, $? from t where id in (?)"},
      {kPgsql, "select array[1,2,3], array['a'], a[1]", "select array[?], array[], a[?]"},
      {kCstar, "select * from t where id = a23e4567-e89b-12d3-a456-426614174000 and x = null",
       "select * from t where id=? and x=?"},
      {kNone, "select * from t where a = null and b is null and c = true and d = untrue",
       "select * from t where a=? and b is null and c=? and d=un?"},
      {kNone, "select * from t where id in (1, 'a', ?, null) and x in (a, b) and y in (select id from u)",
       "select * from t where id in (?) and x in (ab?) and y in (select id from u)"},
      {kNone, "insert into t (a, b) values (1, 'x'), (2, 'y') on duplicate key update a = values(a)",
       "insert into t (a, b) values (?) on duplicate key update a=values(?)", "insert"},
      {kNone, "select field(a, 1, 2), myfield(3)", "select field(?), myfield(?)"},
      {kNone, "select f(1), f(2), f(3) from t where (a=1) or (a=2) or (a=3)",
       "select f(?), f(?) from t where (a=?) or (a=?)"},
      {kNone, "select * from t where (a, b) in ((1, 2), (3, 4), (5, 6))", "select * from t where (a, b) in ((?, ?), (?, ?))"},
      {kNone, "select ( a , b ) , c . d from t where x <> 1 and y >= 2 and z != 3 and w := 4",
       "select (a , b) , c.d from t where x<>? and y>=? and z!=? and w:=?"},
      {kMysql, "SELECT /*!40001 SQL_NO_CACHE */ * FROM t", "select /*!? sql_no_cache */ * from t"},
      {kNone, "SELECT /*!40001 SQL_NO_CACHE */ * FROM t", "select * from t", "select", {}, "/* !40001 SQL_NO_CACHE */"},
      {kNone, "select 1; select 2", "select ?; select ?"},
      {kTruncateMultiStmt, "select * from t where a = 1; update u set b = 2 /* k=v */", "select * from t where a=?;...",
       "select", {{"k", "v"}}, "/*  k=v */", true},
      {kPgsql, "START_REPLICATION SLOT s1 LOGICAL 0/0", "start_replication slot s? logical ?/?", "start_replication"},
      {kPgsql, "start_replication physical 1", "start_replication ? ?", "start_replication"},
      {kNone, "select * from (select a from b where c = 1) x", "select * from (select a from b where c=?) x"},
      {kNone, "WITH x AS (SELECT 1) SELECT * FROM x", "with x as (select ?) select * from x", "with"},
      {kNone, "/* app=web */ (select 1)", "(select ?)", "select", {{"app", "web"}}, "/*  app=web */"},
      {kNone, "select a/*x*/b", "select ab", "select", {}, "/* x */"},
      {kNone, "select 'a'/*x*/'b'", "select ??", "select", {}, "/* x */"},
      {kNone, "select * from t where a in (1)and b=2", "select * from t where a in (?)and b=?"},
      {kNone, "select * from t where a = 'x", "select * from t where a=?"},
      {kNone, "?", "?", ""},
      {kNone, "select 1 ;; ", "select ?"},
  };
  for (const auto& row : rows) Check(row);
}

TEST(SqlDigestTest, LengthLimit) {
  // The limit counts bytes of the input, not of the digest. In the first row the word where would
  // end at byte 21, past the 20 allowed, so it goes. A comment starting after the cut gives
  // neither tags nor text. With a limit of 0 nothing is read, and the result is not marked as
  // truncated.
  const struct {
    int64_t max;
    Row row;
  } cases[] = {
      // The word that crosses the limit goes, with the space before it.
      {20, {kNone, "select * from t where a = 1", "select * from t", "select", {}, "", true}},
      {10, {kNone, "select abcdefghijklmnopqrstuvwxyz from t", "select", "select", {}, "", true}},
      // A comment that starts before the limit is read to its end.
      {12, {kNone, "select 1 /* abc def */ from t", "select ?", "select", {}, "/*  abc def */", true}},
      {12, {kNone, "select 1 from t /* k=v */", "select ?", "select", {}, "", true}},
      // A comment in a list may run past the limit; the list then ends.
      {15, {kNone, "select a in (/* a long comment */ 1)", "select a in (", "select", {}, "/*  a long comment */", true}},
      {0, {kNone, "select 1", "", ""}},
      {0, {kNone, "", "", ""}},
  };
  for (const auto& c : cases) Check(c.row, c.max);
  // kNoLengthLimit wins over a limit passed in the call: the digest equals that of an unlimited
  // run, even where the limit is 0.
  for (const auto& c : cases) {
    Row whole = c.row;
    whole.flags = kNoLengthLimit;
    whole.truncated = false;
    auto got = Normalise(c.row.text, kNoLengthLimit, c.max);
    auto unlimited = Normalise(c.row.text, kNone);
    EXPECT_EQ(got.digest, unlimited.digest) << c.row.text;
    EXPECT_FALSE(got.truncated) << c.row.text;
  }
}

TEST(SqlDigestTest, OtherEdges) {
  // In the row with doubled backslashes the SQL text holds two in each string, so the backslash
  // escapes itself and the next quote closes the string. What follows is a bare c and a string
  // without an end, hence ?c?. Two dashes start a comment only before whitespace or at the end of
  // the text, so --note stays. Without kMysql the versioned comment is removed together with the
  // select inside it, and no verb is left.
  const Row rows[] = {
      {kNone, "", "", ""},
      {kNone, " \t\n ", "", ""},
      {kNone, "select 1 /*", "select ?"},
      // 0xA0 is whitespace, also as the second byte of a UTF-8 character.
      {kNone, "select caf\xc3\xa0 from t", "select caf\xc3 from t"},
      {kNone, "select\xc2\xa0x", "select\xc2 x", ""},
      // A verb followed by a byte above '~' is no verb.
      {kNone, "select\xc3\xa9 1", "select\xc3\xa9 ?", ""},
      {kNone, "_select 1", "_select ?", ""},
      // The verb comes after a versioned comment.
      {kNone, "/*!50000 select */ 1", "?", "", {}, "/* !50000 select */"},
      {kMysql, "/*!50000 select */ 1", "/*!? select */ ?", ""},
      {kMysql, "/*!50000 x */ select 1", "/*!? x */ select ?"},
      {kMysql, "/*!50000 select 1", "/*!? select ?", ""},
      // Quoted identifiers keep their quotes and other bytes; names inside fold.
      {kMysql, "select `Tbl_2019 x`.a from `t1`", "select `tbl_? x`.a from `t?`"},
      {kAnsiQuotes, "select \"Col\" from t", "select \"col\" from t"},
      {kNone, "select \"Col\" from t", "select \"col\" from t"},
      {kMysql, "select \"x\" 'y', `a``b`", "select ?, `a``b`"},
      // Line comments.
      {kNone, "select 1 -- note\n from t", "select ? from t"},
      {kNone, "select 1 --", "select ?"},
      {kNone, "select 1 --note", "select ? --note"},
      {kMysql, "select 1 # note\nfrom t", "select ? from t"},
      {kCstar, "select 1 // note\nfrom t", "select ? from t"},
      {kNone, "select x'0A', b'01', X'FF'", "select ?, ?, ?"},
      {kNone, "select '\\\\' , 'a\\\\'c'", "select ? , ?c?"},
      // The further statements stop at their own limit: no ";..." for nothing.
      {kTruncateMultiStmt, "select 1;   ", "select ?"},
      {kTruncateMultiStmt, "select 1; /* c */ ;", "select ?", "select", {}, "/*  c */"},
      {kTruncateMultiStmt, "; ; select 2", ";...", "", {}, "", true},
  };
  for (const auto& row : rows) Check(row);
}

// Rules that would write past the text read so far keep to what they read.
TEST(SqlDigestTest, WritesStayWithinTheText) {
  // After start_replication a word other than slot becomes a question mark, as physical does in
  // the first table. The bytes C5 BF are the long s, which case folding maps to s, and the row
  // expects that word to stay just as slot would. Directly after the verb the same bytes make it
  // no verb at all.
  const Row rows[] = {
      // The START_REPLICATION value marker needs the whitespace it replaces.
      {kPgsql, "start_replication;", "start_replication", "start_replication"},
      {kPgsql, "start_replication\xc5\xbflot x", "start_replication\xc5\xbflot x", ""},
      {kPgsql, "start_replication \xc5\xbflot x", "start_replication \xc5\xbflot x", "start_replication"},
      {kMysql, "select (select 1) x", "select (select ?) x"},
  };
  for (const auto& row : rows) Check(row);
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "(aa) or (ab) or ...": no two groups alike, each closing against the
// earlier group ends.
std::string DistinctGroups(int n) {
  std::string out = "select * from t where ";
  // Group 0 is (aa) and group 27 is (bb). There are 676 letter pairs, after which they start over,
  // so groups less than 676 apart differ. The casts are needed because braces do not accept an int
  // where a char is wanted.
  for (int i = 0; i < n; ++i) out += std::string{'(', char('a' + i / 26 % 26), char('a' + i % 26), ')'} + " or ";
  // The closing x gives the last or something to join.
  return out + "x";
}

// Deep nesting and long texts run to the end on a bounded stack; the digest
// stays within the text. (Speed is the benchmark's business.)
TEST(SqlDigestTest, DeepNestingAndLongTextsRunThrough) {
  // Without kNoLengthLimit the longer texts could be cut before the nesting gets deep.
  const SqlDigestFlags all = kNoLengthLimit | kCollectComments | kPgsql;
  const std::string texts[] = {
      "select " + Repeat("(select ", 200000),
      "select * from t where a in " + Repeat("(select * from t where a in ", 50000),
      Repeat("(", 200000) + Repeat(")", 200000),
      Repeat("select 1 /* k=v */;", 20000),
      "select " + Repeat("f(1), ", 20000),
      "insert into t values " + Repeat("(1, 'x', null), ", 5000),
      "select * from t where a in (" + Repeat("1, ", 20000) + "2)",
      DistinctGroups(8000),
  };
  for (const auto& text : texts) {
    // The second round folds the later statements, so both ways through a text with many
    // statements are taken.
    for (SqlDigestFlags flags : {all, all | kTruncateMultiStmt}) {
      auto got = Normalise(text, flags);
      // Replacing a value may shrink the text but must not make it grow, whatever the input.
      EXPECT_LE(got.digest.size(), text.size());
      EXPECT_FALSE(got.digest.empty()) << text.substr(0, 40);
    }
  }
  // Seventy levels are checked exactly: each subquery keeps its own brackets, and just the 1 is
  // replaced.
  auto nested = Normalise("select " + Repeat("(select ", 70) + "1" + Repeat(")", 70), kNone);
  EXPECT_EQ(nested.digest, "select " + Repeat("(select ", 70) + "?" + Repeat(")", 70));
  auto statements = Normalise(Repeat("select 1 /* k=v */;", 20000), kTruncateMultiStmt);
  EXPECT_EQ(statements.digest, "select ?;...");
  // The digest stops after the first statement, but the comments of all 20000 are read, and equal
  // tags are not merged.
  EXPECT_EQ(statements.tags.size(), 20000u);
}

TEST(SqlDigestTest, FlagNames) {
  EXPECT_EQ(SqlDigestFlags().String(), "");
  EXPECT_EQ((kMysql | kTruncateMultiStmt).String(), "mysql | truncate_multi_stmt");
  // Flags without a name are left out silently, with no stray separator, so a set made up of them
  // gives an empty text.
  EXPECT_EQ((kCollectComments | kNoLengthLimit | kDigestTagNames | kStripConditions | SqlDigestFlags(0x80000001)).String(), "");
  // Seventeen bits are set and twelve names come back, in a fixed order.
  EXPECT_EQ(SqlDigestFlags(0x1FFFF).String(),
            "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate | "
            "strip_select_tables_always | strip_select_tables_ontruncate | truncate_multi_stmt");
}

TEST(SqlDigestTest, UsesTheProcessWideLengthUnlessGivenOne) {
  std::string text = "select * from t where a = 1";
  // The same 20 bytes as in the first row of the length table, this time through the process-wide
  // setting.
  SetMaxQueryLength(20);
  auto got = Digest(text, kNone);
  EXPECT_EQ(got.digest, "select * from t");
  // Puts the setting back, as later tests in this process rely on long texts being read whole.
  SetMaxQueryLength(kMaxQueryLengthLimit);
  // Assigned anew so that the second result does not depend on what the first call left in the
  // string.
  text = "select * from t where a = 1";
  // The first 8 bytes are exactly select and the star. A length given in the call takes the place
  // of the process-wide one.
  EXPECT_EQ(Digest(text, kNone, {.delimiters = {}, .max_input_length = 8}).digest, "select *");
}

// The tag and comment table of comment collection, through the normaliser.
TEST(SqlDigestCommentsTest, TagAndCommentTable) {
  // Empty delimiters mean the process-wide pair, and so does a text that is not two bytes long.
  // The separator must touch both sides: app = web gives no tag, and a==b is dropped while c=d
  // after it still counts. A value runs on to the pair separator, so k=v=w becomes v_w and a
  // newline does not end it.
  const struct {
    std::string_view text, delimiters;
    std::vector<Tag> tags;
    std::string_view comments;
  } rows[] = {
      {"/* app=web user=bob */ SELECT 1", "", {{"app", "web"}, {"user", "bob"}}, "/*  app=web user=bob */"},
      {"/*a=b*/select 1", "", {{"a", "b"}}, "/* a=b */"},
      {"select /*x*/ 1 /*y*/", "", {}, "/* x y */"},
      {"select 1 /* unterminated", "", {}, "/*  unterminated */"},
      {"select 1 /**/", "", {}, ""},
      {"select 1 /* */", "", {}, "/*  */"},
      {"/* app = web */ select 1", "", {}, "/*  app = web */"},
      {"/*app=web,user=bob*/ select 1", "", {{"app", "web_user_bob"}}, "/* app=web,user=bob */"},
      {"/* App=Web-1 Name=Bob Smith */ select 1", "", {{"app", "web_1"}, {"name", "bob"}},
       "/*  App=Web-1 Name=Bob Smith */"},
      {"/* ka=va kb=vb kc */ select 1", "", {{"ka", "va"}, {"kb", "vb"}}, "/*  ka=va kb=vb kc */"},
      {"/* k=v=w */ select 1", "", {{"k", "v_w"}}, "/*  k=v=w */"},
      {"/* =v k=w */ select 1", "", {{"k", "w"}}, "/*  =v k=w */"},
      {"/* a==b c=d */ select 1", "", {{"c", "d"}}, "/*  a==b c=d */"},
      {"/* a=b =c d=e */ select 1", "", {{"a", "b"}}, "/*  a=b =c d=e */"},
      {"/* A_B=Hello,World! k=v, */ select 1", "", {{"a_b", "hello_world_"}, {"k", "v_"}},
       "/*  A_B=Hello,World! k=v, */"},
      {"select 1 /* a.b=c */", "", {{"b", "c"}}, "/*  a.b=c */"},
      {"select 1 /* a=b c=d */", ": ", {}, "/*  a=b c=d */"},
      {"/* a:b c:d */ select 1", ": ", {{"a", "b"}, {"c", "d"}}, "/*  a:b c:d */"},
      {"/* a=b,c=d */ select 1", "=,", {{"a", "b"}, {"c", "d"}}, "/*  a=b,c=d */"},
      // A value ends only at the pair separator.
      {"/* a=b\nc=d */ select 1", "", {{"a", "b_c_d"}}, "/*  a=b\nc=d */"},
      // A per-call value of another length than 2 is ignored.
      {"/* a:b c=d */ select 1", "=", {{"c", "d"}}, "/*  a:b c=d */"},
      {"/* a:b c=d */ select 1", ":  ", {{"c", "d"}}, "/*  a:b c=d */"},
  };
  for (const auto& row : rows) {
    auto got = Normalise(row.text, kCollectComments, kMaxQueryLengthLimit, row.delimiters);
    EXPECT_EQ(got.tags, row.tags) << row.text;
    EXPECT_EQ(got.comments, row.comments) << row.text;
    // The same text without collecting: the tags must not depend on kCollectComments, while the
    // comment text stays empty.
    auto quiet = Normalise(row.text, kNone, kMaxQueryLengthLimit, row.delimiters);
    EXPECT_EQ(quiet.tags, row.tags) << row.text;
    EXPECT_EQ(quiet.comments, "") << row.text;
  }
}

TEST(SqlDigestCommentsTest, ProcessWideDelimiters) {
  ASSERT_FALSE(TagDelimiters.Set(":"));
  auto got = Normalise("/* a:b c=d */ select 1", kNone);
  // Restored before the result is looked at, because the delimiters are shared by every test in
  // the process.
  ASSERT_FALSE(TagDelimiters.Set("= "));
  EXPECT_EQ(got.tags, (std::vector<Tag>{{"a", "b"}}));
}

TEST(SqlDigestCommentsTest, DigestModeForNamesAndValues) {
  // A pair goes when either side folds to nothing. Folding values drops a and b, as abcdef12 and
  // 12ab vanish whole; folding names drops ab12 and 1k instead. The side that is not folded is
  // still lowered and has its punctuation replaced, so u-1234 stays u_1234.
  const std::string_view text = "/* k1=Value123 key123=u-1234 u1=x9f0a1 a=abcdef12 b=12ab ab12=v 1k=v */ select 1";
  EXPECT_EQ(Normalise(text, kDigestTagValues).tags,
            (std::vector<Tag>{{"k1", "valu_"}, {"key123", "u_"}, {"u1", "x_"}, {"ab12", "v"}, {"1k", "v"}}));
  EXPECT_EQ(Normalise(text, kDigestTagNames).tags,
            (std::vector<Tag>{{"k_", "value123"}, {"key_", "u_1234"}, {"u_", "x9f0a1"}, {"a", "abcdef12"},
                              {"b", "12ab"}}));
}

TEST(SqlDigestCommentsTest, WhichCommentsAreCollected) {
  // A comment marker inside a string, a quoted name, a dollar-quoted text or an array is part of
  // that item and is not gathered. Lists and later statements may vanish from the digest, but
  // their comments are kept: two statements with a and b give both in one text, in order.
  const struct {
    SqlDigestFlags flags;
    std::string_view text, comments;
  } rows[] = {
      // never
      {kNone, "select 1 -- a\n", ""},
      {kMysql, "select 1 # a\n", ""},
      {kCstar, "select 1 // a\n", ""},
      {kNone, "select '/* a */', 1", ""},
      {kMysql, "select `/* a */` from t", ""},
      {kAnsiQuotes, "select \"/* a */\" from t", ""},
      {kPgsql, "select array[1 /* a */]", ""},
      {kPgsql, "select $x$ /* a */ $x$", ""},
      {kMysql, "select /*!40001 a */ 1", ""},
      {kNone, "select 1 /*", ""},
      // inside lists, subqueries and later statements
      {kNone, "select * from t where a in (1, /* a */ 2)", "/*  a */"},
      {kNone, "insert into t values (1, /* a */ 2), (3)", "/*  a */"},
      {kNone, "select * from (select /* a */ 1) x", "/*  a */"},
      {kNone, "select * from t where a in (select /* a */ 1)", "/*  a */"},
      {kTruncateMultiStmt, "select 1; select /* a */ 2; select /* b */ 3", "/*  a  b */"},
      {kNone, "select 1; select /* a */ 2", "/*  a */"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Normalise(row.text, row.flags | kCollectComments).comments, row.comments) << row.text;
  }
}

}  // namespace
}  // namespace bm::core::digest
