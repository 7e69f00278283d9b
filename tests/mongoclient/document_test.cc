/*
 * Exercises the BSON document type from both ends: documents are built with DocBuilder or parsed
 * from extended JSON, then read back through keys, dotted paths, typed readers, raw bytes and JSON
 * text. Sample() supplies the shared document. The damage tests feed altered or truncated bytes to
 * FromBytes, LeadingElements and bare views, and check what is refused, what is kept and that the
 * kept part still validates. ValidateDocument returns an error object that tests true on failure,
 * so EXPECT_FALSE on it means the bytes passed.
 */
#include "mongoclient/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace bm::mongoclient {
namespace {

// Tests below count on nine top-level elements, on "s" following "d", on "repl" being the eighth
// and on three levels of nesting: the root, "repl", then "hosts". Strings in an open array are
// given an empty key because the builder numbers them, so "b:2" is found at "repl.hosts.1".
Document Sample() {
  return DocBuilder()
      .Int32("i32", -7)
      .Int64("i64", int64_t(1) << 40)
      .Double("d", 2.75)
      .String("s", "héllo")
      .Bool("b", true)
      .Null("n")
      .DateTime("t", 1700000000123)
      .OpenDoc("repl")
      .String("setName", "rs1")
      .OpenArray("hosts")
      .String("", "a:1")
      .String("", "b:2")
      .Close()
      .Close()
      .Strings("roles", {"clusterMonitor", "readAnyDatabase"})
      .Finish();
}

TEST(DocumentTest, BuiltDocumentsReadBackAndRoundTripThroughBytes) {
  Document d = Sample();
  EXPECT_EQ(d["i32"].AsInt64(), -7);
  EXPECT_EQ(d["i64"].AsInt64(), int64_t(1) << 40);
  EXPECT_EQ(d["d"].AsDouble(), 2.75);
  EXPECT_EQ(d["s"].AsString(), "héllo");
  EXPECT_EQ(d["b"].AsBool(), true);
  EXPECT_EQ(d["n"].type(), Type::kNull);
  EXPECT_EQ(d["t"].AsDateTime(), 1700000000123);
  EXPECT_EQ(d.Path("repl.setName").AsString(), "rs1");
  EXPECT_EQ(d.Path("repl.hosts.1").AsString(), "b:2");
  // An index past the end of an array and a step into a string both give an absent value, not an
  // error.
  EXPECT_TRUE(d.Path("repl.hosts.2").absent());
  EXPECT_TRUE(d.Path("s.x").absent());
  EXPECT_EQ(d.view().FirstKey(), "i32");
  EXPECT_EQ(d.view().size(), 9u);

  auto again = Document::FromBytes(d.bytes());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, d);
  // Both integer widths print as bare numbers, so this text does not tell int32 from int64. A
  // DateTime counts milliseconds since the Unix epoch, which is where the .123 comes from.
  EXPECT_EQ(d.ToJson(),
            R"({ "i32" : -7, "i64" : 1099511627776, "d" : 2.75, "s" : "héllo", "b" : true, "n" : null, )"
            R"("t" : { "$date" : "2023-11-14T22:13:20.123Z" }, "repl" : { "setName" : "rs1", )"
            R"("hosts" : [ "a:1", "b:2" ] }, "roles" : [ "clusterMonitor", "readAnyDatabase" ] })");

  auto parsed = Document::FromJson(R"({"i32": {"$numberInt": "-7"}, "x": {"$gt": 1.5}})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["i32"].type(), Type::kInt32);
  EXPECT_EQ(parsed->Path("x.$gt").AsDouble(), 1.5);
  EXPECT_FALSE(Document::FromJson("{nope").ok());

  auto other = Document::FromJson(R"({"ts": {"$timestamp": {"t": 1700000000, "i": 7}},
    "oid": {"$oid": "0102030405060708090a0b0c"}, "bin": {"$binary": {"base64": "AAE=", "subType": "04"}}})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["ts"].AsTimestamp(), (BsonTimestamp{1700000000, 7}));
  EXPECT_EQ((*other)["oid"].AsObjectId()->back(), 0x0c);
  auto bin = (*other)["bin"].AsBinary();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->first, 4);
  EXPECT_EQ(bin->second.size(), 2u);
}

