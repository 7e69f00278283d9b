// The explain of one sample: the rebuilt query, the reply's classification,
// the plan analysis and the index suggestion as tables, and whole explains
// against the MongoDB stand-in's query-samples scenario.
#include "bm-mongo-metrics/explain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/mongo_scenario.h"

namespace bm::bm_mongo_metrics {
namespace {

using mongoclient::Document;
using mongoclient::Type;
using mongoclient::Value;
using nlohmann::json;
using Fields = std::vector<std::string>;

// A text that does not parse fails the test without ending it, and the caller goes on with an
// empty document.
Document Doc(const std::string& text) {
  auto d = Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << text << ": " << d.error().message();
  return d.ok() ? *d : Document();
}

// Gives the encoded document as raw bytes, the form a sample carries. The length is passed with
// the pointer because BSON holds zero bytes, and a string built from the pointer alone would stop
// at the first one.
std::string Bson(const std::string& text) {
  Document d = Doc(text);
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
}

// Drops trailing newlines, so that a fixture saved with a final line break still equals the
// generated text. A file that cannot be opened fails the test and reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const std::string kFixture = std::string(BM_SOURCE_DIR) + "/tests/bm-mongo-metrics/testdata/explain-shop-orders.json";

// Each row is one sample put through RebuildQuery, which gives either a RebuiltQuery or a
// QueryRefusal; a row with a want_collection expects the first. A find names its own collection ("
// orders " is trimmed to "orders"), while a $query takes it from the request. Bare conditions do
// so too, and pass only with is_find set.
TEST(RebuildQueryTest, OnlyAFindsConditionsReachTheExplain) {
  const struct {
    const char* name;
    std::string database;
    std::string raw;
    std::string collection;
    bool is_find;
    // Rebuilt: the collection and the conditions; refused: the log line and
    // whether the id is blacklisted.
    std::string want_collection;
    std::string want_conditions;
    // Only the start of the line is given, since more text may follow "Unmarshal ERR: ". Empty
    // means a refusal without a log line: the databases admin, config, local and system are
    // skipped that way, whatever the letter case, and their samples are not blacklisted.
    std::string refusal;
    bool blacklist;
  } cases[] = {
      {"system database", "Admin", Bson(R"({"find": "c", "filter": {"a": 1}})"), "", false, "", "", "", false},
      {"config", "config", Bson(R"({"find": "c"})"), "", false, "", "", "", false},
      {"local", "LOCAL", "", "", false, "", "", "", false},
      {"system", "system", "", "", false, "", "", "", false},
      {"no document", "shop", "", "orders", true, "", "", "errBlacklisted: empty rawBson for 00000000000000aa", true},
      {"undecodable", "shop", std::string("\x07\x00\x00\x00\x01", 5), "", false, "", "", "Unmarshal ERR: ", true},
      {"empty document", "shop", Bson("{}"), "orders", true, "", "", "errBlacklisted: empty bdoc for 00000000000000aa",
       true},
      {"find of a number", "shop", Bson(R"({"find": 5})"), "", false, "", "", "errBlacklisted: invalid find 00000000000000aa",
       true},
      {"find with options", "shop", Bson(R"({"find": " orders ", "filter": {"a": 1}, "sort": {"b": 1}})"), "", false,
       "orders", R"({"a":1})", "", false},
      // The options of a find without a filter are no conditions.
      {"find without filter", "shop", Bson(R"({"find": "orders", "limit": 10})"), "", false, "", "",
       "errBlacklisted: bdoc has no conditions for 00000000000000aa", true},
      {"find with an empty filter", "shop", Bson(R"({"find": "orders", "filter": {}})"), "", false, "", "",
       "errBlacklisted: bdoc has no conditions for 00000000000000aa", true},
      {"find of a blank name", "shop", Bson(R"({"find": "  ", "filter": {"a": 1}})"), "", false, "", "",
       "errBlacklisted: no collection for 00000000000000aa", true},
      {"$query", "shop", Bson(R"({"$query": {"a": 1}, "$orderby": {"b": 1}})"), "orders", false, "orders", R"({"a":1})",
       "", false},
      {"$query without collection", "shop", Bson(R"({"$query": {"a": 1}})"), "", true, "", "",
       "errBlacklisted: not a find 00000000000000aa", true},
      {"$query of a number", "shop", Bson(R"({"$query": 5})"), "orders", false, "", "",
       "errBlacklisted: 00000000000000aa not a valid $query 5", true},
      {"conditions of a find", "shop", Bson(R"({"a": {"$gt": 2}})"), "orders", true, "orders", R"({"a":{"$gt":2}})", "",
       false},
      {"not a find", "shop", Bson(R"({"a": 1})"), "orders", false, "", "", "errBlacklisted: not a find 00000000000000aa",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExplainRequest r;
    r.query = 0xaa;
    r.database = c.database;
    r.raw_bson = c.raw;
    r.collection = c.collection;
    r.is_find = c.is_find;
    auto got = RebuildQuery(r);
    if (!c.want_collection.empty()) {
      // The streamed std::get is evaluated only when the assertion fails, that is when the variant
      // does hold a refusal; on a passing row it would throw.
      ASSERT_TRUE(std::holds_alternative<RebuiltQuery>(got)) << std::get<QueryRefusal>(got).log_line;
      const auto& q = std::get<RebuiltQuery>(got);
      EXPECT_EQ(q.collection, c.want_collection);
      EXPECT_EQ(json::parse(q.conditions.ToJson()).dump(), c.want_conditions);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<QueryRefusal>(got));
    const auto& refusal = std::get<QueryRefusal>(got);
    EXPECT_TRUE(refusal.log_line.starts_with(c.refusal)) << refusal.log_line;
    // starts_with accepts any line when the expected prefix is empty, so the silent refusals need
    // this second check that the line really is empty.
    EXPECT_EQ(refusal.log_line.empty(), c.refusal.empty());
    EXPECT_EQ(refusal.blacklist, c.blacklist);
    EXPECT_EQ(refusal.warn, c.refusal.starts_with("Unmarshal"));
  }
}

// The ok field counts only as a double: the integer 1 and true are refused with "'ok' NaN", while
// a double holding NaN passes as a value other than zero. Missing rights are recognised by code
// 13, integer or double, or by the error text alone, so code 2 with "not authorized on shop" gives
// kErrUnauthorized too. An executionStats section makes the reply unsupported even with ok at 1.0.
TEST(CheckExplainReplyTest, ClassifiesWhatTheServerSaid) {
  const struct {
    const char* reply;
    std::string want;  // empty: a plan to read
  } cases[] = {
      {R"({"executionStats": {}, "ok": {"$numberDouble": "1.0"}})", std::string(kErrExplainUnsupported)},
      {R"({"queryPlanner": {}})", "invalid response from explain(): no 'ok'"},
      {R"({"ok": {"$numberInt": "1"}})", "invalid response from explain(): 'ok' NaN"},
      {R"({"ok": true})", "invalid response from explain(): 'ok' NaN"},
      // Servers send the code as a 32-bit integer.
      {R"({"ok": 0.0, "code": {"$numberInt": "13"}, "errmsg": "denied"})", std::string(kErrUnauthorized)},
      {R"({"ok": 0.0, "code": {"$numberDouble": "13.0"}})", std::string(kErrUnauthorized)},
      {R"({"ok": 0.0, "code": {"$numberInt": "2"}, "errmsg": "not authorized on shop to execute command"})",
       std::string(kErrUnauthorized)},
      {R"({"ok": 0.0, "errmsg": "Unauthorized"})", std::string(kErrUnauthorized)},
      {R"({"ok": 0.0, "code": {"$numberInt": "2"}, "errmsg": "unknown operator: $foo"})",
       "explain() failed: unknown operator: $foo"},
      {R"({"ok": 0.0, "code": {"$numberInt": "2"}})", "invalid response from explain(): 'ok'=0"},
      {R"({"ok": {"$numberDouble": "1.0"}, "queryPlanner": {}})", ""},
      {R"({"ok": {"$numberDouble": "NaN"}})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckExplainReply(Doc(c.reply)).message(), c.want) << c.reply;
  }
}

// The verdict covers the whole tree, including the winningPlan of each shard. One index stage
// anywhere clears the plan, so a COLLSCAN on one shard beside an IXSCAN on the other is not bad.
// AND_SORTED and AND_HASH count as index stages, and a plan with neither kind, such as EOF, is not
// bad either. The last row shows that the walk also enters a nested filter and passes over a stage
// that is not a string.
TEST(AnalyzePlanTest, ACollectionScanIsBadOnlyWithoutAnyIndexStage) {
  const struct {
    const char* plan;
    bool bad;
  } cases[] = {
      {R"({"stage": "COLLSCAN", "direction": "forward"})", true},
      {R"({"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "indexName": "a_1"}})", false},
      {R"({"stage": "SHARD_MERGE", "shards": [{"winningPlan": {"stage": "COLLSCAN"}},
          {"winningPlan": {"stage": "FETCH", "inputStage": {"stage": "IXSCAN"}}}]})", false},
      {R"({"stage": "SHARD_MERGE", "shards": [{"winningPlan": {"stage": "COLLSCAN"}},
          {"winningPlan": {"stage": "SHARDING_FILTER", "inputStage": {"stage": "COLLSCAN"}}}]})", true},
      {R"({"stage": "OR", "inputStages": [{"stage": "COLLSCAN"}, {"stage": "AND_SORTED"}]})", false},
      {R"({"stage": "FETCH", "inputStage": {"stage": "AND_HASH"}})", false},
      {R"({"stage": "EOF"})", false},
      {R"({"stage": 5, "filter": {"stage": "COLLSCAN"}})", true},
  };
  for (const auto& c : cases) {
    Document plan = Doc(c.plan);
    EXPECT_EQ(analyzePlan(plan.AsValue()), c.bad) << c.plan;
  }
}

