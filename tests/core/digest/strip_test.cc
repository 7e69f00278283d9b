/*
 * Checks how a digest's column lists, table lists and conditions are replaced by short markers
 * when a flag or a stored expression asks for it. Each row goes through Normalise and the whole
 * digest is compared, so a row fixes what stays as well as what is cut. Stored expressions live
 * outside the fixture, so TearDown must clear them before the next test.
 */
#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/sqldigest_test.h"

namespace bm::core::digest {
namespace {

using testing::Normalise;

// Each test sets the expressions it needs and clears them again.
class StripTest : public ::testing::Test {
 protected:
  // This also runs when an ASSERT ends the test body early, so a half-finished test leaves no
  // expression behind for the next.
  void TearDown() override { EXPECT_FALSE(SetColumnStripRegexp("")); }
};

struct Row {
  SqlDigestFlags flags;
  std::string_view text;
  std::string_view digest;
};

void CheckRows(std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    auto got = Normalise(row.text, row.flags);
    EXPECT_EQ(got.digest, row.digest) << row.text << " flags " << row.flags.bits();
  }
}

// The columns marker goes in only if it is no longer than the text it covers. It has 9 characters,
// so 'a, b' with 4 stays and 'alpha, beta, gamma' with 18 goes. A short part at the very end is
// dropped with no marker, as in 'update t set a=1', but kept when a where follows.
TEST_F(StripTest, ColumnsTablesAndConditions) {
  CheckRows({
      {kStripSelectColumns, "select alpha, beta, gamma from t where x = 1", "select <columns> from t where x=?"},
      {kStripSelectColumns, "select alpha, beta, gamma", "select <columns>"},
      {kStripSelectColumns, "select a, b from t", "select a, b from t"},
      {kStripSelectColumns, "explain select alpha, beta, gamma from t", "explain select <columns> from t"},
      {kStripSelectColumns, "select a, (select b from c) as bb, ddddddd from t", "select <columns> from t"},
      {kStripUpdateColumns, "update t set alpha = 1, beta = 2, gamma = 3 where id = 5", "update t set <columns> where id=?"},
      {kStripUpdateColumns, "update t set alpha = 1, beta = 2, gamma = 3", "update t set <columns>"},
      {kStripUpdateColumns, "update t set a=1", "update t set"},
      {kStripUpdateColumns, "update t set a=1 where b=2", "update t set a=? where b=?"},
      {kStripInsertColumns, "insert into t (alpha, beta, gamma) values (1, 2, 3)", "insert into t (...)"},
      {kStripInsertColumns, "insert into t set alpha = 1, beta = 2", "insert into t set <columns>"},
      {kStripInsertColumns, "insert into t select f(a) from u", "insert into t select f(...)"},
      {kStripSelectTablesAlways, "select * from b, a join c on x=y where z=1", "select * from <tables: b, c> where z=?"},
      {kStripSelectTablesAlways, "select count(*) from orders o inner join users u on o.uid = u.id",
       "select count(*) from <tables: orders, users>"},
      {kStripSelectTablesAlways,
       "select * from zeta z, alpha a join beta b on z.x = b.y join (select 1) s where q = 1",
       "select * from <tables: beta, zeta, ...> where q=?"},
      {kStripSelectTablesAlways, "select a, b from t1, t2 where x = 1", "select a, b from t?, t? where x=?"},
      {kStripConditions, "select * from t where alpha = 1 and beta = 2 and gamma = 3 order by x",
       "select * from t where <conditions> order by x"},
      {kStripConditions, "delete from t where alpha = 1 and beta = 2 and gamma = 3", "delete from t where <conditions>"},
      {kStripConditions, "select * from t where a = 1 limit 10", "select * from t where a=? limit ?"},
      {kStripSelectColumns | kStripConditions,
       "select alpha, beta, gamma from t where aaaa = 1 and bbbb = 2 and cccc = 3",
       "select <columns> from t where <conditions>"},
  });
}

// In the last row three summaries share one statement: from ends the columns, where ends the
// tables and limit ends the conditions, so each must stop at its own end word.
TEST_F(StripTest, EachStatementOnItsOwn) {
  CheckRows({
      {kStripSelectColumns, "select alpha, beta, gamma from t; select delta, epsilon, zeta from u",
       "select <columns> from t; select <columns> from u"},
      // The first statement's first word decides for the whole run.
      {kStripSelectColumns, "delete from t; select delta, epsilon, zeta from u",
       "delete from t; select delta, epsilon, zeta from u"},
      // Without an end keyword the summary takes in the later statements.
      {kStripSelectTablesAlways, "select * from alpha a join beta b; select 1", "select * from <tables: alpha, beta>"},
      {kStripSelectTablesAlways, "select * from", "select * from"},
      {kStripSelectTablesAlways, "select * from (select 1) s, t where a = 1", "select * from <tables: ...> where a=?"},
      {kStripSelectColumns | kStripConditions | kStripSelectTablesAlways,
       "select alpha, beta, gamma from t join u on t.a = u.b where aaaa = 1 and bbbb = 2 and cccc = 3 limit 5",
       "select <columns> from <tables: t, u> where <conditions> limit ?"},
  });
}

TEST_F(StripTest, PerStatementExpressions) {
  // A false result means the expression was accepted; without that the rows would prove nothing.
  // They pass no flags, so the expression alone decides: 'from t' is in the first text but not in
  // the second.
  ASSERT_FALSE(SetColumnStripRegexp("from t", {"select"}));
  CheckRows({
      {SqlDigestFlags(), "select alpha, beta, gamma from t where x = 1", "select <columns> from t where x=?"},
      {SqlDigestFlags(), "select alpha, beta, gamma from u where x = 1", "select alpha, beta, gamma from u where x=?"},
  });
  ASSERT_FALSE(SetColumnStripRegexp("values", {"insert"}));
  // The expression sees the text not yet read.
  CheckRows({{SqlDigestFlags(), "insert into t (alpha, beta, gamma) values (1, 2, 3)", "insert into t (...)"}});
  // At the statement's first "(" only: a match that needs the later digest
  // is not looked for again at every "(" after it.
  ASSERT_FALSE(SetColumnStripRegexp("[?][)], f[(]", {"insert"}));
  // At the bracket after g the digest does not hold '?), f(' yet. It would at the bracket after f,
  // so a second search there could cut the list that the row expects to stay.
  CheckRows({{SqlDigestFlags(), "insert into t select g(1), f(2)", "insert into t select g(?), f(?)"}});
  ASSERT_FALSE(SetColumnStripRegexp("^insert into t set$", {"insert"}));
  CheckRows({{SqlDigestFlags(), "insert into t set a = 1", "insert into t set a=?"}});
  // Here 'alpha = 1' has 9 characters, just room for the columns marker, while 'a = 1' has 5 and
  // is dropped with nothing in its place.
  ASSERT_FALSE(SetColumnStripRegexp("set a", {"insert"}));
  CheckRows({
      {SqlDigestFlags(), "insert into t set alpha = 1", "insert into t set <columns>"},
      // The marker only where it fits over the text.
      {SqlDigestFlags(), "insert into t set a = 1", "insert into t set"},
  });
}

TEST_F(StripTest, OnTruncateOnlyWhenCut) {
  // The cut at 30 falls inside delta, so from is not read and the columns run to the end.
  auto got = Normalise("select alpha, beta, gamma, delta, epsilon from t", kStripSelectColumnsOnTruncate, 30);
  EXPECT_EQ(got.digest, "select <columns>");
  EXPECT_TRUE(got.truncated);
  // At 40 the text stops after 'on a.x', past both table names, so the list is complete.
  got = Normalise("select * from alpha a join beta b on a.x = b.y where q = 1", kStripSelectTablesOnTruncate, 40);
  EXPECT_EQ(got.digest, "select * from <tables: alpha, beta>");
  EXPECT_TRUE(got.truncated);
  const SqlDigestFlags on_truncate = kStripSelectColumnsOnTruncate | kStripUpdateColumnsOnTruncate |
                                     kStripSelectTablesOnTruncate | kStripConditionsOnTruncate;
  // With no limit given nothing is cut, so these flags must give the same digest as none.
  for (std::string_view text : {"select alpha, beta, gamma, delta, epsilon from t where a = 1 and b = 2 and c = 3",
                                "update t set alpha = 1, beta = 2, gamma = 3"}) {
    EXPECT_EQ(Normalise(text, on_truncate).digest, Normalise(text, {}).digest) << text;
  }
}

}  // namespace
}  // namespace bm::core::digest
