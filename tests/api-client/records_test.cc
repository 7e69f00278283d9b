#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
            R"({"start":1,"uuid":"u","host":2,"type":"t","group":"g","metric":"","duration":0.0,"level":"",)"
            R"("score":0.0,"digest":"18446744073709551615","message":"","meta":"","action":"a","alert":3,)"
            R"("internal":true,"resolved":true})");
  auto back = EventFromJson(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->digest, e.digest);
  EXPECT_EQ(back->alert, 3u);
  EXPECT_TRUE(back->resolved);
  EXPECT_EQ(json::parse(*EventToJson(Event{})).count("category"), 0u);
}

TEST(RecordsTest, MalformedEventsAreErrors) {
  for (const char* bad : {"", "[1]", R"({"host":"x"})", R"({"digest":12})", R"({"digest":"1x"})", R"({"start":-1})", "{"}) {
    EXPECT_FALSE(EventFromJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace bm::api_client