// Fields are grouped by operator and the groups joined: with a equal, b in a range and c in a list
// the suggestion is a, c, b. A condition that fits no group, like $ne on b, voids the whole
// suggestion instead of being left out, and so do $or, $nor, two fields in one document or two
// operators on one field. An _id condition settles it alone, even with $ne or beside other fields.
TEST(IndexSuggestionTest, EqualityThenInThenRanges) {
  const struct {
    const char* parsed_query;
    // A field with two ranges is listed once, and nested $and lists are flattened, empty ones
    // adding nothing. No fields means that there is nothing to suggest.
    Fields want;
  } cases[] = {
      {R"({"$and": [{"a": {"$eq": 1}}, {"b": {"$gt": 2}}, {"c": {"$in": [1, 2]}}]})", {"a", "c", "b"}},
      {R"({"$and": [{"a": {"$eq": 1}}, {"b": {"$ne": 2}}]})", {}},
      {R"({"_id": {"$eq": 5}})", {"_id"}},
      {R"({"_id": {"$ne": 5}})", {"_id"}},
      {R"({"$and": [{"a": {"$eq": 1}}, {"_id": {"$eq": 2}}]})", {"_id"}},
      {R"({"$or": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]})", {}},
      {R"({"a": {"$eq": 1}, "b": {"$eq": 2}})", {}},
      {R"({"a": {"$eq": 1, "$exists": true}})", {}},
      {R"({"$and": [{"a": {"$gt": 1}}, {"a": {"$lt": 5}}]})", {"a"}},
      {R"({"$and": [{"$and": []}, {"a": {"$lte": 1}}]})", {"a"}},
      {R"({"$and": [{"$and": [{"$and": {}}]}, {"b": {"$gte": 1}}, {"a": {"$eq": 1}}]})", {"a", "b"}},
      {R"({"$and": [5, {"a": {"$eq": 1}}]})", {}},
      {R"({"$nor": [{"a": {"$eq": 1}}]})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    Document q = Doc(c.parsed_query);
    EXPECT_EQ(getPlanIndex(q.AsValue()), c.want) << c.parsed_query;
  }
  EXPECT_EQ(getPlanIndex(Value()), Fields{});
}

// Fields are compared in order from the first of the key, so {"b"} is not served by {"a", "b"}.
// The minus sign and the "$hashed:" mark of a key field are ignored, but "$text:a" does not match
// a. An empty suggestion counts as not served.
TEST(IndexSuggestionTest, AnIndexServesASuggestionThatIsAPrefixOfItsKey) {
  const struct {
    Fields suggestion, key;
    bool serves;
  } cases[] = {
      {{"a", "b"}, {"a", "-b"}, true},
      {{"a"}, {"$hashed:a"}, true},
      {{"a"}, {"a", "b", "c"}, true},
      {{"a", "b"}, {"a"}, false},
      {{"b"}, {"a", "b"}, false},
      {{}, {"a"}, false},
      {{"a"}, {"$text:a"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpIndexes(c.suggestion, c.key), c.serves) << ::testing::PrintToString(c.suggestion) << " "
                                                         << ::testing::PrintToString(c.key);
  }
}

TEST(IndexSuggestionTest, IndexDescriptionsAsTheServiceReadsThem) {
  // The key document of a text index has only _fts and _ftsx; the field names come from weights,
  // each marked "$text:". The weight 1.5 is not an integer and is left out of Weights, yet its
  // field title stays in Key.
  auto text = DescribeIndex(Doc(R"({"key": {"_fts": "text", "_ftsx": 1}, "name": "t",
      "weights": {"notes": {"$numberInt": "3"}, "title": {"$numberDouble": "1.5"}}, "default_language": "english",
      "language_override": "language", "textIndexVersion": {"$numberInt": "3"}})")
                               .view());
  EXPECT_EQ(text.Key, (Fields{"$text:notes", "$text:title"}));
  ASSERT_TRUE(text.Weights);
  EXPECT_EQ(*text.Weights, (std::map<std::string, int64_t>{{"notes", 3}}));
  EXPECT_EQ(text.DefaultLanguage, "english");

  // Other key fields keep their order, with the special kind in front as in "$2d:loc" and a minus
  // for a descending field. Bounds written as doubles still fill the integer Min and Max, both
  // being whole numbers here.
  auto geo = DescribeIndex(Doc(R"({"key": {"loc": "2d", "t": -1}, "name": "g", "min": -180.0, "max": 180.0,
      "bits": 26, "unique": true})")
                              .view());
  EXPECT_EQ(geo.Key, (Fields{"$2d:loc", "-t"}));
  EXPECT_EQ(geo.Min, -180);
  EXPECT_EQ(geo.Max, 180);
  EXPECT_EQ(geo.Bits, 26);
  EXPECT_TRUE(geo.Unique);
  EXPECT_FALSE(geo.Weights);
  auto half = DescribeIndex(Doc(R"({"key": {"loc": "2d"}, "min": -0.5, "max": 180.0})").view());
  EXPECT_EQ(half.Min, 0);
  EXPECT_EQ(half.Minf, -0.5);

  // expireAfterSeconds in nanoseconds, held at the ends of the range.
  const struct {
    const char* doc;
    // 3600 seconds give 3,600,000,000,000 ns. The largest and smallest 64-bit values would
    // overflow when multiplied by 1,000,000,000 and end at the limit of their own sign, but the
    // double 1e300 gives 0 and not the upper limit.
    int64_t want;
  } ttl[] = {
      {R"({"expireAfterSeconds": {"$numberInt": "3600"}})", int64_t{3600} * 1000000000},
      {R"({"expireAfterSeconds": {"$numberLong": "9223372036854775807"}})", std::numeric_limits<int64_t>::max()},
      {R"({"expireAfterSeconds": {"$numberLong": "-9223372036854775808"}})", std::numeric_limits<int64_t>::min()},
      {R"({"expireAfterSeconds": {"$numberDouble": "1e300"}})", 0},
  };
  for (const auto& c : ttl) EXPECT_EQ(DescribeIndex(Doc(c.doc).view()).ExpireAfter, c.want) << c.doc;
}

