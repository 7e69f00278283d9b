#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "api-client/records.h"

namespace bm::api_client {
namespace {

using nlohmann::json;

TEST(RecordsTest, QuerySampleOmitsAndNullsAsTheServiceExpects) {
  QuerySample bare{.query = 12, .host = 3};
  bare.internal["raw"] = "bytes";
  auto text = QuerySampleToJson(bare);
  ASSERT_TRUE(text);
  json j = json::parse(*text);
  EXPECT_EQ(j, json::parse(R"({"query":"12","db":"","user":"","origin":"","applicationName":"","host":3,"ts":0,
                                "latency":0,"text":null,"truncated":false,"FailedRules":null})"));
  EXPECT_EQ(text->find("raw"), std::string::npos);

  QuerySample full{.query = 1,
                   .text = std::string("ab"),
                   .sample_error = "e",
                   .sample_warnings = 2,
                   .plan = std::string(),
                   .failed_rules = {{.id = "r1"}, {.id = "r2", .message = "m"}},
                   .explain_error = ExplainError{.code = -5, .code_str = "Bad", .message = "msg"},
                   .connection_id = "c",
                   .text_empty_reason = "policy"};
  j = json::parse(*QuerySampleToJson(full));
  EXPECT_EQ(j["text"], "YWI=");
  EXPECT_EQ(j["sampleerror"], "e");
  EXPECT_EQ(j["samplewarnings"], 2);
  EXPECT_EQ(j["plan"], "");  // an empty plan text is still written
  EXPECT_EQ(j["FailedRules"], json::parse(R"([{"id":"r1"},{"id":"r2","message":"m"}])"));
  EXPECT_EQ(j["explainError"], json::parse(R"({"code":-5,"codeStr":"Bad","message":"msg"})"));
  EXPECT_EQ(j["connectionId"], "c");
  EXPECT_EQ(j["textEmptyReason"], "policy");
}

TEST(RecordsTest, EventKeysInOrderAndRoundTrip) {
  Event e{.start = 1, .uuid = "u", .host = 2, .type = "t", .group = "g", .digest = 18446744073709551615ull,
          .action = "a", .alert = 3, .internal = true, .resolved = true};
  auto text = EventToJson(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"start":1,"uuid":"u","host":2,"type":"t","group":"g","metric":"","duration":0,"level":"",)"
            R"("score":0,"digest":"18446744073709551615","message":"","meta":"","action":"a","alert":3,)"
            R"("internal":true,"resolved":true})");
  auto back = EventFromJson(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->digest, e.digest);
  EXPECT_EQ(back->alert, 3u);
  EXPECT_TRUE(back->resolved);
  EXPECT_EQ(json::parse(*EventToJson(Event{})).count("category"), 0u);
}

TEST(RecordsTest, EventTextsEscapeMarkupAndNumbersAreShortest) {
  Event e{.uuid = "<a&b>", .category = "x\"<", .duration = 3, .score = 7.25, .message = "ok \xff"};
  auto text = EventToJson(e);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("uuid":"\u003ca\u0026b\u003e")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("category":"x\"\u003c")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("duration":3,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("score":7.25,)"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"message\":\"ok \xef\xbf\xbd\""), std::string::npos) << *text;  // bad UTF-8 replaced
  auto back = EventFromJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uuid, "<a&b>");
  EXPECT_EQ(back->category, "x\"<");

  for (double v : {0.1, 1e21, 1e-7, 123456789.125, -2.5e300, 5e-324}) {
    auto t = EventToJson(Event{.score = v});
    ASSERT_TRUE(t);
    EXPECT_EQ(EventFromJson(*t)->score, v) << *t;
  }
}

TEST(RecordsTest, InfiniteScoreIsWrittenAsTheLargestFiniteNumber) {
  auto text = EventToJson(Event{.duration = -std::numeric_limits<double>::infinity(),
                                .score = std::numeric_limits<double>::infinity()});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("score":1.7976931348623157e+308,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("duration":-1.7976931348623157e+308,)"), std::string::npos) << *text;
  EXPECT_EQ(EventFromJson(*text)->score, std::numeric_limits<double>::max());
  EXPECT_FALSE(EventToJson(Event{.score = std::numeric_limits<double>::quiet_NaN()}));
}

TEST(RecordsTest, MalformedEventsAreErrors) {
  for (const char* bad : {"", "[1]", R"({"host":"x"})", R"({"digest":12})", R"({"digest":"1x"})", R"({"start":-1})", "{"}) {
    EXPECT_FALSE(EventFromJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace bm::api_client
