// Decoding and flattening of serverStatus replies: the recorded replies
// against their golden listings, and hand-made replies for each rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bm-mongo-metrics/status/listing.h"
#include "bm-mongo-metrics/status/status.h"

namespace bm::bm_mongo_metrics::status {
namespace {

using core::telemetry::Specimen;
using mongoclient::Document;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parse failure is recorded without stopping the test, and the caller then works on an empty
// document. The text is printed with the error because most replies here are put together at run
// time.
Document Doc(const std::string& json) {
  auto d = Document::FromJson(json);
  EXPECT_TRUE(d.ok()) << d.error().message() << "\n" << json;
  return d.ok() ? *d : Document();
}

// ReadFile does not report a file it cannot open: a wrong name reaches the parser as empty text,
// so look at the path first when a recorded reply yields nothing.
Document ReplyFile(const std::string& name) {
  return Doc(ReadFile(std::string(BM_SOURCE_DIR) + "/tests/support/mongo_server/replies/" + name));
}

// The sample the poller makes of a reply: the uptime and every metric.
Sample Flatten(const Document& reply) {
  // Runs the two stages under test in order: decoding the document into a status, then flattening
  // that status into points. Checks on the result therefore cover both stages at once.
  auto status = DecodeServerStatus(reply);
  EXPECT_TRUE(status.ok()) << status.error().message();
  Sample s;
  // A refused reply gives a sample without points, so later calls of Value report the names as
  // missing instead of reading a status that does not exist.
  if (!status.ok()) return s;
  // The uptime is one of the 101 names that the counting tests expect, so dropping it here would
  // break them even with AddStatusMetrics unchanged.
  s.Put("mongo.status.uptime", static_cast<double>(status->Uptime), core::telemetry::kGauge);
  AddStatusMetrics(s, *status, "mongo.status.");
  // Finished only once the last point is in. Listing and the ElementsAre checks read the points in
  // name order, so nothing may be put after this.
  s.Finish();
  return s;
}

// A minimal reply of a 4.x server with the given members added.
Sample FlattenWith(const std::string& members) {
  // The version and "ok" are what the decoder needs to accept a reply at all. With 4.2.8 a "locks"
  // document is read in the 3.0 layout, so tests of the older layout build their own reply.
  std::string json = R"({"version": "4.2.8", "ok": 1.0)";
  // The caller passes bare members, without outer braces or a leading comma: "a": 1 becomes
  // {"version": "4.2.8", "ok": 1.0, "a": 1}. With no members the comma has to stay out, or the
  // JSON would be malformed.
  if (!members.empty()) json += ", " + members;
  return Flatten(Doc(json + "}"));
}

// A name that is not found comes back with an empty Name, which fails the test here. Expecting 0
// through this function therefore proves that the metric was written as zero, not that it is
// absent; absence is checked with Has or NamesUnder.
double Value(const Sample& s, const std::string& suffix) {
  const Specimen p = s.Find("mongo.status." + suffix);
  EXPECT_FALSE(p.Name.empty()) << suffix << " missing";
  return p.Value;
}

// Gives the type as the letter the listings print, 'g' for a gauge and 'd' for a counter. A
// missing name is not reported here, so the tests call Value on the same name first.
char Type(const Sample& s, const std::string& suffix) {
  return static_cast<char>(s.Find("mongo.status." + suffix).Type);
}

// The names under a prefix, without it.
std::vector<std::string> NamesUnder(const Sample& s, const std::string& prefix) {
  // Keeps the order of the points, which the ElementsAre checks depend on. The names are copied
  // into strings of their own, so the result stays valid when the sample was a temporary. End the
  // prefix with a dot, or the names returned will begin with one.
  std::vector<std::string> out;
  for (const Specimen p : s.Points) {
    if (p.Name.starts_with(prefix)) out.emplace_back(p.Name.substr(prefix.size()));
  }
  return out;
}

// ---- golden listings --------------------------------------------------------

// BM_UPDATE_GOLDEN=1 rewrites the listings from what the code makes now;
// review the difference before committing it.
void CheckGolden(const std::string& reply, const std::string& golden, const Sample& s) {
  // The whole text is compared, so a changed type letter, a new or lost name and a different
  // number format each count as a difference, not only a changed value.
  const std::string got = Listing(s);
  // Only the presence of the variable matters: setting it to 0 rewrites the listings too.
  if (std::getenv("BM_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(golden)) << got;
    // A rewriting run compares nothing against the listing. The values worked out by hand in each
    // golden test are still checked afterwards.
    return;
  }
  EXPECT_EQ(got, ReadFile(GoldenPath(golden))) << reply << " differs from golden/" << golden;
}

// The listing can be regenerated from the code, so on its own it would accept a wrong result once
// rewritten. The values below were taken from the reply itself and hold independently of it.
TEST(GoldenTest, Recorded267FlattensAsListed) {
  const Sample s = Flatten(ReplyFile("serverStatus-2.6.7-mmapv1.json"));
  CheckGolden("serverStatus-2.6.7-mmapv1.json", "serverStatus-2.6.7.txt", s);
  // By hand from the reply: "uptime" 127859.0.
  EXPECT_EQ(Value(s, "uptime"), 127859);
  // backgroundFlushing: average_ms 7.666666666666667 stays a fraction;
  // localTime 1423272567458 - last_finished 1423257957012 = 14610446 ms.
  EXPECT_DOUBLE_EQ(Value(s, "background_flushing.average_ms"), 7.666666666666667);
  EXPECT_EQ(Value(s, "background_flushing.since_last_finished_ms"), 14610446);
  // locks ".": timeLockedMicros.W 7097013; "a-db".timeAcquiringMicros.r 0.
  EXPECT_EQ(Value(s, "locks.totals.time_locked_us.global_w"), 7097013);
  // Time spent under a lock only accumulates, hence a counter and not a gauge.
  EXPECT_EQ(Type(s, "locks.totals.time_locked_us.global_w"), 'd');
  EXPECT_EQ(Value(s, "locks.database.admin.time_locked_us.db_r"), 1452829);
  // The database is "a-db" in the reply; the hyphen becomes an underscore in the metric name.
  EXPECT_TRUE(s.Has("mongo.status.locks.database.a_db.time_acquiring_us.db_r"));
  // indexCounters.accesses 2094239; dur.timeMs.dt 3187; the deprecated
  // "cursors" is not read while metrics.cursor is there (timedOut 3 both).
  EXPECT_EQ(Value(s, "index_counters.accesses"), 2094239);
  EXPECT_EQ(Value(s, "dur.time_ms.dt"), 3187);
  EXPECT_EQ(Value(s, "metrics.cursor.timed_out"), 3);
  // metrics.storage.freelist.search.requests 51031; writeBacksQueued false.
  EXPECT_EQ(Value(s, "metrics.storage.freelist.search.requests"), 51031);
  EXPECT_EQ(Value(s, "write_backs_queued"), 0);
  // No WiredTiger, no lock types of the 3.0 layout.
  EXPECT_THAT(NamesUnder(s, "mongo.status.wired_tiger."), IsEmpty());
  EXPECT_FALSE(s.Has("mongo.status.locks.global.acquire_count.shared"));
  // 101 names always + since_last_finished_ms + 2 target cursors + 3
  // storage + locks 8 totals and 8 for each of admin, local and a-db.
  EXPECT_EQ(s.GetNumMetrics(), 101u + 1 + 2 + 3 + 8 + 3 * 8);
}

TEST(GoldenTest, Recorded3620FlattensAsListed) {
  const Sample s = Flatten(ReplyFile("serverStatus-3.6.20-rs-primary.json"));
  CheckGolden("serverStatus-3.6.20-rs-primary.json", "serverStatus-3.6.20.txt", s);
  // By hand from the reply: connections.current 20; opcounters insert 3,
  // query 16, update 3, delete 0, getmore 81, command 235: total 338.
  EXPECT_EQ(Value(s, "connections.current"), 20);
  EXPECT_EQ(Value(s, "opcounters.total"), 338);
  // The 3.0 lock layout: Global.acquireCount.r 975 as intent_shared;
  // oplog has acquireCount only.
  EXPECT_EQ(Value(s, "locks.global.acquire_count.intent_shared"), 975);
  EXPECT_EQ(Value(s, "locks.oplog.acquire_count.intent_exclusive"), 20);
  // The reply holds no deadlockCount for oplog. Value fails on a missing name, so this shows that
  // a lock type gets its full set of names, with zeros for what was not sent.
  EXPECT_EQ(Value(s, "locks.oplog.deadlock_count.exclusive"), 0);
  // A 3.6 server has the LSM block: every name, zeros included.
  EXPECT_EQ(NamesUnder(s, "mongo.status.wired_tiger.lsm.").size(), 10u);
  // transaction checkpoint max time (msecs) 22 -> 22000 us.
  EXPECT_EQ(Value(s, "wired_tiger.transaction.checkpoint_max_time_us"), 22000);
  // Sections of servers before 3.0 read as zeros.
  EXPECT_EQ(Value(s, "index_counters.hits"), 0);
  EXPECT_EQ(Value(s, "dur.commits"), 0);
  // This value is derived from two dates and is left out when it cannot be computed, unlike the
  // plain counters above. A zero would read as a flush that has just ended.
  EXPECT_FALSE(s.Has("mongo.status.background_flushing.since_last_finished_ms"));
}

TEST(GoldenTest, Recorded428FlattensAsListed) {
  const Sample s = Flatten(ReplyFile("serverStatus-4.2.8-rs-primary.json"));
  CheckGolden("serverStatus-4.2.8-rs-primary.json", "serverStatus-4.2.8.txt", s);
  // By hand from the reply: wiredTiger.cache "bytes currently in the cache"
  // 4148341 (gauge), "pages written from cache" 1373 (counter), "maximum
  // bytes configured" 16241393664 (an int64).
  EXPECT_EQ(Value(s, "wired_tiger.cache.bytes_in_cache"), 4148341);
  EXPECT_EQ(Type(s, "wired_tiger.cache.bytes_in_cache"), 'g');
  EXPECT_EQ(Value(s, "wired_tiger.cache.pages_written_from_cache"), 1373);
  EXPECT_EQ(Type(s, "wired_tiger.cache.pages_written_from_cache"), 'd');
  // The value is above 4294967296, so a conversion through 32 bits anywhere on the way would show
  // here. It is far below 2^53, so the double holds it exactly.
  EXPECT_EQ(Value(s, "wired_tiger.cache.max_bytes_configured"), 16241393664);
  // transaction checkpoint max time (msecs) 237 -> 237000 us.
  EXPECT_EQ(Value(s, "wired_tiger.transaction.checkpoint_max_time_us"), 237000);
  // concurrentTransactions.read.available 128.
  EXPECT_EQ(Value(s, "wired_tiger.concurrent_transactions.read.available"), 128);
  // 4.2.8 has no LSM block: none of its names.
  EXPECT_THAT(NamesUnder(s, "mongo.status.wired_tiger.lsm."), IsEmpty());
  // locks.ReplicationStateTransition.timeAcquiringMicros.w 230.
  EXPECT_EQ(Value(s, "locks.replicationstatetransition.time_acquiring_us.intent_exclusive"), 230);
  // metrics.cursor.open.pinned 2, and no multiTarget in the reply: 0.
  EXPECT_EQ(Value(s, "metrics.cursor.open.pinned"), 2);
  // The name is written because metrics.cursor is a document in this reply. When the cursors come
  // from the deprecated section, the two target names are left out altogether.
  EXPECT_EQ(Value(s, "metrics.cursor.open.multitarget"), 0);
  // network.bytesIn 32556669; connections current 22, available 838838;
  // globalLock's queues and clients all 0.
  EXPECT_EQ(Value(s, "network.bytes_in"), 32556669);
  EXPECT_EQ(Value(s, "connections.current"), 22);
  EXPECT_EQ(Value(s, "connections.available"), 838838);
  EXPECT_EQ(Value(s, "inflight_ops.total"), 0);
}

// ---- the rules, on hand-made replies -------------------------------------------

TEST(DecodeTest, RefusalsAndVersionsAsTheRulesSay) {
  struct Case {
    const char* reply;
    const char* error;  // empty: decoded
    LockMode locks;
  };
  // The rows also fix the order of the checks: the first reply has no version, yet fails on "ok".
  // "ok" is read as an integer that must be 1, so 1.9 is cut to 1 and passes, while 2, true and a
  // missing member fail. The version is cut at "-" and needs three parts: "3.0.0-rc8" passes as
  // 3.0.0, "3.0-rc1" leaves 3.0 and fails, with the message quoting it uncut. Versions before 3.0
  // select kV24, later ones kV30, and "locks" that is not a document gives kNone.
  const Case cases[] = {
      {R"({"ok": 0.0, "errmsg": "not authorized on admin to execute command", "code": 13})",
       "error running serverStatus: unauthorized", LockMode::kNone},
      {R"({"ok": 0.0, "errmsg": "x", "codeName": "Unauthorized"})", "error running serverStatus: unauthorized",
       LockMode::kNone},
      {R"({"ok": 0.0, "errmsg": "interrupted", "code": 11601})", "error running serverStatus", LockMode::kNone},
      {R"({"version": "4.2.8"})", "error running serverStatus", LockMode::kNone},
      {R"({"version": "4.2.8", "ok": 2})", "error running serverStatus", LockMode::kNone},
      {R"({"version": "4.2.8", "ok": true})", "error running serverStatus", LockMode::kNone},
      {R"({"version": "3.0", "ok": 1})", "bad version: 3.0", LockMode::kNone},
      {R"({"version": "3.0-rc1", "ok": 1})", "bad version: 3.0-rc1", LockMode::kNone},
      {R"({"ok": 1})", "bad version: ", LockMode::kNone},
      {R"({"version": "4.2.8", "ok": {"$numberLong": "1"}})", "", LockMode::kNone},
      {R"({"version": "4.2.8", "ok": 1.9, "locks": {}})", "", LockMode::kV30},
      {R"({"version": "3.0.0-rc8", "ok": 1, "locks": {}})", "", LockMode::kV30},
      {R"({"version": "2.6.12", "ok": 1, "locks": {}})", "", LockMode::kV24},
      {R"({"version": "2.6.12", "ok": 1, "locks": "none"})", "", LockMode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto st = DecodeServerStatus(Doc(c.reply));
    if (*c.error != '\0') {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run. It has to
      // come before error() is read.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      // The decoder's errors carry no code of their own, even when the reply held one such as 13.
      EXPECT_EQ(st.error().code(), 0);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(st->LocksVersion, c.locks);
    }
  }
}

TEST(DecodeTest, ScalarsTheAgentDecidesOn) {
  // The numbers are of mixed types on purpose: a fractional uptime is cut to 12, and the
  // connection counts arrive as an int64 and as a double.
  auto st = DecodeServerStatus(Doc(R"({"version": "3.0.0-rc8", "host": "db1:27017", "uptime": 12.9,
      "connections": {"current": {"$numberLong": "7"}, "available": 800.0}, "repl": {"setName": "rs1"}, "ok": 1})"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Version, "3.0.0-rc8");  // kept whole; only the check cuts it
  EXPECT_EQ(st->Host, "db1:27017");
  EXPECT_EQ(st->Uptime, 12);
  EXPECT_EQ(st->Connections.Current, 7);
  EXPECT_EQ(st->Connections.Available, 800);
  EXPECT_EQ(st->Repl.SetName, "rs1");
}

TEST(FlattenTest, IntegersFromEveryNumericTypeWithoutUndefinedConversions) {
  struct Case {
    const char* value;
    double want;
  };
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so such values
  // must be caught before the cast: NaN gives 0 and the rest stop at the nearest int64 limit.
  // Fractions are cut toward zero, so -2.9 gives -2. The int64 maximum has no exact double and
  // rounds to 2^63, in the expected value as in the sample, so the two compare equal. In the same
  // way 2^53 + 1 rounds to 2^53.
  const Case cases[] = {
      {R"({"$numberInt": "-7"})", -7},
      {R"({"$numberLong": "9007199254740993"})", 9007199254740992.0},  // as a double, rounded
      {R"({"$numberDouble": "2.9"})", 2},
      {R"({"$numberDouble": "-2.9"})", -2},
      {R"({"$numberDouble": "NaN"})", 0},
      {R"({"$numberDouble": "Infinity"})", 9223372036854775807.0},
      {R"({"$numberDouble": "-Infinity"})", -9223372036854775808.0},
      {R"({"$numberDouble": "1e300"})", 9223372036854775807.0},
      {R"({"$numberDouble": "9223372036854775808"})", 9223372036854775807.0},
      {R"("127859430000")", 0},  // a string, as the recorded 2.6.7 holds it: absent
      {R"(true)", 0},
      {R"({"$date": {"$numberLong": "5"}})", 0},
      {R"(null)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // One integer member stands for all of them here. The value is spliced in as raw JSON; the
    // brace added closes "globalLock", and FlattenWith closes the reply.
    const Sample s = FlattenWith(std::string(R"("globalLock": {"totalTime": )") + c.value + "}");
    EXPECT_EQ(Value(s, "global_lock.total_time_us"), c.want);
  }
}

TEST(FlattenTest, MembersOfAnotherTypeReadAsAbsentAndNeverFailTheReply) {
  const Sample s = FlattenWith(
      R"("asserts": "many", "connections": [1, 2], "metrics": {"cursor": 5, "document": {"deleted": "x"}},
         "globalLock": {"currentQueue": 3}, "backgroundFlushing": {"last_finished": 17},
         "localTime": {"$date": {"$numberLong": "1000"}}, "writeBacksQueued": 1, "wiredTiger": [],
         "locks": 7, "recordStats": {"db": 4})");
  EXPECT_EQ(Value(s, "asserts.regular"), 0);
  EXPECT_EQ(Value(s, "connections.current"), 0);
  EXPECT_EQ(Value(s, "metrics.document.deleted"), 0);
  EXPECT_EQ(Value(s, "global_lock.current_queue.total"), 0);
  // A number is not taken for a boolean: 1 reads as absent, and absent gives 0.
  EXPECT_EQ(Value(s, "write_backs_queued"), 0);
  // last_finished is a number here and not a date, so the valid localTime alone is not enough.
  EXPECT_FALSE(s.Has("mongo.status.background_flushing.since_last_finished_ms"));
  EXPECT_FALSE(s.Has("mongo.status.metrics.cursor.open.multitarget"));  // "cursor" not a document
  EXPECT_THAT(NamesUnder(s, "mongo.status.wired_tiger."), IsEmpty());
  // The version would select the 3.0 layout, but "locks" is a number, so no layout applies.
  EXPECT_THAT(NamesUnder(s, "mongo.status.locks."), IsEmpty());
  // A member of recordStats counts as a database only when it is a document; "db": 4 is passed
  // over.
  EXPECT_THAT(NamesUnder(s, "mongo.status.record_stats.database."), IsEmpty());
  // Everything always written is there, and nothing more.
  EXPECT_EQ(s.GetNumMetrics(), 101u);
}

TEST(FlattenTest, CursorsFallBackToTheDeprecatedSection) {
  // "metrics" is present but has no "cursor", so the fallback depends on that one member and not
  // on the whole section.
  const Sample old = FlattenWith(
      R"("metrics": {"document": {"deleted": 1}},
         "cursors": {"totalOpen": 4, "pinned": 1, "totalNoTimeout": 2, "timedOut": 9, "clientCursors_size": 4})");
  EXPECT_THAT(NamesUnder(old, "mongo.status.metrics.cursor."),
              ElementsAre("open.no_timeout", "open.pinned", "open.total", "timed_out"));
  EXPECT_EQ(Value(old, "metrics.cursor.open.total"), 4);
  EXPECT_EQ(Value(old, "metrics.cursor.open.no_timeout"), 2);
  EXPECT_EQ(Value(old, "metrics.cursor.open.pinned"), 1);
  EXPECT_EQ(Value(old, "metrics.cursor.timed_out"), 9);
  EXPECT_EQ(Type(old, "metrics.cursor.timed_out"), 'd');

  const Sample neither = FlattenWith("");
  EXPECT_THAT(NamesUnder(neither, "mongo.status.metrics.cursor."),
              ElementsAre("open.no_timeout", "open.pinned", "open.total", "timed_out"));
  EXPECT_EQ(Value(neither, "metrics.cursor.open.total"), 0);

  // The sections are not merged. Once metrics.cursor exists, totalOpen 9 is ignored and total is
  // 3.
  const Sample both = FlattenWith(
      R"("metrics": {"cursor": {"timedOut": 1, "open": {"multiTarget": 2, "total": 3}}}, "cursors": {"totalOpen": 9})");
  EXPECT_EQ(Value(both, "metrics.cursor.open.total"), 3);
  EXPECT_EQ(Value(both, "metrics.cursor.open.multitarget"), 2);
  // Both target names come together: the reply holds only multiTarget, and the other one is
  // written as 0.
  EXPECT_EQ(Value(both, "metrics.cursor.open.singletarget"), 0);
}

TEST(FlattenTest, RecordStatsPerDatabaseUnderScrubbedNames) {
  // Numbers directly in the section become the totals, and documents become databases. "Test-DB"
  // is lowercased and its hyphen replaced, giving test_db; "local" is empty and still gets both of
  // its names.
  const Sample s = FlattenWith(
      R"("recordStats": {"accessesNotInMemory": 5, "pageFaultExceptionsThrown": 1,
         "Test-DB": {"accessesNotInMemory": 3, "pageFaultExceptionsThrown": 2}, "local": {}})");
  EXPECT_THAT(NamesUnder(s, "mongo.status.record_stats."),
              ElementsAre("database.local.accesses_not_in_memory", "database.local.page_fault_exceptions_thrown",
                          "database.test_db.accesses_not_in_memory", "database.test_db.page_fault_exceptions_thrown",
                          "totals.accesses_not_in_memory", "totals.page_fault_exceptions_thrown"));
  EXPECT_EQ(Value(s, "record_stats.database.test_db.accesses_not_in_memory"), 3);
  EXPECT_EQ(Value(s, "record_stats.totals.accesses_not_in_memory"), 5);
  EXPECT_EQ(Type(s, "record_stats.totals.accesses_not_in_memory"), 'd');
}

TEST(FlattenTest, DerivedTotalsFromEveryNumericType) {
  for (const char* form : {R"({"$numberInt": "%d"})", R"({"$numberLong": "%d"})", R"({"$numberDouble": "%d.0"})"}) {
    // The form serves as the format string, so it must hold exactly one %d: with the last form, 3
    // becomes {"$numberDouble": "3.0"}.
    auto num = [&](int v) { return kit::Sprintf(form, v); };
    SCOPED_TRACE(form);
    const Sample s = FlattenWith(
        "\"opcounters\": {\"insert\": " + num(1) + ", \"query\": " + num(2) + ", \"update\": " + num(3) +
        ", \"delete\": " + num(4) + ", \"getmore\": " + num(5) + ", \"command\": " + num(6) +
        "}, \"globalLock\": {\"currentQueue\": {\"total\": " + num(3) + "}, \"activeClients\": {\"readers\": " +
        num(2) + ", \"writers\": " + num(1) + ", \"total\": " + num(99) + "}}");
    EXPECT_EQ(Value(s, "opcounters.total"), 21);
    EXPECT_EQ(Type(s, "opcounters.total"), 'd');
    // Queued operations plus active readers and writers: 3 + 2 + 1 = 6. The 99 in
    // activeClients.total is there to show that the server's own total is not used, which would
    // have given 102.
    EXPECT_EQ(Value(s, "inflight_ops.total"), 6);
    EXPECT_EQ(Type(s, "inflight_ops.total"), 'g');
  }
  // opcountersRepl has no total; a sum beyond int64 stops at its limit.
  const Sample big = FlattenWith(
      R"("opcounters": {"insert": {"$numberLong": "9223372036854775807"}, "query": 1, "update": 1},
         "opcountersRepl": {"insert": 1})");
  // Adding 1 to the int64 maximum would overflow, so the sum has to be limited at each addition
  // and not once at the end. The expected literal rounds to 2^63 as a double, just as the metric
  // does.
  EXPECT_EQ(Value(big, "opcounters.total"), 9223372036854775807.0);
  EXPECT_FALSE(big.Has("mongo.status.opcounters_repl.total"));
  EXPECT_EQ(Value(big, "opcounters_repl.insert"), 1);
}

TEST(FlattenTest, WriteBacksQueuedFromTrueAndFalse) {
  EXPECT_EQ(Value(FlattenWith(R"("writeBacksQueued": true)"), "write_backs_queued"), 1);
  EXPECT_EQ(Value(FlattenWith(R"("writeBacksQueued": false)"), "write_backs_queued"), 0);
  // An absent member and false give the same value, so the metric cannot tell them apart.
  EXPECT_EQ(Value(FlattenWith(""), "write_backs_queued"), 0);
}

TEST(FlattenTest, SinceLastFinishedOnlyWithBothDates) {
  const Sample s = FlattenWith(
      R"("localTime": {"$date": {"$numberLong": "1600000001500"}},
         "backgroundFlushing": {"last_finished": {"$date": {"$numberLong": "1600000000000"}}})");
  // 1600000001500 - 1600000000000 = 1500, in milliseconds as both dates are.
  EXPECT_EQ(Value(s, "background_flushing.since_last_finished_ms"), 1500);
  EXPECT_FALSE(FlattenWith(R"("localTime": {"$date": {"$numberLong": "1"}}, "backgroundFlushing": {})")
                   .Has("mongo.status.background_flushing.since_last_finished_ms"));
  // Without localTime there is nothing to measure from.
  EXPECT_FALSE(FlattenWith(R"("backgroundFlushing": {"last_finished": {"$date": {"$numberLong": "1"}}})")
                   .Has("mongo.status.background_flushing.since_last_finished_ms"));
}

TEST(FlattenTest, StorageFreelistOnlyWhenPresent) {
  EXPECT_THAT(NamesUnder(FlattenWith(""), "mongo.status.metrics.storage."), IsEmpty());
  // One statistic is enough to bring in the whole group: scanned has a value, and its two
  // neighbours are written as zeros.
  const Sample s = FlattenWith(R"("metrics": {"storage": {"freelist": {"search": {"scanned": 8}}}})");
  EXPECT_THAT(NamesUnder(s, "mongo.status.metrics.storage.freelist.search."),
              ElementsAre("bucket_exhausted", "requests", "scanned"));
  EXPECT_EQ(Value(s, "metrics.storage.freelist.search.scanned"), 8);
}

TEST(FlattenTest, LocksByLayout) {
  // 2.4: totals from "." (zeros when it is missing), one entry per database.
  const Sample v24 = Flatten(Doc(R"({"version": "2.6.12", "ok": 1,
      "locks": {"Admin DB": {"timeLockedMicros": {"r": 5}}, "x": 3}})"));
  // Eight names for the totals and eight for "Admin DB", whose space becomes an underscore. "x" is
  // a number and not a document, so it adds none.
  EXPECT_EQ(NamesUnder(v24, "mongo.status.locks.").size(), 16u);
  EXPECT_EQ(Value(v24, "locks.database.admin_db.time_locked_us.db_r"), 5);
  EXPECT_EQ(Value(v24, "locks.totals.time_acquiring_us.global_w"), 0);
  // 3.0 (cut at "-"): sixteen names per lock type, 0 for what it lacks.
  const Sample v30 = Flatten(Doc(R"({"version": "3.0.0-rc8", "ok": 1,
      "locks": {"MMAPV1Journal": {"acquireCount": {"w": 4}}, "Global": {"deadlockCount": {"R": 1}}}})"));
  EXPECT_EQ(NamesUnder(v30, "mongo.status.locks.mmapv1journal.").size(), 16u);
  EXPECT_EQ(NamesUnder(v30, "mongo.status.locks.").size(), 32u);
  EXPECT_EQ(Value(v30, "locks.mmapv1journal.acquire_count.intent_exclusive"), 4);
  // The case of the mode letter carries meaning, although lock type names are lowercased: "R" is
  // shared while "r" is intent_shared, and "w" above is intent_exclusive.
  EXPECT_EQ(Value(v30, "locks.global.deadlock_count.shared"), 1);
  EXPECT_EQ(Value(v30, "locks.global.time_acquiring_us.exclusive"), 0);
  // A 3.0 server without "locks": no lock names, no error.
  EXPECT_THAT(NamesUnder(Flatten(Doc(R"({"version": "3.0.4", "ok": 1})")), "mongo.status.locks."), IsEmpty());
}

TEST(FlattenTest, NoSectionGivesTheHundredAndOneNamesWithZeros) {
  const Sample s = FlattenWith("");
  EXPECT_EQ(s.GetNumMetrics(), 101u);
  // This includes the uptime, which the minimal reply does not hold.
  for (const Specimen p : s.Points) EXPECT_EQ(p.Value, 0) << p.Name;
}

// ---- WiredTiger -----------------------------------------------------------------

TEST(WiredTigerTest, OnlyTheListedCacheStatisticsAndTheTicketGauges) {
  // The cache names only what it was given: the eviction statistic is not in the table and the
  // string "8" is not a number, so neither leaves a name, not even a zero. The ticket gauges work
  // the other way: "write" holds only available, yet gets all three names.
  const Sample s = FlattenWith(R"("wiredTiger": {
      "cache": {"bytes currently in the cache": 1048576, "eviction walk passes of a file": 3,
                "pages read into cache": {"$numberLong": "12"}, "percentage overhead": "8"},
      "concurrentTransactions": {"read": {"out": 1, "available": 127, "totalTickets": 128},
                                 "write": {"available": 120}}})");
  EXPECT_THAT(NamesUnder(s, "mongo.status.wired_tiger."),
              ElementsAre("cache.bytes_in_cache", "cache.pages_read_into_cache",
                          "concurrent_transactions.read.available",
                          "concurrent_transactions.read.out", "concurrent_transactions.read.total_tickets",
                          "concurrent_transactions.write.available", "concurrent_transactions.write.out",
                          "concurrent_transactions.write.total_tickets"));
  EXPECT_EQ(Value(s, "wired_tiger.cache.bytes_in_cache"), 1048576);
  EXPECT_EQ(Type(s, "wired_tiger.cache.bytes_in_cache"), 'g');
  EXPECT_EQ(Value(s, "wired_tiger.concurrent_transactions.write.total_tickets"), 0);
  EXPECT_EQ(Type(s, "wired_tiger.concurrent_transactions.write.total_tickets"), 'g');
}

TEST(WiredTigerTest, APresentBlockWritesEveryNameAndMillisecondsBecomeMicroseconds) {
  // The js delimiter is needed: the key ends in (msecs) followed by a quote, and that pair would
  // close a plain raw string.
  const Sample s = FlattenWith(R"js("wiredTiger": {
      "transaction": {"transaction checkpoint total time (msecs)": 12, "not a statistic": 4},
      "concurrentTransactions": {"write": {"out": 2}}})js");
  const auto names = NamesUnder(s, "mongo.status.wired_tiger.transaction.");
  EXPECT_EQ(names.size(), 17u);
  // The reply is in milliseconds and the metric in microseconds: 12 * 1000 = 12000.
  EXPECT_EQ(Value(s, "wired_tiger.transaction.checkpoint_total_time_us"), 12000);
  EXPECT_EQ(Type(s, "wired_tiger.transaction.checkpoint_total_time_us"), 'd');
  // The unknown member must not end up under any name, so the other sixteen have to be zero.
  for (const std::string& n : names) {
    if (n != "checkpoint_total_time_us") {
      EXPECT_EQ(Value(s, "wired_tiger.transaction." + n), 0) << n;
    }
  }
  // "read" is absent from the reply and gets no names. Zeros are filled in within a side that is
  // present, never for a missing one.
  EXPECT_THAT(NamesUnder(s, "mongo.status.wired_tiger.concurrent_transactions."),
              ElementsAre("write.available", "write.out", "write.total_tickets"));
}

TEST(WiredTigerTest, EveryBlockPresentGivesTheTablesNames) {
  // Every block present but empty: 136 fixed names; the translated groups
  // name nothing they were not given.
  std::string blocks;
  for (const char* b : {"LSM", "async", "block-manager", "cache", "connection", "cursor", "data-handle", "lock", "log",
                        "reconciliation", "session", "thread-state", "thread-yield", "transaction"}) {
    // The comma goes before each block but the first, and "concurrentTransactions" is appended
    // after the loop with a comma of its own.
    blocks += std::string(blocks.empty() ? "" : ", ") + "\"" + b + "\": {}";
  }
  const Sample s =
      FlattenWith(R"("wiredTiger": {)" + blocks + R"(, "concurrentTransactions": {"read": {}, "write": {}}})");
  // The ticket gauges account for 6 of these, the log for 32, the transaction block for 17 and LSM
  // for 10. A name added to or removed from a fixed group changes this number.
  EXPECT_EQ(NamesUnder(s, "mongo.status.wired_tiger.").size(), 136u);
  // "cache" is one of the translated groups: empty in the reply, it adds nothing to the count.
  EXPECT_THAT(NamesUnder(s, "mongo.status.wired_tiger.cache."), IsEmpty());
  EXPECT_EQ(NamesUnder(s, "mongo.status.wired_tiger.log.").size(), 32u);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::status
