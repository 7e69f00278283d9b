/*
 * Exercises scenario parsing and BSON edits directly, with no server or socket. JSON text goes in
 * through ApplyEdits, ParseScenario or LoadScenario, and the outcome is read back through
 * FindCommand and the script of the rule it returns. Next() moves a script forward, so the number
 * and order of calls inside a test matter. The failure cases compare message text, which makes the
 * wording of the parser's errors part of the tested behaviour.
 */
#include "support/mongo_server/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ms = bm::testing::mongo_server;

namespace {

// The base directory given to ParseScenario. The build has to define BM_SOURCE_DIR.
const std::string kDir = std::string(BM_SOURCE_DIR) + "/tests/support/mongo_server";

// Uses EXPECT_TRUE because gtest's ASSERT macros return void and so do not compile in a function
// with a result. The text is printed to make a mistyped literal easy to find.
ms::BsonPtr Json(const char* json) {
  auto b = ms::BsonFromJson(json);
  EXPECT_TRUE(b.ok()) << json;
  return std::move(b).value();
}

TEST(ScenarioTest, EditsSetNestedFieldsAndArrayElementsAndRemoveFields) {
  auto doc = Json(R"({"a": 1, "b": {"c": 2, "d": [10, {"e": 3}, 30]}, "f": "x"})");
  // Digits in a dotted path index an array. "b.d" starts with three elements, so "b.d.3" names the
  // slot just past the end and appends. "g.h" has to create its missing parent, and "a" changes
  // from an integer to a double.
  auto set = Json(R"({"b.c": {"$numberLong": "5"}, "b.d.1.e": 4, "b.d.3": 40, "g.h": true, "a": 1.5})");
  // The expected array shows that indexes refer to the array before the removal: [10, {e:3}, 30]
  // becomes [10, {e:4}, 30, 40], and then element 0 goes. Were the removal first, "b.d.1.e" would
  // point into the number 30.
  auto out = ms::ApplyEdits(doc.get(), set.get(), {"f", "b.d.0"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Canonical JSON spells out number types, so a 64-bit 5 that came back as a 32-bit 5 would fail
  // here.
  EXPECT_EQ(ms::CanonicalJson(out->get()),
            ms::CanonicalJson(Json(R"({"a": 1.5, "b": {"c": {"$numberLong": "5"}, "d": [{"e": 4}, 30, 40]},
                                        "g": {"h": true}})")
                                  .get()));
}

TEST(ScenarioTest, EditsRefuseMissingOrImpossiblePaths) {
  auto doc = Json(R"({"a": 1, "l": [1, 2]})");
  struct Case {
    const char* set;
    std::vector<std::string> unset;
    const char* error;
  };
  // "l" holds two elements, so index 5 would leave a gap, unlike the append tested above. The last
  // case sets and unsets the same path, which is refused instead of being settled by the order of
  // the edits.
  const Case cases[] = {
      {"{}", {"nope"}, "no field \"nope\" to unset"},
      {R"({"a.b": 1})", {}, "field \"a\" is not a document"},
      {R"({"l.5": 1})", {}, "array index 5 out of range"},
      {R"({"a..b": 1})", {}, "bad path \"a..b\""},
      {R"({"a": 1})", {"a"}, "path \"a\" edited twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    auto out = ms::ApplyEdits(doc.get(), Json(c.set).get(), c.unset);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(ScenarioTest, SequenceStepsServeTheirCountAndTheLastOneRepeats) {
  auto sc = ms::ParseScenario(R"({
    "profile": {"role": "standalone", "maxWireVersion": 7},
    "commands": [{"name": "x", "sequence": [
      {"reply": {"n": 1}, "times": 2},
      {"error": {"code": 10107, "errmsg": "not primary"}},
      {"reply": {"n": 3}}
    ]}]
  })",
                              kDir);
  ASSERT_TRUE(sc.ok()) << sc.error().message();
  auto cmd = Json(R"({"x": 1})");
  const ms::CommandRule* rule = (*sc)->FindCommand("x", "admin", cmd.get());
  ASSERT_NE(rule, nullptr);
  std::vector<std::string> served;
  // The steps cover 2 + 1 + 1 = 4 calls. Calls 0 and 1 get n = 1, call 2 the error and call 3 n =
  // 3; the fifth call runs past the end and must get the last step again.
  for (int i = 0; i < 5; i++) {
    const ms::Step& s = rule->script->Next();
    served.push_back(s.kind == ms::Step::Kind::kError ? std::to_string(s.code) : ms::RelaxedJson(s.doc.get()));
  }
  EXPECT_EQ(served, (std::vector<std::string>{R"({ "n" : 1 })", R"({ "n" : 1 })", "10107", R"({ "n" : 3 })",
                                              R"({ "n" : 3 })"}));
  // No code name is passed here, so the expected "codeName" has to be found from the number. "ok"
  // is a double, which relaxed JSON prints as 0.0.
  EXPECT_EQ(ms::RelaxedJson(ms::ErrorReply(10107, "not primary").get()),
            R"({ "ok" : 0.0, "errmsg" : "not primary", "code" : 10107, "codeName" : "NotWritablePrimary" })");
}

TEST(ScenarioTest, RulesMatchByNameDatabaseAndFields) {
  // Both rules fit collStats of "users" on "test", and the earlier, narrower one must answer. The
  // "orders" lookup fails that rule by its match field alone and the "other" lookup by its
  // database alone, so each condition is tested separately.
  auto sc = ms::ParseScenario(R"({
    "profile": {"role": "standalone", "maxWireVersion": 7},
    "commands": [
      {"name": "collStats", "db": "test", "match": {"collStats": "users"}, "reply": {"which": "users"}},
      {"name": "collStats", "db": "*", "reply": {"which": "any"}}
    ]
  })",
                              kDir);
  ASSERT_TRUE(sc.ok()) << sc.error().message();
  // Gives "none" when no rule fits, so a failed lookup shows up as a mismatch instead of a null
  // dereference. Each call advances the script, which is harmless with one step because the last
  // step repeats.
  auto which = [&](const char* db, const char* cmd) -> std::string {
    auto c = Json(cmd);
    const ms::CommandRule* r = (*sc)->FindCommand("collStats", db, c.get());
    return r ? *ms::GetString(r->script->Next().doc.get(), "which") : "none";
  };
  EXPECT_EQ(which("test", R"({"collStats": "users"})"), "users");
  EXPECT_EQ(which("test", R"({"collStats": "orders"})"), "any");
  EXPECT_EQ(which("other", R"({"collStats": "users"})"), "any");
  EXPECT_EQ((*sc)->FindCommand("serverStatus", "admin", Json("{}").get()), nullptr);
}

