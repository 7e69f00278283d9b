/*
 * Checks the JSON text that the record encoders produce and, for events, that the decoder reads it
 * back. Encoding can fail, as it does for NaN, so results are tested before use in most places.
 * They are then compared as parsed JSON or, where key order, escaping or number format matters, as
 * raw text. The tests share no state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <string>

#include "api-client/json_codec.h"
#include "api-client/records.h"

namespace bm::api_client {
namespace {

using nlohmann::json;

TEST(RecordsTest, QuerySampleOmitsAndNullsAsTheServiceExpects) {
  QuerySample bare{.query = 12, .host = 3};
  // Whatever is in the internal map must stay out of the output; the search for "raw" below checks
  // that.
  bare.internal["raw"] = "bytes";
  auto text = QuerySampleToJson(bare);
  ASSERT_TRUE(text);
  json j = json::parse(*text);
  // An unset text and an empty rule list are both written as null instead of being left out, while
  // unset fields such as plan or sampleerror leave no key at all.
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

// Text from the server that is not valid UTF-8 reaches the service as the
// documents the agent writes itself have it: one U+FFFD for each byte that
// begins no valid sequence, in values and keys, in every record.
TEST(RecordsTest, BadUtf8BecomesOneReplacementCharacterPerByte) {
  const std::string r = "\xEF\xBF\xBD";
  // In the first row E2 opens a three-byte sequence and 82 continues it, but x cannot be the third
  // byte, so E2 and 82 each turn into one U+FFFD and x is kept. The row ending in a zero byte
  // passes its length of 10, because a plain literal would end at that byte.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"a sequence cut short before ASCII", "\xE2\x82x", r + r + "x"},
      {"a sequence cut short by the end", "a\xE2\x82", "a" + r + r},
      {"four bytes cut short", "\xF0\x9F\x98!", r + r + r + "!"},
      {"a broken pair", "\xC3(", r + "("},
      {"an overlong slash", "\xC0\xAF", r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"the stand-in's bad replica-set name", std::string("\xFF\xFE\xC3\x28\xC0\xAF\x80\xE2\x82\x00", 10),
       r + r + r + "(" + r + r + r + r + r + std::string(1, '\0')},
      {"valid text", "caf\xC3\xA9 \xE2\x98\xBA", "caf\xC3\xA9 \xE2\x98\xBA"},
  };
  for (const Case& c : cases) {
    QuerySample s{.database = c.in, .application_name = c.in};
    auto sample = QuerySampleToJson(s);
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(json::parse(*sample)["db"], c.want) << c.name;
    EXPECT_EQ(json::parse(*sample)["applicationName"], c.want) << c.name;
    auto event = EventToJson(Event{.message = c.in});
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(json::parse(*event)["message"], c.want) << c.name;
    auto map = codec::Dump(codec::ToJson(std::map<std::string, std::string>{{c.in, c.in}}));
    ASSERT_TRUE(map) << c.name;
    EXPECT_EQ(json::parse(*map), (json{{c.want, c.want}})) << c.name;
  }
}

TEST(RecordsTest, EventKeysInOrderAndRoundTrip) {
  Event e{.start = 1, .uuid = "u", .host = 2, .type = "t", .group = "g", .digest = 18446744073709551615ull,
          .action = "a", .alert = 3, .internal = true, .resolved = true};
  auto text = EventToJson(e);
  ASSERT_TRUE(text);
  // Compared as raw text because the key order is checked too. The digest is a quoted string, so
  // the largest 64-bit value survives readers that hold numbers as doubles.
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
  // Angle brackets and the ampersand are written as escapes although JSON does not require it;
  // decoding gives the original characters back.
  EXPECT_NE(text->find(R"("uuid":"\u003ca\u0026b\u003e")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("category":"x\"\u003c")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("duration":3,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("score":7.25,)"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"message\":\"ok \xef\xbf\xbd\""), std::string::npos) << *text;  // bad UTF-8 replaced
  auto back = EventFromJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uuid, "<a&b>");
  EXPECT_EQ(back->category, "x\"<");

  // These values, down to the smallest subnormal 5e-324, must come back exactly equal, so the
  // short form may not drop a needed digit.
  for (double v : {0.1, 1e21, 1e-7, 123456789.125, -2.5e300, 5e-324}) {
    auto t = EventToJson(Event{.score = v});
    ASSERT_TRUE(t);
    EXPECT_EQ(EventFromJson(*t)->score, v) << *t;
  }
}

// JSON has no infinity, so either sign is clamped to the largest finite double. NaN has no nearest
// number and fails the encoding.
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
  // Besides broken or missing text, these cover an array in place of an object, a digest that is a
  // bare number or has trailing characters, and a negative start.
  for (const char* bad : {"", "[1]", R"({"host":"x"})", R"({"digest":12})", R"({"digest":"1x"})", R"({"start":-1})", "{"}) {
    EXPECT_FALSE(EventFromJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace bm::api_client
