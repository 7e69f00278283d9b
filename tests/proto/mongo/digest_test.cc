/*
 * Feeds command documents to ParseBSON and compares the digest text, the extracted fields and the
 * log lines with tables of expected results. Most tests build a document from JSON and pass it
 * through the Digest helper, which sets the sort and strip levels for one call; the nesting test
 * builds raw BSON instead. The levels, and the record of failures already logged, are shared by
 * the whole process, so tests put the levels back to 2 and 2 and some depend on what ran before
 * them. The last tests check the command table and the reset of the levels.
 */
#include "proto/mongo/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ident/ident.h"
#include "kit/fmt.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "support/log_capture.h"

namespace bm::proto::mongo {
namespace {

mongoclient::Document FromJson(std::string_view json) {
  auto d = mongoclient::Document::FromJson(json);
  EXPECT_TRUE(d.ok()) << json << ": " << d.error().message();
  // A parse failure is recorded but does not stop the test; the caller goes on with an empty
  // document.
  return d.ok() ? *d : mongoclient::Document();
}

struct Digested {
  std::string text;
  ParseResult res;
};

// The levels are process-wide state rather than arguments of ParseBSON, so they are set just
// before the call and put back to 2 and 2 after it. ParseBSON appends to the text it is given: a
// prefix of "orders." stays in front of the digest on success and is cleared on a failure.
Digested Digest(const mongoclient::Document& doc, int sort, int strip, bool find = false,
                std::string prefix = "") {
  digestlevel::SetLevels(sort, strip);
  Digested d{std::move(prefix), {}};
  d.res = ParseBSON(OrderedDoc(doc.view()), d.text, find);
  digestlevel::SetLevels(2, 2);
  return d;
}

// Joins the tags in their order with single spaces, so {app, billing} and {user, ann} read
// "app=billing user=ann" and no tags give an empty string.
std::string Tags(const std::vector<Tag>& tags) {
  std::string out;
  for (const Tag& t : tags) out += (out.empty() ? "" : " ") + t.Name + "=" + t.Value;
  return out;
}

TEST(DigestStringTest, NormalisesNames) {
  // Orders_2019 becomes orders_?: capitals are lowered and the four digits give one mark, not
  // four. A name can still carry several marks when characters such as "." or "-" divide it, as
  // x_ab-cd gives x_?-?.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Orders_2019", "orders_?"},
      {"$add", "$?"},
      {"$addToSet", "$addtoset"},  // the run a, d, d is followed by a letter
      {"$db", "$?"},
      {"a.0.b", "a.?.?"},
      {"user.age", "user.age"},
      {"price1", "price?"},
      {"_id", "_id"},
      {"_5", "_?"},  // a leading underscore is plain
      {"123", "?"},
      {" x", "?"},
      {"x_ab-cd", "x_?-?"},
      {"$clusterTime", "$clustertime"},
      {"", ""},
      {"a1b", "a?"},
      {"key.0", "key.?"},
      {"x.1y", "x.?"},     // the 1 is followed by a letter, so it ends the name
      {"x_12 y", "x_?"},   // no second "?"
      {"a__b", "a__?"},
      {"x.-3f", "x.-?"},
      {"db.Coll\xc3\xa9", "db.coll?"},  // any non-ASCII byte ends the name
      {"UPPER", "upper"},
      {"x:ffG", "x:ffg"},
      {"_", "_"},
      {"$", "$"},
      {"$.a.", "$.?."},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestString(c.in), c.out) << c.in;
}

// The worked examples: each document, digested under its levels, with every
// result.
TEST(ParseBSONTest, WorkedExamples) {
  // At sort 2 the arguments come out as $db, filter, limit, and the filter's age goes before name;
  // at sort 0 both keep the order written here. In either case lsid is dropped and $db reads "$?".
  const char* kFind =
      R"({"find": "users", "filter": {"name": "x", "age": {"$gt": 30}}, "limit": 10, "lsid": {"id": 1}, "$db": "shop"})";
  const char* kInsert =
      R"({"insert": "Orders_2019", "ordered": true, "documents": [{"_id": 1, "item": "a"}, {"_id": 2, "item": "b"}]})";
  // Shows what the strip level hides. At 2 the whole updates argument is "?"; at 1 the keys of its
  // entry show but q and u read "?"; at 0 their contents show too, down to u:{$set:{age:?}}.
  const char* kUpdate =
      R"({"update": "users", "updates": [{"q": {"name": "x"}, "u": {"$set": {"age": 3}}, "multi": false}], "ordered": true})";
  const struct {
    const char* doc;
    int sort, strip;
    const char* text;
    // Keeps the client's spelling, as in Orders_2019, while the text carries the normalised
    // orders_?.
    const char* collection;
    const char* method;
    const char* args;
    const char* tags;
    // The inner command's name when the document is wrapped, as {"$query": {"count": ...}} gives
    // "count"; empty otherwise.
    const char* wrapped;
    // Marks a bare filter, which has no command name of its own. The prefix then supplies the
    // collection part of the text: {"status": ..., "qty": ...} after "orders." reads
    // "orders.find(qty:{$lt:?}, status:?)", and the collection result stays empty.
    bool find = false;
    const char* prefix = "";
  } cases[] = {
      {kFind, 2, 2, "users.find($?:?, filter:{age:{$gt:?}, name:?}, limit:?)", "users", "find", "", "", ""},
      {kFind, 0, 2, "users.find(filter:{name:?, age:{$gt:?}}, limit:?, $?:?)", "users", "find", "", "", ""},
      {kInsert, 2, 2, "orders_?.insert(documents:?, ordered:?)", "Orders_2019", "insert", "", "", ""},
      {kInsert, 2, 1, "orders_?.insert(documents:{_id:?, item:?}, {_id:?, item:?}, ordered:?)", "Orders_2019",
       "insert", "", "", ""},
      {kInsert, 0, 1, "orders_?.insert(ordered:?, documents:{_id:?, item:?}, {_id:?, item:?})", "Orders_2019",
       "insert", "", "", ""},
      {kUpdate, 2, 2, "users.update(ordered:?, updates:?)", "users", "update", "", "", ""},
      {kUpdate, 2, 1, "users.update(ordered:?, updates:{multi:?, q:?, u:?})", "users", "update", "", "", ""},
      {kUpdate, 2, 0, "users.update(ordered:?, updates:{multi:?, q:{name:?}, u:{$set:{age:?}}})", "users", "update",
       "", "", ""},
      {R"({"findAndModify": "users", "query": {"name": "x"}, "update": {"$inc": {"n": 1}}, "new": true})", 1, 1,
       "users.findandmodify(query:{name:?}, update:{$inc:?}, new:?)", "users", "findandmodify", "", "", ""},
      {R"({"aggregate": "orders", "pipeline": [{"$match": {"status": "A"}}, {"$group": {"_id": "$cust", "total": {"$sum": "$amount"}}}], "cursor": {}, "$comment": {"app": "Billing", "user": "Ann", "n": 5}})",
       2, 2, "orders.aggregate(pipeline:{$match:{status:?}}, {$group:{_id:?, total:{$sum:?}}}, cursor:{}, $comment:?)",
       "orders", "aggregate", "", "app=billing user=ann", ""},
      {R"({"$query": {"count": "users", "query": {"a": 1}}, "$readPreference": {"mode": "secondary"}})", 2, 2,
       "users.count($readpreference:{mode:?})", "users", "count", "", "", "count"},
      {R"({"getMore": 123, "collection": "users", "batchSize": 100})", 2, 2, "users.getmore(batchsize:?)", "users",
       "getmore", "", "", ""},
      {R"({"authenticate": 1, "user": "bob ", "nonce": "n", "key": "k"})", 2, 2,
       "authenticate(user:?, nonce:?, key:?)", "", "authenticate", "bob", "", ""},
      {R"({"isMaster": 1})", 2, 2, "ismaster()", "", "ismaster", "", "", ""},
      {R"({"hello": 1, "client": {"driver": {"name": "x"}}})", 2, 2, "hello(client:{driver:{name:?}})", "", "hello",
       "", "", ""},
      {R"({"find": "t", "filter": {"a": [1, 2, 3], "b": [{"x": 1}, 5, {"y": 2}]}})", 2, 2,
       "t.find(filter:{a:?, b:{x:?}, ?})", "t", "find", "", "", ""},
      {R"({"status": "A", "qty": {"$lt": 30}})", 2, 2, "orders.find(qty:{$lt:?}, status:?)", "", "find", "", "", "",
       true, "orders."},
      {R"({"aggregate": 1, "pipeline": []})", 2, 2, "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kit::Sprintf("%s at %d/%d", c.doc, c.sort, c.strip));
    auto d = Digest(FromJson(c.doc), c.sort, c.strip, c.find, c.prefix);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.res.collection, c.collection);
    EXPECT_EQ(d.res.method, c.method);
    EXPECT_EQ(d.res.args, c.args);
    EXPECT_EQ(Tags(d.res.tags), c.tags);
    EXPECT_EQ(d.res.wrapped, c.wrapped);
  }
}

// Further shapes from the rules, text only.
TEST(ParseBSONTest, ArgumentRules) {
  const struct {
    const char* doc;
    int sort, strip;
    const char* text;
    bool find = false;
  } cases[] = {
      // $db sorts before letters and always reads $?.
      {R"({"find": "c", "skip": 1, "$db": "x", "Batch": 2})", 2, 2, "c.find($?:?, batch:?, skip:?)"},
      // Arrays: empty, of scalars, a document after a scalar is never shown.
      {R"({"find": "c", "filter": {"e": [], "s": ["a"], "m": [{"a": 1}, 2, {"b": 3}]}})", 0, 2,
       "c.find(filter:{e:?, s:?, m:{a:?}, ?})"},
      {R"({"find": "c", "projection": [], "hint": [1]})", 0, 2, "c.find(projection:?, hint:?)"},
      // Null and other kinds of value.
      {R"({"find": "c", "filter": {"a": null, "b": {"$date": "2020-01-01T00:00:00Z"}, "c": {"$oid": "5f0000000000000000000000"}}, "comment": null})",
       0, 2, "c.find(filter:{a:?, b:?, c:?}, comment:?)"},
      // A text comment: no tags; a binary one: "?".
      {R"({"find": "c", "$comment": "hi"})", 2, 2, "c.find($comment:?)"},
      // A wrapper keeps only the first inner element.
      {R"({"$query": {"find": "a", "filter": {"x": 1}}})", 2, 2, "a.find()"},
      {R"({"$query": {}})", 2, 2, "$query()"},
      {R"({"query": {"query": {"count": "n"}}, "x": 1})", 2, 2, "n.count(x:?)"},
      // One leading underscore is dropped from the command name.
      {R"({"_configsvrBalancerStatus": 1})", 2, 2, "configsvrbalancerstatus()"},
      {R"({" Find ": " users ", "b": 1, "a": 2})", 2, 2, "users.find(a:?, b:?)"},
      // getMore's collection is never shown among the arguments.
      {R"({"getMore": 1, "batchSize": 1, "collection": "c", "collection": "d"})", 0, 2,
       "c.getmore(batchsize:?, collection:?)"},
      // Sort 0 reorders only unknown commands' arguments and their documents.
      {R"({"count": "c", "query": {"b": 1, "a": 1}, "limit": 1})", 0, 2, "c.count(query:{b:?, a:?}, limit:?)"},
      {R"({"mystery": 1, "z": {"b": 1, "a": 1}, "y": 1})", 0, 2, "mystery(y:?, z:{a:?, b:?})"},
      // Sort 3 reorders every argument list and every shown document.
      {R"({"count": "c", "query": {"b": 1, "a": [{"d": 1, "c": 2}]}, "limit": 1})", 3, 2,
       "c.count(limit:?, query:{a:{c:?, d:?}, b:?})"},
      // Strip 3 hides every argument.
      {R"({"count": "c", "query": {"b": 1}, "$comment": {"a": "b"}})", 2, 3, "c.count(query:?, $comment:?)"},
      {R"({"a": {"b": 1}})", 2, 3, "p.find(a:?)", true},
      // A troublesome argument at strip 0 and sort 1 sorts its documents but
      // not the argument list.
      {R"({"insert": "c", "documents": [{"b": 1, "a": {"d": 1, "c": 1}}], "bypass": true})", 1, 0,
       "c.insert(documents:{a:{c:?, d:?}, b:?}, bypass:?)"},
      {R"({"delete": "c", "deletes": [{"q": {"x": 1}, "limit": 1}]})", 2, 1, "c.delete(deletes:{limit:?, q:?})"},
      // Find mode: an empty filter.
      {R"({})", 2, 2, "p.find()", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kit::Sprintf("%s at %d/%d", c.doc, c.sort, c.strip));
    // A prefix goes with find mode only; other rows name their collection in the command itself.
    EXPECT_EQ(Digest(FromJson(c.doc), c.sort, c.strip, c.find, c.find ? "p." : "").text, c.text);
  }
}

TEST(ParseBSONTest, SessionAndClockElementsNeverShowAtAnyDepth) {
  const char* docs[] = {
      R"({"find": "c", "lsid": {"id": 1}, "filter": {"lsid": 1, "a": {"$clusterTime": 1, "b": 1}}, "$clusterTime": {}})",
      R"({"find": "c", "filter": {"a": [{"lsid": 1}, {"lsid": 2, "x": 1}], "$clusterTime": 1}, " lsid ": 3})",
      R"({"count": "c", "lsid": 1, "$clusterTime": {"x": 1}})",
  };
  for (const char* doc : docs) {
    for (int sort = 0; sort <= 3; ++sort) {
      // Stops at strip 2, unlike the sort loop: strip 3 hides every argument, so nothing nested
      // would be left to look at.
      for (int strip = 0; strip <= 2; ++strip) {
        // Find mode treats the same document as a filter, so its first element becomes an argument
        // like the others and the hidden elements are met by another route.
        for (bool find : {false, true}) {
          auto d = Digest(FromJson(doc), sort, strip, find);
          SCOPED_TRACE(d.text);
          EXPECT_EQ(d.text.find("lsid"), std::string::npos);
          EXPECT_EQ(d.text.find("clustertime"), std::string::npos);
          // This and the next four checks look for separators left behind when an element is
          // dropped from the start, middle or end of a list.
          EXPECT_EQ(d.text.find("(, "), std::string::npos);
          EXPECT_EQ(d.text.find("{, "), std::string::npos);
          EXPECT_EQ(d.text.find(", ,"), std::string::npos);
          EXPECT_EQ(d.text.find(", )"), std::string::npos);
          EXPECT_EQ(d.text.find(", }"), std::string::npos);
        }
      }
    }
  }
  // Dropping lsid empties the first array entry, which still shows as {}, and leaves x in the
  // second. The top-level " lsid " is dropped despite its spaces.
  EXPECT_EQ(Digest(FromJson(docs[1]), 0, 2).text, "c.find(filter:{a:{}, {x:?}})");
}

// {"find": "c", "filter": {"a": {"a": ... 1}}} with `levels` documents below
// the filter, built by hand: deeper than the client layer's parsers go.
std::vector<uint8_t> NestedFind(int levels) {
  // Each document starts with a four-byte length that is unknown until its contents are written,
  // so zeros hold the place and the lengths are filled in at the end. With levels = 0 the filter
  // starts at byte 24 and is 12 bytes long, and the whole command is 37.
  std::vector<uint8_t> b;
  // BSON lengths are little-endian, so the lowest byte goes first.
  auto put32 = [&b](size_t at, size_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Offsets of the length fields, outermost first: the command at 0, then the filter and each
  // document below it.
  std::vector<size_t> starts = {0};
  b.insert(b.end(), {0, 0, 0, 0, 0x02, 'f', 'i', 'n', 'd', 0, 2, 0, 0, 0, 'c', 0, 0x03, 'f', 'i', 'l', 't', 'e', 'r', 0});
  // Runs levels + 1 times, as the first document opened is the filter itself. Each pass writes a
  // length field and the header of a nested document named a.
  for (int i = 0; i <= levels; ++i) {
    starts.push_back(b.size());
    b.insert(b.end(), {0, 0, 0, 0, 0x03, 'a', 0});
  }
  // The last pass left a three-byte header with no document after it; it is replaced by the 32-bit
  // integer a = 1.
  b.resize(b.size() - 3);
  b.insert(b.end(), {0x10, 'a', 0, 1, 0, 0, 0});
  // Closes the documents from the innermost out, because an outer length must count the
  // terminators of all those inside it. The test before the decrement lets the unsigned index
  // reach 0 without wrapping.
  for (size_t i = starts.size(); i-- > 0;) {
    b.push_back(0);
    put32(starts[i], b.size() - starts[i]);
  }
  return b;
}

// Nesting as deep as captured bytes may carry: documents below the server's
// depth read "?", and nothing overflows.
TEST(ParseBSONTest, NestingIsCappedAtTheServersDepth) {
  auto digest = [](const std::vector<uint8_t>& bytes, bool find) {
    std::string text;
    // Strip 0 hides no argument, so a "?" in place of a document can come only from the depth
    // limit.
    digestlevel::SetLevels(3, 0);
    auto res = ParseBSON(OrderedDoc(mongoclient::DocView(bytes)), text, find);
    digestlevel::SetLevels(2, 2);
    EXPECT_FALSE(res.method.empty());
    return text;
  };
  // Builds the expected text, counting the filter among docs: nested(2, "?") is
  // "c.find(filter:{a:{a:?}})".
  auto nested = [](int docs, const std::string& inner) {
    std::string s = "c.find(filter:";
    for (int i = 0; i < docs; ++i) s += "{a:";
    return s + inner + std::string(docs, '}') + ")";
  };
  // The command is level 1 and the filter level 2: 98 documents below the
  // filter reach level 100.
  EXPECT_EQ(digest(NestedFind(97), false), nested(98, "?"));
  // With 98 the "?" is the integer inside the document at level 100. With 99 and 50000 it stands
  // for the document at level 101, so all three texts are the same.
  EXPECT_EQ(digest(NestedFind(98), false), nested(99, "?"));
  EXPECT_EQ(digest(NestedFind(99), false), nested(99, "?"));
  EXPECT_EQ(digest(NestedFind(50000), false), nested(99, "?"));
  auto deep = digest(NestedFind(50000), true);
  // The outermost document counts as a level but is written with parentheses, so there is one
  // brace fewer than the depth limit.
  EXPECT_EQ(std::count(deep.begin(), deep.end(), '{'), kMaxDepth - 1);
}

TEST(ParseBSONTest, FailuresClearTheBufferAndLogAsTheyShould) {
  // Captures from DEBUG up, since a missing collection is logged at that level and the empty-log
  // check below must see such lines too.
  testing::LogCapture log(log::DEBUG);
  // Nothing to digest: no output, no log line.
  for (const char* doc : {R"({})", R"({"$msg": 1})", R"({"$query": {"$msg": "x"}})", R"({"": 1, "a": 1})",
                          R"({" _ ": 1})", R"({"query": {"": "x"}})"}) {
    auto d = Digest(FromJson(doc), 2, 2, false, "prefix.");
    EXPECT_EQ(d.text, "prefix.");
    EXPECT_EQ(d.res.method, "");
    EXPECT_EQ(d.res.wrapped, "");
  }
  EXPECT_TRUE(log.Lines().empty());
  // Failures: the buffer is cleared, prefix included.
  const struct {
    const char* doc;
    const char* line;
  } cases[] = {
      {R"({"aggregate": 1, "pipeline": []})", R"([DEBUG] cannot get collection { "aggregate" : 1, "pipeline" : [  ] })"},
      {R"({"find": "  "})", R"([DEBUG] cannot get collection { "find" : "  " })"},
      {R"({"getMore": 5, "collection": 7})", "[DEBUG] cannot get collection"},
      {R"({"authenticate": 1})", "[WARN] invalid args for command [authenticate] err=no user"},
      {R"({"authenticate": 1, "user": 5})", "[WARN] invalid args for command [authenticate] err=user type int"},
      {R"({"saslStart": 1})", "[WARN] invalid args for command [saslstart] err=no mechanism"},
      {R"({"saslStart": 1, "mechanism": 1})",
       "[WARN] invalid args for command [saslstart] err=unsupported mechanism type int"},
      {R"({"saslStart": 1, "mechanism": "PLAIN"})",
       "[WARN] invalid args for command [saslstart] err=PLAIN with no payload"},
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": "x"})",
       "[WARN] invalid args for command [saslstart] err=PLAIN with payload type string"},
      // Empty authorisation identity: "\0bob\0pw".
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "AGJvYgBwdw==", "subType": "00"}}})",
       "[WARN] invalid args for command [saslstart] err=PLAIN with 3 parts"},
      // "n,,n=a": three parts.
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-1", "payload": {"$binary": {"base64": "biwsbj1h", "subType": "00"}}})",
       "[WARN] invalid args for command [saslstart] err=SCRAM-SHA-1 with 3 parts"},
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": {"$binary": {"base64": "", "subType": "00"}}})",
       "[WARN] invalid args for command [saslstart] err=unsupported mechanism SCRAM-SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Exactly one new line is expected per row. An extractor's text is logged once in a process,
    // so a row that repeats the text of an earlier row or test would add none and fail here.
    size_t before = log.Lines().size();
    auto d = Digest(FromJson(c.doc), 2, 2, false, "stale prefix.");
    EXPECT_EQ(d.text, "");
    EXPECT_EQ(d.res.method, "");
    EXPECT_EQ(d.res.collection, "");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    // Matches the start of the line only, so a row may leave out the document printed at its end.
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
  }
  // An extractor's failure is logged the first time only.
  size_t before = log.Lines().size();
  Digest(FromJson(R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": {"$binary": {"base64": "", "subType": "00"}}})"), 2, 2);
  EXPECT_EQ(log.Lines().size(), before);
}