TEST(ExplainJsonTest, KeysInByteOrderAndHtmlSafeText) {
  // The winning plan's keys arrive as stage, z, a and leave sorted. The plan moves to "Explain"
  // and the rest of the planner document to "Internal", where the version keeps its value 1
  // although ExplainType ends in 0.
  Document planner = Doc(R"({"plannerVersion": {"$numberLong": "1"}, "namespace": "s.<o>",
      "winningPlan": {"stage": "COLLSCAN", "z": 1, "a": [2.5, "x&y"]}})");
  IndexCheck none;
  auto text = ExplainJson(planner.view(), "o", none, true);
  ASSERT_TRUE(text.ok());
  // A planner version that is not a 32-bit integer reads as 0.
  EXPECT_EQ(*text,
            R"({"Explain":{"a":[2.5,"x\u0026y"],"stage":"COLLSCAN","z":1},"ExplainType":"mongo/json/0",)"
            R"("ExplainWarnings":[],"Internal":{"namespace":"s.\u003co\u003e","plannerVersion":1}})");
}

// ---- whole explains against the stand-in

class ExplainQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartScenario("query-samples.json");
    ASSERT_TRUE(server_);
    session_ = testing::Dial(*server_);
    ASSERT_TRUE(session_);
    copy_ = session_->Copy();
  }

  // Every explain of this fixture carries the id 0x1234, the key the tests look up in blacklist_.
  // The request names no collection and does not set is_find, so the collection has to come from
  // the raw document.
  kit::Result<ExplainResult> Explain(const std::string& db, const std::string& raw, bool no_json = false) {
    ExplainRequest r;
    r.query = 0x1234;
    r.text = "db.c.find()";
    r.raw_bson = raw;
    r.database = db;
    r.no_json = no_json;
    return explainQuery(copy_, r, blacklist_);
  }

  // Members are destroyed in reverse order, so the session copy and the session go before the
  // server they are connected to.
  std::unique_ptr<testing::mongo_server::Server> server_;
  mongoclient::SessionPtr session_;
  mongoclient::SessionCopy copy_;
  ExplainBlacklist blacklist_{7500};
};