// Readers do not convert between strings, booleans and numbers: a mismatch gives nullopt, and the
// Or forms then give the caller's fallback. A missing key reads the same way, so it takes absent()
// or type() to tell it from a value of another type.
TEST(DocumentTest, ReadersTreatOtherTypesAsAbsent) {
  Document d = Sample();
  EXPECT_EQ(d["s"].AsInt64(), std::nullopt);
  EXPECT_EQ(d["s"].Int64Or(5), 5);
  EXPECT_EQ(d["i32"].AsString(), std::nullopt);
  EXPECT_EQ(d["i32"].StringOr("x"), "x");
  EXPECT_EQ(d["b"].AsInt64(), std::nullopt);
  EXPECT_EQ(d["repl"].AsArray(), std::nullopt);
  EXPECT_EQ(d["missing"].DoubleOr(1.5), 1.5);
  EXPECT_TRUE(d["missing"].absent());
  EXPECT_EQ(d["n"].AsBool(), std::nullopt);
}

// Truncation is toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is lopsided: -2^63 is
// exactly the smallest int64 and is accepted, while 2^63 is one more than the largest and is
// refused. Casting NaN or an out-of-range double is undefined behaviour in C++, so the range has
// to be checked before the conversion.
TEST(DocumentTest, DoublesBecomeIntegersOnlyWhenFiniteAndInRange) {
  struct Case {
    double in;
    std::optional<int64_t> want;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {-0.0, 0},
      {9.2e18, int64_t(9.2e18)},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {9223372036854775808.0, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    Document d = DocBuilder().Double("v", c.in).Finish();
    EXPECT_EQ(d["v"].AsInt64(), c.want) << c.in;
  }
}

TEST(DocumentTest, OkIsTrueOrANumberEqualToOne) {
  EXPECT_TRUE(DocBuilder().Double("ok", 1.0).Finish()["ok"].IsOne());
  EXPECT_TRUE(DocBuilder().Int32("ok", 1).Finish()["ok"].IsOne());
  EXPECT_TRUE(DocBuilder().Bool("ok", true).Finish()["ok"].IsOne());
  EXPECT_FALSE(DocBuilder().Double("ok", 0.0).Finish()["ok"].IsOne());
  EXPECT_FALSE(DocBuilder().String("ok", "1").Finish()["ok"].IsOne());
  EXPECT_FALSE(Document()["ok"].IsOne());
}

TEST(DocumentTest, DamagedBytesAreRefusedAndViewsNeverReadOutside) {
  const Document sample = Sample();
  const std::vector<uint8_t> good(sample.bytes().begin(), sample.bytes().end());
  // Every single-byte change and every truncation: validation either accepts
  // a well-formed document or names the offset; walking the raw bytes (as a
  // view would over an unvalidated reply) stays inside them.
  auto walk = [](std::span<const uint8_t> bytes) {
    size_t n = 0;
    // A lambda cannot name itself, so the recursion goes through a std::function captured by
    // reference. The depth cap of 8 is more than Sample() needs and bounds the recursion whatever
    // damaged lengths say.
    std::function<void(DocView, int)> rec = [&](DocView v, int depth) {
      for (const auto& e : v) {
        ++n;
        (void)e.value.AsString();
        (void)e.value.AsInt64();
        (void)e.value.AsBinary();
        if (depth < 8) {
          if (auto sub = e.value.AsDoc()) rec(*sub, depth + 1);
          if (auto sub = e.value.AsArray()) rec(*sub, depth + 1);
        }
      }
    };
    rec(DocView(bytes), 0);
    return n;
  };
  for (size_t i = 0; i < good.size(); ++i) {
    // The first three values may equal the byte already there, which leaves the document intact,
    // so being accepted is no failure here. The flip of the lowest bit changes the byte every
    // time.
    for (uint8_t x : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F), uint8_t(good[i] ^ 0x01)}) {
      std::vector<uint8_t> bad = good;
      bad[i] = x;
      auto r = Document::FromBytes(bad);
      if (!r.ok()) {
        EXPECT_NE(r.error().message().find("byte"), std::string::npos) << r.error().message();
      }
      walk(bad);
    }
    // A proper prefix cannot pass: it is either too short to hold the four-byte length or shorter
    // than the length it states.
    std::vector<uint8_t> cut(good.begin(), good.begin() + i);
    EXPECT_FALSE(Document::FromBytes(cut).ok()) << i;
    walk(cut);
  }
  // Nine top-level elements plus two each in "repl", "hosts" and "roles" make 15. An array that
  // also read as a document would be counted twice, so the total shows that AsDoc and AsArray
  // exclude each other.
  EXPECT_EQ(walk(good), 15u);
}

// Values come only from checked elements: a value of any type made from any
// bytes would let its readers read past them.
static_assert(!std::is_constructible_v<Value, Type, std::span<const uint8_t>>);