TEST(ParseBSONTest, ClientChosenFailureTextsAreLoggedBoundedly) {
  testing::LogCapture log(log::WARN);
  // Every mechanism name is new, so each failure has a text not seen before. With 1000 as the
  // limit the last name, M1499, must go unlogged, and the lower bound of 950 allows for up to 50
  // texts recorded by earlier tests. Once the limit is reached new texts are dropped, so a test
  // that expects an extractor's first log line has to run before this one.
  for (int i = 0; i < 1500; ++i) {
    auto doc = FromJson(kit::Sprintf(R"({"saslStart": 1, "mechanism": "M%d", "payload": {"$binary": {"base64": "", "subType": "00"}}})", i));
    EXPECT_EQ(Digest(doc, 2, 2).res.method, "");
  }
  // Earlier tests of this process may have filled part of the set.
  auto lines = log.Lines();
  EXPECT_LE(lines.size(), 1000u);
  EXPECT_GE(lines.size(), 950u);
  EXPECT_EQ(log.Text().find("mechanism M1499"), std::string::npos);
}

TEST(ParseBSONTest, UnknownMethodsAreLoggedEachTime) {
  testing::LogCapture log(log::INFO);
  // Unlike extractor failures, an unknown command still gets a digest and is logged on each call.
  // The log has the lower-cased hello2, while the text has the normalised hello?.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Digest(FromJson(R"({"Hello2": 1})"), 2, 2).text, "hello?()");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[INFO] Unknown method hello2", "[INFO] Unknown method hello2"}));
}