TEST_F(ExplainQueryTest, ABadPlanWithTheIndexThatWouldServeIt) {
  auto r = Explain("shop", Bson(R"({"find": "orders", "filter": {"customer": "A&B <Ltd>", "total": {"$gt": 100}},
                                    "sort": {"placed": -1}, "limit": 10})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->bad_plan);
  EXPECT_EQ(r->json, ReadFile(kFixture));

  // The find's conditions alone, in queryPlanner verbosity.
  auto sent = server_->Journal("explain");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].db, "shop");
  auto body = json::parse(sent[0].body);
  // sort and limit are gone from what was sent, and the 100 is expected as $numberInt because the
  // journal shows the number's BSON type.
  EXPECT_EQ(body.at("explain"), json::parse(R"({"find": "orders", "filter": {"customer": "A&B <Ltd>",
      "total": {"$gt": {"$numberInt": "100"}}}})"));
  EXPECT_EQ(body.at("verbosity"), "queryPlanner");
  // Both batches of the index listing were read.
  EXPECT_EQ(server_->Journal("listIndexes").size(), 1u);
  EXPECT_EQ(server_->Journal("getMore").size(), 1u);
}

TEST_F(ExplainQueryTest, AGoodPlanWhoseIndexExistsGivesNoHint) {
  auto r = Explain("catalog", Bson(R"({"find": "items", "filter": {"sku": "X-1"}})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->bad_plan);
  auto plan = json::parse(r->json);
  EXPECT_FALSE(plan.contains("ExplainHints")) << r->json;
  EXPECT_EQ(plan.at("ExplainType"), "mongo/json/1");
  // The suggestion is still reported when an index serves it; only the hint is left out.
  EXPECT_EQ(plan.at("Internal").at("suggestedIndex"), json::parse(R"(["sku"])"));
  EXPECT_EQ(plan.at("Internal").at("suggestedIndexExists"), true);
  EXPECT_EQ(plan.at("Explain").at("inputStage").at("indexName"), "sku_1");
}

TEST_F(ExplainQueryTest, WithoutJsonOnlyThePlansVerdictIsComputed) {
  auto r = Explain("shop", Bson(R"({"find": "orders", "filter": {"customer": "x"}})"), /*no_json=*/true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->bad_plan);
  EXPECT_EQ(r->json, "");
  // The index listing is needed only for the JSON text, so without that text no listIndexes is
  // sent.
  EXPECT_TRUE(server_->Journal("listIndexes").empty());
}

TEST_F(ExplainQueryTest, RefusalsAndUnusableReplies) {
  testing::LogCapture log;
  // Each database name leads to a different outcome. legacy, locked and odd get their answers from
  // the server; admin is refused before a command is sent, which the count of three explains at
  // the end confirms.
  const struct {
    const char* db;
    std::string want;
  } cases[] = {
      {"legacy", std::string(kErrExplainUnsupported)},
      {"locked", std::string(kErrUnauthorized)},
      {"odd", "invalid response from explain(): no 'ok'"},
      {"admin", std::string(kErrBlacklisted)},
  };
  for (const auto& c : cases) {
    auto r = Explain(c.db, Bson(R"({"find": "c", "filter": {"a": 1}})"));
    ASSERT_FALSE(r.ok()) << c.db;
    EXPECT_EQ(r.error().message(), c.want) << c.db;
  }
  // Checked before the last explain below, whose refusal has a log line of its own. The
  // unauthorised and the malformed reply log nothing here, nor does the refused system database.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] explain(queryPlanner) unsupported; explains disabled"});
  // None of these touch the blacklist; a query that is not a find does.
  EXPECT_EQ(blacklist_.Lookup(0x1234), core::stats::sketch::lastseen::kNotSeen);
  // A find without conditions is refused and its id remembered, so the same lookup now finds it;
  // no explain is sent for it either.
  auto r = Explain("shop", Bson(R"({"find": "orders", "limit": 1})"));
  EXPECT_EQ(r.error().message(), kErrBlacklisted);
  EXPECT_EQ(blacklist_.Lookup(0x1234), core::stats::sketch::lastseen::kSeen);
  EXPECT_EQ(server_->Journal("explain").size(), 3u);
}

TEST(NoIndexMetricsTest, OneGaugeForTheQueryAndOneCountForAll) {
  core::telemetry::Sample s;
  PutNoIndexMetrics(s, 0xab);
  s.Finish();
  auto q = s.Find("host.queries.q.00000000000000ab.no_index.tput");
  EXPECT_EQ(q.Value, 1);
  EXPECT_EQ(q.Type, core::telemetry::kGauge);
  auto t = s.Find("host.totals.queries.no_index.tput");
  EXPECT_EQ(t.Value, 1);
  EXPECT_EQ(t.Type, core::telemetry::kCount);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