TEST(DocumentTest, EveryTypeSurvivesDamageCheckedOrRefusedWithItsOffset) {
  auto every = Document::FromJson(R"json({
    "d": {"$numberDouble": "1.5"}, "s": "x", "o": {"a": [1, {"b": null}]},
    "bin": {"$binary": {"base64": "AAEC", "subType": "04"}}, "u": {"$undefined": true},
    "id": {"$oid": "5f75a2a9c2a1e3b1d4f0a1c2"}, "t": true, "dt": {"$date": {"$numberLong": "1"}},
    "re": {"$regularExpression": {"pattern": "a.c", "options": "i"}},
    "ptr": {"$dbPointer": {"$ref": "c", "$id": {"$oid": "5f75a2a9c2a1e3b1d4f0a1c2"}}},
    "js": {"$code": "f()"}, "sym": {"$symbol": "y"}, "jws": {"$code": "g()", "$scope": {"k": 1}},
    "i": 7, "ts": {"$timestamp": {"t": 5, "i": 6}}, "l": {"$numberLong": "8"},
    "dec": {"$numberDecimal": "9.5"}, "max": {"$maxKey": 1}, "min": {"$minKey": 1}})json");
  ASSERT_TRUE(every.ok()) << every.error().message();
  const std::vector<uint8_t> good(every->bytes().begin(), every->bytes().end());
  ASSERT_TRUE(Document::FromBytes(good).ok());
  // The array and null types sit inside "o", so they are not among these 19; ToJson below still
  // reaches them.
  EXPECT_EQ(every->view().size(), 19u);
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F), uint8_t(good[i] ^ 0x01)}) {
      std::vector<uint8_t> bad = good;
      bad[i] = x;
      auto r = Document::FromBytes(bad);
      if (!r.ok()) {
        EXPECT_NE(r.error().message().find("byte"), std::string::npos) << r.error().message();
        continue;
      }
      for (const auto& e : r->view()) {
        (void)e.value.AsString();
        (void)e.value.AsBinary();
        (void)e.value.AsTimestamp();
        (void)e.value.AsObjectId();
      }
      (void)r->ToJson();
    }
  }
}

TEST(DocumentTest, NestingIsRefusedPastTheLimitWithoutDeepRecursion) {
  auto nested = [](int levels) {
    DocBuilder b;
    for (int i = 1; i < levels; ++i) b.OpenDoc("n");
    return b.Finish();
  };
  EXPECT_FALSE(ValidateDocument(nested(3).bytes(), 3));
  // Each level spends seven bytes before the next begins: a four-byte length, a type byte and the
  // two-byte key "n". The levels therefore start at bytes 0, 7, 14 and 21, and the error names the
  // start of the fourth.
  EXPECT_EQ(ValidateDocument(nested(4).bytes(), 3).message(), "BSON nested too deeply at byte 21");
  // A code scope is a level too.
  auto scoped = Document::FromJson(R"json({"a": {"$code": "f()", "$scope": {"b": {"c": 1}}}})json");
  ASSERT_TRUE(scoped.ok());
  EXPECT_FALSE(ValidateDocument(scoped->bytes(), 3));
  EXPECT_TRUE(ValidateDocument(scoped->bytes(), 2));
  // The count includes the root, so this is 200 documents nested inside it. The 100000 levels that
  // follow must come back as an ordinary error; recursing once per level before refusing could
  // exhaust the stack.
  EXPECT_TRUE(Document::FromBytes(nested(201).bytes()).ok());
  auto deep = Document::FromBytes(nested(100000).bytes());
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("BSON nested too deeply"), std::string::npos);
}

// The keys of a document's top-level elements.
std::vector<std::string> Keys(const Document& d) {
  std::vector<std::string> keys;
  for (const auto& e : d.view()) keys.emplace_back(e.key);
  return keys;
}