TEST(ParseBSONTest, LoginExtractorsTakeTheUserName) {
  const struct {
    const char* doc;
    const char* args;
  } cases[] = {
      // "bob\0bob\0pw" and "bob\0pw"
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "Ym9iAGJvYgBwdw==", "subType": "00"}}})", "bob"},
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "Ym9iAHB3", "subType": "00"}}})", "bob"},
      // "n,,n= alice,r=abc"
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-1", "payload": {"$binary": {"base64": "biwsbj0gYWxpY2Uscj1hYmM=", "subType": "00"}}})", "alice"},
      // the last of duplicates counts
      {R"({"authenticate": 1, "user": 1, "user": " carol"})", "carol"},
  };
  // The SCRAM payload is counted in parts between commas: "n,,n= alice,r=abc" has four and yields
  // alice without the space, whereas the three parts of "n,,n=a" are refused in the failure table.
  for (const auto& c : cases) {
    auto d = Digest(FromJson(c.doc), 2, 2);
    EXPECT_EQ(d.res.args, c.args) << c.doc;
    EXPECT_NE(d.text.find('('), std::string::npos);
  }
  // The mechanism is found although it follows the payload. The arguments also keep the client's
  // order at sort 2, as sorting would put mechanism first.
  EXPECT_EQ(Digest(FromJson(R"({"saslStart": 1, "payload": {"$binary": {"base64": "Ym9iAHB3", "subType": "00"}}, "mechanism": "PLAIN"})"), 2, 2).text,
            "saslstart(payload:?, mechanism:?)");
}