// A string JSON cannot carry (invalid UTF-8, a NUL), written as its bytes:
// in the profile, in a reply, in an edit and inside arrays.
TEST(ScenarioTest, StringBytesBecomeStringsOfExactlyThoseBytes) {
  // The set name decodes to the five bytes ff fe 28 c0 00, where 28 is "(". "E282" checks
  // upper-case digits and is the start of a three-byte UTF-8 sequence without its end. "c" comes
  // from the edit, so the conversion must reach "set" as well as "reply".
  auto sc = ms::ParseScenario(R"({
    "profile": {"role": "primary", "maxWireVersion": 8, "setName": {"$stringBytes": "fffe28c000"}, "me": "h:1"},
    "commands": [{"name": "x", "reply": {"a": {"$stringBytes": ""}, "l": [{"b": {"$stringBytes": "E282"}}]},
                  "set": {"c": {"$stringBytes": "00ff"}}}]
  })",
                              kDir);
  ASSERT_TRUE(sc.ok()) << sc.error().message();
  // The length is given because the value ends in a NUL, where the constructor taking just a
  // pointer would stop.
  EXPECT_EQ((*sc)->profile.set_name, std::string("\xff\xfe(\xc0\0", 5));
  const ms::CommandRule* rule = (*sc)->FindCommand("x", "admin", Json("{}").get());
  ASSERT_NE(rule, nullptr);
  const bson_t* reply = rule->script->Next().doc.get();
  auto string_at = [&](const char* dotted) -> std::string {
    bson_iter_t it, found;
    if (!bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, dotted, &found) ||
        !BSON_ITER_HOLDS_UTF8(&found)) {
      return "<none>";
    }
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&found, &len);
    return std::string(s, len);
  };
  EXPECT_EQ(string_at("a"), "");
  EXPECT_EQ(string_at("l.0.b"), "\xe2\x82");
  EXPECT_EQ(string_at("c"), std::string("\0\xff", 2));

  struct Case {
    const char* bytes;
    const char* error;
  } bad[] = {
      {R"({"$stringBytes": "abc"})", "scenario.x: \"$stringBytes\" must have an even number of hex digits"},
      {R"({"$stringBytes": "zz"})", "scenario.x: \"$stringBytes\" holds a non-hex digit"},
      {R"({"$stringBytes": 1})", "scenario.x: \"$stringBytes\" must be a hex string"},
  };
  for (const Case& c : bad) {
    // "x" is not a scenario key, yet the expected error is about the bytes. The conversion
    // therefore has to run before unknown keys are checked.
    auto out = ms::ParseScenario(std::string(R"({"profile": {"role": "standalone", "maxWireVersion": 8}, "x": )") +
                                     c.bytes + "}",
                                 kDir);
    ASSERT_FALSE(out.ok()) << c.bytes;
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(ScenarioTest, ErrorsNameThePlaceOfTheFault) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Places in messages count from zero, so "commands[1]" is the second command. Apart from the
  // case under test each scenario is kept valid, because parsing reports one fault and another
  // could hide it.
  const Case cases[] = {
      {R"({"commands": []})", "scenario: missing \"profile\""},
      {R"({"profile": {"role": "arbiter", "maxWireVersion": 8}})", "scenario.profile: unknown role \"arbiter\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 5}})",
       "scenario.profile: maxWireVersion must be 6 to 21"},
      {R"({"profile": {"role": "primary", "maxWireVersion": 8}})", "scenario.profile: missing \"setName\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8}, "comands": []})",
       "scenario: unknown key \"comands\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "a", "reply": {}}, {"name": "b"}]})",
       "scenario.commands[1]: needs exactly one of \"reply\", \"replyFile\", \"error\", \"listing\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "listCollections", "listing": {"count": 10, "batchSize": 0}}]})",
       "scenario.commands[0].listing: \"batchSize\" must be 1 to 100000"},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "listCollections", "listing": {"count": 10, "size": 1}}]})",
       "scenario.commands[0].listing: unknown key \"size\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "listCollections", "listing": {"count": 10}, "unset": ["x"]}]})",
       "scenario.commands[0]: a \"listing\" takes no edits"},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "a", "sequence": [{"reply": {}, "times": 0}]}]})",
       "scenario.commands[0].sequence[0]: \"times\" must be at least 1"},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "a", "replyFile": "replies/none.json"}]})",
       "scenario.commands[0]: cannot read"},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8},
           "commands": [{"name": "a", "reply": {"x": 1}, "unset": ["y"]}]})",
       "scenario.commands[0]: no field \"y\" to unset"},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8}, "collections": [{"ns": "nodot", "docs": []}]})",
       "scenario.collections[0]: \"ns\" must be \"<db>.<collection>\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8}, "fault": {"mode": "crash"}})",
       "scenario.fault: unknown fault mode \"crash\""},
      {R"({"profile": {"role": "standalone", "maxWireVersion": 8}, "users": [{"user": "u", "pwd": "p",
           "mechanisms": ["PLAIN"]}]})",
       "scenario.users[0]: unknown mechanism \"PLAIN\""},
      {"{", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto sc = ms::ParseScenario(c.json, kDir);
    ASSERT_FALSE(sc.ok());
    // A substring search, since some cases give just the stable part of the message, such as
    // "cannot read" or "invalid JSON".
    EXPECT_NE(sc.error().message().find(c.error), std::string::npos) << sc.error().message();
  }
}

// Every committed scenario loads, with every reply file it names.
TEST(ScenarioTest, CommittedScenariosLoad) {
  int n = 0;
  // Each directory entry is loaded as a scenario, so a file of another kind placed there fails the
  // test. A description is demanded here although ParseScenario accepts scenarios without one, as
  // the tests above show.
  for (const auto& entry : std::filesystem::directory_iterator(ms::ScenarioDir())) {
    SCOPED_TRACE(entry.path().string());
    auto sc = ms::LoadScenario(entry.path());
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    EXPECT_FALSE((*sc)->description.empty());
    n++;
  }
  // Without a lower bound an empty directory would pass, since the loop would check nothing.
  EXPECT_GE(n, 5);
}

}  // namespace