TEST(DocumentTest, LeadingElementsOfACutDocumentAreTheWholeOnes) {
  const Document sample = Sample();
  const std::vector<uint8_t> good(sample.bytes().begin(), sample.bytes().end());
  // Where each top-level element ends.
  std::vector<std::pair<std::string, size_t>> ends;
  for (const auto& e : sample.view()) {
    // raw() points into the sample's own bytes, so its distance from their start plus its size is
    // the offset just past the element. The value of "i32" begins at 9 and takes 4 bytes, giving
    // 13.
    ends.emplace_back(e.key, size_t(e.value.raw().data() - sample.bytes().data()) + e.value.raw().size());
  }
  ASSERT_EQ(ends.size(), 9u);
  // Every cut: exactly the elements that end within it, as a well-formed
  // document (read from a buffer of exactly the cut's size).
  for (size_t i = 0; i <= good.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(i));
    Document d = Document::LeadingElements(cut, 200);
    std::vector<std::string> want;
    for (const auto& [key, end] : ends) {
      if (end <= i && i >= 5) want.push_back(key);
    }
    EXPECT_EQ(Keys(d), want);
    EXPECT_FALSE(ValidateDocument(d.bytes(), 200));
  }
  EXPECT_EQ(Document::LeadingElements(good, 200), sample);

  // The length prefix bounds the elements even when more bytes follow.
  std::vector<uint8_t> shorter = good;
  // The second element ends at 26, and one more byte for the terminator makes the stated length
  // 27. The byte at that place is still the type of "d", not a zero.
  shorter[0] = uint8_t(ends[1].second + 1);
  shorter[1] = shorter[2] = shorter[3] = 0;
  EXPECT_EQ(Keys(Document::LeadingElements(shorter, 200)), (std::vector<std::string>{"i32", "i64"}));
  // The smallest BSON document is five bytes, a length and a terminator, so none of these lengths
  // is possible. The inner loop writes them little-endian, as BSON stores them.
  for (int32_t len : {0, 4, -1}) {
    std::vector<uint8_t> bad = good;
    for (int i = 0; i < 4; ++i) bad[size_t(i)] = uint8_t(uint32_t(len) >> (8 * i));
    EXPECT_TRUE(Document::LeadingElements(bad, 200).empty()) << len;
  }
  // An element nested too deeply ends the run, as a damaged one does.
  EXPECT_EQ(Keys(Document::LeadingElements(good, 2)).size(), 7u);
  // With limit 2, "hosts" inside "repl" is one level too deep, so the run stops after seven
  // elements and "roles" is dropped although it would fit by itself. Limit 3 admits all nine.
  EXPECT_EQ(Keys(Document::LeadingElements(good, 3)).size(), 9u);
  std::vector<uint8_t> damaged = good;
  // After "d" come a type byte, the two-byte key and the four-byte length, so +6 is the length's
  // highest byte. It turns 7 into 0x7F000007, far past the end of the buffer.
  damaged[size_t(ends[2].second) + 6] = 0x7F;  // the length of the string "s"
  EXPECT_EQ(Keys(Document::LeadingElements(damaged, 200)),
            (std::vector<std::string>{"i32", "i64", "d"}));

  // Every single-byte change of a cut document: a well-formed document of
  // elements taken from inside the bytes, whatever they hold.
  std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() / 2));
  for (size_t i = 0; i < cut.size(); ++i) {
    for (uint8_t x : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F), uint8_t(cut[i] ^ 0x01)}) {
      std::vector<uint8_t> bad = cut;
      bad[i] = x;
      Document d = Document::LeadingElements(bad, 200);
      EXPECT_FALSE(ValidateDocument(d.bytes(), 200)) << i;
      // The one extra byte allows for a terminator, which a cut ending right after an element does
      // not have.
      EXPECT_LE(d.bytes().size(), bad.size() + 1) << i;
    }
  }
}

TEST(DocumentTest, AViewBecomesADocumentValue) {
  Document d = Sample();
  Value repl = d.Path("repl").AsDoc()->AsValue();
  EXPECT_EQ(repl.type(), Type::kDocument);
  EXPECT_EQ(repl.AsDoc()->Path("hosts.0").AsString(), "a:1");
  // A default-constructed view becomes a proper empty document value that the builder can embed.
  // Nested, it prints with two spaces between the braces, unlike the "{ }" of an empty top-level
  // document.
  Value empty = DocView().AsValue();
  EXPECT_TRUE(empty.AsDoc()->empty());
  EXPECT_EQ(DocBuilder().Append("e", empty).Finish().ToJson(), R"({ "e" : {  } })");
}

TEST(DocumentTest, BuilderCopiesValuesAndCutsKeysAtZeroBytes) {
  Document src = Sample();
  // Appending an absent value adds no element, so an optional field can be copied without testing
  // for it. BSON keys end at a zero byte, so "a\0b" is stored as "a". The explicit length 3 is
  // needed because a plain literal would already stop at the zero.
  Document d = DocBuilder()
                   .Append("copied", src["repl"])
                   .Array("hosts", *src.Path("repl.hosts").AsArray())
                   .Append("absent", src["missing"])
                   .String(std::string_view("a\0b", 3), "v")
                   .Finish();
  EXPECT_EQ(d.Path("copied.setName").AsString(), "rs1");
  EXPECT_EQ(d.Path("hosts.0").AsString(), "a:1");
  EXPECT_TRUE(d["absent"].absent());
  EXPECT_EQ(d["a"].AsString(), "v");
  EXPECT_TRUE(Document::FromBytes(d.bytes()).ok());
  EXPECT_TRUE(Document().empty());
  EXPECT_EQ(Document().ToJson(), "{ }");
}

}  // namespace
}  // namespace bm::mongoclient