TEST(ParseBSONTest, QueryIdsAreTheMd5OfTheText) {
  // The expected ids are the first 16 hex digits of `md5sum` of each text.
  const struct {
    const char* doc;
    bool find;
    const char* text;
    const char* id;
  } cases[] = {
      {R"({"find": "users", "filter": {"name": "x", "age": {"$gt": 30}}, "limit": 10, "$db": "shop"})", false,
       "users.find($?:?, filter:{age:{$gt:?}, name:?}, limit:?)", "b023c64a923734f6"},
      {R"({"isMaster": 1})", false, "ismaster()", "4be26a6cdac46bc5"},
      {R"({})", true, "orders.find()", "05e622936c8df6f6"},
      {R"({"find": "events", "filter": {"_id": 5}})", false, "events.find(filter:{_id:?})", "0ab1b95276725be8"},
  };
  for (const auto& c : cases) {
    auto d = Digest(FromJson(c.doc), 2, 2, c.find, c.find ? "orders." : "");
    EXPECT_EQ(d.text, c.text);
    // The width of 16 with zero padding matters: two of the expected ids begin with 0 and would
    // otherwise come out a digit short.
    EXPECT_EQ(kit::Sprintf("%016x", core::ident::IDFromString(d.text)), c.id);
  }
}

TEST(ParseBSONTest, TheDocumentIsChangedOnlyThroughItsOwnView) {
  auto doc = FromJson(R"({"$query": {"getMore": 1, "z": 1}, "collection": "c", "b": {"y": 1, "x": 1}})");
  OrderedDoc ordered(doc.view());
  // Cloned before the call because the original is moved into ParseBSON, which unwraps $query,
  // drops collection from the arguments and, at sort 3, reorders the elements of b.
  OrderedDoc copy = ordered.Clone();
  std::string text;
  digestlevel::SetLevels(3, 2);
  auto res = ParseBSON(std::move(ordered), text, false);
  digestlevel::SetLevels(2, 2);
  EXPECT_EQ(text, "c.getmore(b:{x:?, y:?})");
  // The wrapped name keeps the client's capitals, while the text has getmore.
  EXPECT_EQ(res.wrapped, "getMore");
  // The bytes and the clone are untouched.
  EXPECT_EQ(copy.elems.size(), 3u);
  EXPECT_EQ(copy.ToDocument(), doc);
}

TEST(MethodTableTest, HoldsTheKnownCommands) {
  auto names = MethodNames();
  // Adding or removing a command changes this count, and also the 41 below if the command has a
  // collection. The first and last names pin the table's own order, which is not alphabetical.
  EXPECT_EQ(names.size(), 178u);
  EXPECT_EQ(names.front(), "aggregate");
  EXPECT_EQ(names.back(), "appendoplognote");
  int with_collection = 0;
  for (auto n : names) {
    const mongoMethodDesc* d = FindMethod(n);
    ASSERT_NE(d, nullptr) << n;
    // The flag adds 1 when set and 0 when not.
    with_collection += d->hasCollection;
  }
  EXPECT_EQ(with_collection, 41);
  EXPECT_EQ(FindMethod("findAndModify"), nullptr);  // keys are lower case
  EXPECT_EQ(FindMethod("findandmodify")->troublesomeField, "update");
  EXPECT_TRUE(FindMethod("findandmodify")->itsAfind);
  EXPECT_TRUE(FindMethod("replsetgetstatus")->ignoreWarnings);
  EXPECT_FALSE(FindMethod("ismaster")->hasCollection);
  // Compares function addresses, so the entry must point to this very extractor and not to one
  // that merely acts alike.
  EXPECT_EQ(FindMethod("getmore")->collExtractor, &collExtractor_getMore);
  EXPECT_EQ(FindMethod("saslstart")->argsExtractor, &argsExtractor_saslstart);
  EXPECT_NE(FindMethod("mapreduce.shardedfinish"), nullptr);
  EXPECT_EQ(ErrNoPending().message(), "no pending");
}

TEST(DigestLevelTest, ResetGoesBackToTheFirstStep) {
  // Starts from values other than 2 and 2, so that the checks below can tell a reset from levels
  // that were never touched. Resetting one Level object also resets the process-wide step and
  // levels.
  digestlevel::SetLevels(3, 3);
  digestlevel::Level level{2};
  level.Reset();
  EXPECT_EQ(level.value, 0);
  EXPECT_EQ(digestlevel::Step(), 0);
  EXPECT_EQ(digestlevel::GetLevels().sort, 2);
  EXPECT_EQ(digestlevel::GetLevels().strip, 2);
}

}  // namespace
}  // namespace bm::proto::mongo
