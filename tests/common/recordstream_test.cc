/*
 * Checks the record stream's bytes in both directions, from single integers up to whole samples. A
 * RecordStreamEncoder takes type ids from a TypeRegistry and returns a list of messages, with
 * descriptions of new types ahead of the value; a RecordStreamDecoder has to see those
 * descriptions before the value that uses them. Streams come either from the encoder or, for cases
 * it would not produce, from hand-written hex. The Decode helper splits them into messages and
 * returns the first value or error, and most tests compare that with an expected sample or a part
 * of the error text.
 */
#include "common/recordstream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "common/query_sample_stream.h"
#include "common/query_samples.h"

namespace bm::common {

using api_client::ExplainError;
using api_client::QuerySample;
using api_client::RuleResult;

namespace {

// "39 FF 81" -> bytes; text in quotes is taken as its bytes: "'abc'".
Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      i++;
    } else if (s[i] == '\'') {
      // Blanks inside quotes are kept as bytes. The closing quote has to be there, since its
      // position ends the copy.
      size_t end = s.find('\'', i + 1);
      out.insert(out.end(), s.begin() + i + 1, s.begin() + end);
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

std::string ToHex(const Bytes& b) {
  std::string s;
  // Room for a blank, two digits and the terminating NUL.
  char buf[4];
  for (std::uint8_t c : b) {
    std::snprintf(buf, sizeof(buf), "%s%02X", s.empty() ? "" : " ", c);
    s += buf;
  }
  return s;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds whole messages (with their lengths) to a decoder until a value comes.
template <class T>
kit::Error Decode(RecordStreamDecoder& d, const Bytes& stream, T& dest) {
  // A view that shrinks from the front as messages are consumed; the stream itself is not copied.
  std::span<const std::uint8_t> rest(stream);
  while (!rest.empty()) {
    auto h = ParseMessageHeader(rest, d.limits());
    if (!h.ok()) return h.error();
    // A header without a value means its length bytes are incomplete. Either that or a body
    // shorter than announced ends the run, so the decoder is only given whole messages.
    if (!*h || rest.size() < (*h)->header_bytes + (*h)->length) return kit::Error("truncated stream");
    auto r = d.Message(rest.subspan((*h)->header_bytes, (*h)->length), dest);
    if (!r.ok()) return r.error();
    // False means the message was a type description, which the decoder keeps for later, so the
    // loop goes on to the next one.
    if (*r) return {};
    rest = rest.subspan((*h)->header_bytes + (*h)->length);
  }
  return kit::Error("no value");
}

// The five description messages a writer sends before its first
// QuerySample, numbered from 65 by a fresh registry.
Bytes QuerySampleDescriptions() {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  // Even a sample with only default fields makes the encoder describe its type and the types
  // nested in it. Dropping the last message, the value, leaves ids 65 to 69 described, so a test
  // can append its own value starting with FF 82 (id 65).
  auto m = enc.Encode(QuerySample{});
  m->pop_back();
  return Concat(*m);
}

TEST(WireFormatTest, PrimitivesEncodeAndDecodeAsSpecified) {
  struct Case {
    const char* kind;
    std::int64_t i;
    std::uint64_t u;
    double f;
    const char* hex;
  };
  // Up to 127 an unsigned integer is one byte; above that comes the negated byte count, then the
  // bytes, high one first: 256 is FE 01 00. A signed one is shifted left with the sign in the low
  // bit, negatives complemented first: 65 gives 130 (FF 82), -65 gives 64 * 2 + 1 = 129 (FF 81). A
  // float has the bytes of its bits reversed, so that 17.0 (0x4031 and zeros) shrinks to FE 31 40.
  const Case cases[] = {
      {"uint", 0, 0, 0, "00"},
      {"uint", 0, 7, 0, "07"},
      {"uint", 0, 127, 0, "7F"},
      {"uint", 0, 128, 0, "FF 80"},
      {"uint", 0, 255, 0, "FF FF"},
      {"uint", 0, 256, 0, "FE 01 00"},
      {"uint", 0, 65536, 0, "FD 01 00 00"},
      {"uint", 0, std::numeric_limits<std::uint64_t>::max(), 0, "F8 FF FF FF FF FF FF FF FF"},
      {"int", 64, 0, 0, "FF 80"},
      {"int", 65, 0, 0, "FF 82"},
      {"int", -1, 0, 0, "01"},
      {"int", -65, 0, 0, "FF 81"},
      {"int", -129, 0, 0, "FE 01 01"},
      {"int", std::numeric_limits<std::int64_t>::min(), 0, 0, "F8 FF FF FF FF FF FF FF FF"},
      {"float", 0, 0, 17.0, "FE 31 40"},
      {"float", 0, 0, 0.0, "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.hex);
    WireWriter w;
    std::string kind = c.kind;
    if (kind == "uint") w.Uint(c.u);
    if (kind == "int") w.Int(c.i);
    if (kind == "float") w.Float(c.f);
    EXPECT_EQ(ToHex(w.bytes()), c.hex);
    WireReader r(w.bytes());
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    bool ok = kind == "uint" ? r.Uint(&u) && u == c.u : kind == "int" ? r.Int(&i) && i == c.i : r.Float(&f) && f == c.f;
    EXPECT_TRUE(ok);
    // The reader must consume exactly what the writer produced, or the next item in a message
    // would start at the wrong byte.
    EXPECT_EQ(r.left(), 0u);
  }
}

TEST(WireFormatTest, MessageHeaderBoundsAnnouncedLengths) {
  StreamLimits limits;
  struct Case {
    const char* hex;
    const char* error;  // empty: accepted
  };
  // A first byte of 128 or more announces 256 minus itself as the count of length bytes: 80 means
  // 128 and F7 means 9, both over the 8 a length can have. FC 40 00 00 00 is exactly 2^30, and FC
  // 02 00 00 01 is 33554433, one above the default limit.
  const Case cases[] = {
      {"1D FF", ""},
      {"FD 01 00 00", ""},
      {"00", "empty message"},
      {"80 00", "message length announcing 128 bytes"},
      {"F7 00", "message length announcing 9 bytes"},
      {"FC 40 00 00 00", "is not below 2^30"},
      {"F8 FF FF FF FF FF FF FF FF", "is not below 2^30"},
      {"FC 02 00 00 01", "exceeds the limit of 33554432 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto h = ParseMessageHeader(Hex(c.hex), limits);
    if (*c.error == 0) {
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_TRUE(h->has_value());
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
    }
  }
  // A prefix that is still arriving is neither accepted nor refused.
  auto partial = ParseMessageHeader(Hex("FD 01"), limits);
  // FD announces three length bytes and only one is there, so the result is a success holding no
  // header.
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
}

}  // namespace

// A record shaped as the link's MetricAgentData, to pin its bytes here
// without the link module.
struct AgentFact {
  std::uint8_t type = 0;
  std::string name;
  std::string value;
  bool operator==(const AgentFact&) const = default;
};
// Specializes a template of bm::common, which cannot be done inside the unnamed namespace; that is
// why it is closed above. The position in kFields is the field number on the wire.
template <>
struct StreamRecord<AgentFact> {
  static constexpr std::string_view kName = "MetricAgentData";
  static constexpr auto kFields =
      std::make_tuple(Field("Type", &AgentFact::type), Field("Name", &AgentFact::name), Field("Value", &AgentFact::value));
};

// A QuerySample as some other writer declares it: fields this agent does not
// know, of every kind, around two it does.
struct RichSample {
  std::vector<RuleResult> notes;
  std::uint64_t query = 0;
  std::map<std::string, std::int64_t> counters;
  AnyValue extra;
  ExplainError nested;
  std::vector<std::vector<std::string>> matrix;
  std::string database;
  bool flag = false;
};
// Only Query and Database have names that the real QuerySample also has, at other positions, so
// decoding has to go by name and not by number.
template <>
struct StreamRecord<RichSample> {
  static constexpr std::string_view kName = "QuerySample";
  static constexpr auto kFields = std::make_tuple(
      Field("Notes", &RichSample::notes), Field("Query", &RichSample::query), Field("Counters", &RichSample::counters),
      Field("Extra", &RichSample::extra), Field("Nested", &RichSample::nested), Field("Matrix", &RichSample::matrix),
      Field("Database", &RichSample::database), Field("Flag", &RichSample::flag));
};

// A record with one interface field, as a writer may fill it with any kind.
struct PlanHolder {
  AnyValue plan;
};
// The field name Plan exists in QuerySample too, so one stream can be decoded into either type.
template <>
struct StreamRecord<PlanHolder> {
  static constexpr std::string_view kName = "QuerySample";
  static constexpr auto kFields = std::make_tuple(Field("Plan", &PlanHolder::plan));
};

namespace {

TEST(RecordStreamEncoderTest, AgentFactBytesAreExact) {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  auto first = enc.Encode(AgentFact{1, "slowOpThresholdMs", "100"});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  // FF 81 is -65: a negative id marks a description of type 65, and the value message then starts
  // with the positive id, FF 82.
  EXPECT_EQ(ToHex((*first)[0]), ToHex(Hex("39 FF 81 03 01 01 0F 'MetricAgentData' 01 FF 82 00 01 03 "
                                          "01 04 'Type' 01 06 00 01 04 'Name' 01 0C 00 01 05 'Value' 01 0C 00 00 00")));
  // Each field is preceded by its distance from the previous one, and 00 ends the record: 01 01 is
  // Type = 1, 01 11 a text of 17 bytes, 01 03 the text "100".
  EXPECT_EQ(ToHex((*first)[1]), ToHex(Hex("1D FF 82 01 01 01 11 'slowOpThresholdMs' 01 03 31 30 30 00")));

  // The description is sent once per encoder, so from here on only the value is returned.
  auto again = enc.Encode(AgentFact{1, "slowOpThresholdMs", "100"});
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0], (*first)[1]);
  // Fields holding zero or an empty text are not sent, which leaves just the id and the closing
  // 00.
  EXPECT_EQ(ToHex(enc.Encode(AgentFact{})->at(0)), "03 FF 82 00");
  EXPECT_EQ(ToHex(enc.Encode(AgentFact{1, "a", ""})->at(0)), "08 FF 82 01 01 01 01 61 00");

  // A second stream describes the type again under the same id.
  RecordStreamEncoder other(types);
  // The id belongs to the shared registry, but what has been described is tracked per encoder.
  EXPECT_EQ(other.Encode(AgentFact{1, "slowOpThresholdMs", "100"})->size(), 2u);
}

TEST(RecordStreamEncoderTest, QuerySampleDescriptionsComeInFieldOrderAndValueIsExact) {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  QuerySample s;
  s.query = 5;
  s.database = "db";
  s.ts = 1600000000;
  s.text = "x";
  auto m = enc.Encode(s);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 6u);
  // Record, then the list, the list's element record, the nested record and
  // the map; a record takes its id before its fields, a list after its element.
  std::vector<std::int64_t> ids;
  for (size_t i = 0; i < 5; i++) {
    // The length prefix has to be read first to reach the type id.
    WireReader r((*m)[i]);
    std::uint64_t len;
    std::int64_t id;
    ASSERT_TRUE(r.Uint(&len) && r.Int(&id));
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-65, -67, -66, -68, -69}));
  // Skipped fields show up as larger distances. After Database (field 1), 05 leads to field 6,
  // where FC 5F 5E 10 00 is 1600000000, and 02 leads to field 8, the text "x".
  EXPECT_EQ(ToHex((*m)[5]), "12 FF 82 01 05 01 02 64 62 05 FC 5F 5E 10 00 02 01 78 00");
}

TEST(RecordStreamDecoderTest, FullQuerySampleSurvivesTheRoundTrip) {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  RecordStreamDecoder dec;
  // One encoder and one decoder serve all three samples, so the second and third arrive without
  // descriptions. The empty one in the middle shows that nothing carries over from the full one.
  for (const QuerySample& want : {FullQuerySample(), QuerySample{}, FullQuerySample()}) {
    auto m = enc.Encode(want);
    ASSERT_TRUE(m.ok());
    QuerySample got;
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the decode succeeded.
    ASSERT_FALSE(Decode(dec, Concat(*m), got));
    EXPECT_EQ(got, want);
  }
}

TEST(RecordStreamDecoderTest, ForwardReferenceInListDescriptionIsAccepted) {
  // The list (67) names the RuleResult record (66) before it is described.
  Bytes stream = Concat({QuerySampleDescriptions(), Hex("05 FF 82 01 05 00")});
  RecordStreamDecoder dec;
  QuerySample got;
  // Must be gone afterwards: a field missing from the message is reset to its default, not left as
  // it was.
  got.database = "stale";
  ASSERT_FALSE(Decode(dec, stream, got));
  QuerySample want;
  want.query = 5;
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.explain_error.has_value());
}

TEST(RecordStreamDecoderTest, UnknownFieldsOfEveryKindAreSkipped) {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  RichSample rich;
  rich.notes = {{"n", "m"}};
  rich.query = 9;
  rich.counters = {{"x", -4}};
  rich.extra = AnyValue{"[]string", std::vector<std::string>{"p", "q"}};
  rich.nested = {1, "c", "m"};
  // The empty inner list checks that skipping copes with a count of zero between two filled lists.
  rich.matrix = {{"a"}, {}, {"b", "c"}};
  rich.database = "inventory";
  rich.flag = true;
  auto m = enc.Encode(rich);
  ASSERT_TRUE(m.ok());
  // Also an array and a self-encoded field, which no record here declares.
  Bytes extra = Hex(
      "10 FF 83 01 01 01 03 'arr' 00 01 06 01 04 00 00"  // 66: array of 2 uint
      "0D FF 85 05 01 01 04 'blob' 00 00 00"             // 67: self-encoded
      "24 FF 87 03 01 01 01 'Y' 00 01 03 01 01 'A' 01 FF 84 00 01 01 'B' 01 FF 86 00 01 05 'Query' 01 06 00 00 00"
      "0D FF 88 01 02 07 09 01 02 'zz' 01 07 00");  // 68: {A 66, B 67, Query}, then its value
  RecordStreamDecoder dec;
  QuerySample got;
  ASSERT_FALSE(Decode(dec, Concat(*m), got)) << ToHex(Concat(*m));
  // Everything but the two shared fields stays at its default.
  QuerySample want;
  want.query = 9;
  want.database = "inventory";
  EXPECT_EQ(got, want);

  RecordStreamDecoder dec2;
  kit::Error e = Decode(dec2, extra, got);
  ASSERT_FALSE(e) << e.message();
  // Query comes last in the value, after 02 07 09 (two array elements) and 02 'zz' (the blob).
  // Reading 7 shows that both were skipped by exactly their own length.
  EXPECT_EQ(got.query, 7u);
}

TEST(RecordStreamDecoderTest, InterfaceValuesOfEveryBasicKindAreRead) {
  // Each value survives the round trip as an interface value, and a
  // QuerySample's Plan keeps a text as it is and any other value as its JSON.
  struct Case {
    AnyValue value;
    const char* plan;
  };
  // The type name picks the wire type while the variant holds a widened value, so an int8 is an
  // int64 here. In the JSON, infinity becomes null because JSON has no such number, a complex
  // number becomes a pair, and bytes become base64: 0, 1, 255, 7 give AAH/Bw==.
  const Case cases[] = {
      {{"bool", true}, "true"},
      {{"string", std::string("{\"a\":1}")}, "{\"a\":1}"},
      {{"int", std::int64_t{-7}}, "-7"},
      {{"int8", std::int64_t{-128}}, "-128"},
      {{"int32", std::int64_t{2147483647}}, "2147483647"},
      {{"uint16", std::uint64_t{65535}}, "65535"},
      {{"uintptr", std::uint64_t{1} << 63}, "9223372036854775808"},
      {{"float32", 1.5}, "1.5"},
      {{"float64", -0.25}, "-0.25"},
      {{"float64", std::numeric_limits<double>::infinity()}, "null"},
      {{"complex128", std::complex<double>(1, -2)}, "[1,-2]"},
      {{"[]uint8", Bytes{0, 1, 255, 7}}, "\"AAH/Bw==\""},
      {{"[]string", std::vector<std::string>{"a\"b", ""}}, "[\"a\\\"b\",\"\"]"},
      {{"[]int16", std::vector<std::int64_t>{-3, 300}}, "[-3,300]"},
      {{"[]bool", std::vector<bool>{true, false}}, "[true,false]"},
      {{"[]float32", std::vector<double>{0.5}}, "[0.5]"},
      {{"[]complex64", std::vector<std::complex<double>>{{1, 1}}}, "[[1,1]]"},
      {{"[]uint64", std::vector<std::uint64_t>{}}, "[]"},
  };
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  // Each target needs its own decoder, because both are fed the same messages and a type described
  // twice to one decoder is refused. They live across all cases, as the encoder sends each
  // description once.
  RecordStreamDecoder as_any;
  RecordStreamDecoder as_sample;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.type_name);
    auto m = enc.Encode(PlanHolder{c.value});
    ASSERT_TRUE(m.ok()) << m.error().message();
    PlanHolder got;
    kit::Error e = Decode(as_any, Concat(*m), got);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(got.plan, c.value);
    QuerySample sample;
    e = Decode(as_sample, Concat(*m), sample);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(sample.plan, c.plan);
  }
}

TEST(RecordStreamEncoderTest, ValuesThatCannotBeSentAreRefusedWithoutChangingTheStream) {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  // Refused in turn for an unregistered type name, a value one above the int8 maximum, a name that
  // does not match the held type, and a list whose elements do not match.
  const AnyValue bad[] = {
      {"main.Plan", std::string("x")},
      {"int8", std::int64_t{128}},
      {"string", std::int64_t{1}},
      {"[]int", std::vector<std::string>{"x"}},
  };
  for (const AnyValue& v : bad) EXPECT_FALSE(enc.Encode(PlanHolder{v}).ok()) << v.type_name;
  // The refused values described nothing: the record and the list are
  // described when a good value first needs them.
  auto good = enc.Encode(PlanHolder{{"[]int", std::vector<std::int64_t>{1}}});
  ASSERT_TRUE(good.ok());
  // Two descriptions and the value; fewer would mean a refused value had marked a type as already
  // described.
  EXPECT_EQ(good->size(), 3u);
}

TEST(RecordStreamDecoderTest, ValuesMustFitTheirFieldsWidth) {
  const Bytes descriptions = QuerySampleDescriptions();
  struct Case {
    const char* value;
    const char* error;  // empty: accepted
  };
  // The first distance counts from -1, so 07 is field 6 and 0D is field 12, the plan. An interface
  // value is its type name, type id, byte count and a 0 ahead of the value. Float bytes are
  // reversed: F0 7F is 0x7FF0, infinity, which float32 can hold, while F0 47 is 0x47F0, 2^128,
  // just past its range.
  const Case cases[] = {
      {"09 FF 82 07 FC FF FF FF FF 00", ""},                     // Ts 4294967295
      {"0A FF 82 07 FB 01 00 00 00 00 00", "overflows uint32"},  // Ts 4294967296
      {"0A FF 82 0C FB 01 00 00 00 00 00", "overflows uint32"},  // SampleWarnings
      {"11 FF 82 0D 07 'float32' 08 04 00 FE F0 7F", ""},        // Plan: float32 +Inf
      {"11 FF 82 0D 07 'float32' 08 04 00 FE F0 47", "overflows float32"},  // 2^128
      {"0E FF 82 0D 04 'int8' 04 04 00 FE 01 00", "overflows int8"},        // 128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new decoder per case, since the descriptions are sent again each time.
    RecordStreamDecoder dec;
    QuerySample got;
    kit::Error e = Decode(dec, Concat({descriptions, Hex(c.value)}), got);
    if (*c.error == 0) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
}

TEST(RecordStreamDecoderTest, MalformedAndHostileStreamsAreRefused) {
  const Bytes qs = QuerySampleDescriptions();
  // Each stream is the QuerySample descriptions (when `described`) followed
  // by the given messages.
  struct Case {
    const char* name;
    bool described;
    const char* messages;
    const char* error;
  };
  // Ids can be read off the hex by halving: FF 8C is 140, so type 70. Field 13 hex is 19, which
  // means index 18, one past the last of the 18 fields. Announced sizes are compared with the
  // bytes left in the message, so 65535 is refused with none left. Field names match by exact
  // case: 'q' is not Query.
  const Case cases[] = {
      {"fixed id described", false, "09 27 03 01 01 01 'x' 00 00 00", "description of reserved type id 20"},
      {"id described twice", true, "0A FF 81 03 01 01 01 'x' 00 00 00", "type id 65 described twice"},
      {"empty description", false, "02 FF 81", "empty type description"},
      {"two kinds in one description", false, "0A FF 81 02 01 00 00 02 01 00 00", "more than one kind"},
      {"undefined value type", false, "03 FF 8C 00", "undefined type id 70"},
      {"fixed type for a record", false, "03 0C 01 78", "type id 6 does not fit QuerySample"},
      {"field type never described", false,
       "21 FF 81 03 01 01 01 'Q' 00 01 02 01 05 'Query' 01 06 00 01 05 'Other' 01 FF 8C 00 00 00 04 FF 82 02 05",
       "undefined type id 70"},
      {"field of the wrong kind", false, "13 FF 81 03 01 00 01 01 01 05 'Query' 01 0C 00 00 00 05 FF 82 01 01 61",
       "type id 6 does not fit Query"},
      {"no field matches", false, "0F FF 81 03 01 00 01 01 01 01 'q' 01 0C 00 00 00 04 FF 82 01 05",
       "matches record QuerySample"},
      {"field beyond the description", true, "04 FF 82 13 05", "field number beyond the 18 fields"},
      {"string longer than the message", true, "06 FF 82 02 FE FF FF", "byte count 65535 exceeds the 0 bytes left"},
      {"list longer than the message", true, "06 FF 82 0E FE FF FF", "list length 65535 exceeds"},
      {"map longer than the message", true, "06 FF 82 11 FE 01 00", "map size 256 exceeds"},
      {"truncated value", true, "06 FF 82 02 05 'db'", "byte count 5 exceeds the 2 bytes left"},
      {"truncated integer", true, "04 FF 82 01 FD", "unexpected end of message"},
      {"integer of 9 bytes", true, "04 FF 82 01 F7", "integer announcing 9 bytes"},
      {"unregistered interface", true, "0D FF 82 0D 08 'main.Foo' 00", "unregistered interface type \"main.Foo\""},
      {"interface type mismatch", true, "0F FF 82 0D 06 'string' 04 02 00 01 00", "type id 2 does not fit string"},
      {"interface value past the message", true, "0D FF 82 0D 06 'string' 0C 7F 00", "interface value size 127"},
      {"interface without leading 0", true, "0F FF 82 0D 06 'string' 0C 02 01 00 00",
       "interface value without its leading 0"},
      {"nested record not terminated", true, "05 FF 82 0F 01 02", "unexpected end of message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStreamDecoder dec;
    QuerySample got;
    kit::Error e = Decode(dec, Concat({c.described ? qs : Bytes{}, Hex(c.messages)}), got);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    // rfind at position 0 tests for a prefix: every refusal in this table names the record stream
    // as its source.
    EXPECT_EQ(e.message().rfind("record stream: ", 0), 0u) << e.message();
  }
}

TEST(RecordStreamDecoderTest, NestingIsBoundedEvenForRecursiveTypes) {
  // 70: record {Next 70, Query uint}; the value nests Next 100 levels deep.
  Bytes stream = Hex("20 FF 8B 03 01 01 01 'N' 00 01 02 01 04 'Next' 01 FF 8C 00 01 05 'Query' 01 06 00 00 00");
  WireWriter value;
  value.Int(70);
  // Each 1 steps to field 0, Next, and so opens one more nested record; the zeros that follow
  // close them.
  for (int i = 0; i < 100; i++) value.Uint(1);
  for (int i = 0; i < 100; i++) value.Uint(0);
  WireWriter framed;
  // Written by hand because no record type here is recursive; the length goes in front of the body
  // as for any message.
  framed.Uint(value.bytes().size());
  framed.Raw(value.bytes());
  stream.insert(stream.end(), framed.bytes().begin(), framed.bytes().end());
  RecordStreamDecoder dec;
  QuerySample got;
  kit::Error e = Decode(dec, stream, got);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("nested deeper than 32 levels"), std::string::npos) << e.message();

  // The same type nested within the limit is read.
  RecordStreamDecoder shallow;
  // The value reads 01 (Next), 01 (its Next), 00 and 00 to close both, then 01 09 for Query = 9 in
  // the outer record. The described name 'N' differs from QuerySample, and that does not matter.
  Bytes ok = Hex("20 FF 8B 03 01 01 01 'N' 00 01 02 01 04 'Next' 01 FF 8C 00 01 05 'Query' 01 06 00 00 00"
                 "09 FF 8C 01 01 00 00 01 09 00");
  ASSERT_FALSE(Decode(shallow, ok, got));
  EXPECT_EQ(got.query, 9u);
}

TEST(RecordStreamDecoderTest, StreamLimitsAreEnforced) {
  // Two map entries and two list entries: neither passes the limit of 3 alone, so the count has to
  // run over the whole message.
  QuerySample four_entries;
  four_entries.internal = {{"a", ""}, {"b", ""}};
  four_entries.failed_rules = {{"x", ""}, {"y", ""}};
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  const Bytes with_entries = Concat(*enc.Encode(four_entries));
  const Bytes descriptions = QuerySampleDescriptions();
  struct Case {
    StreamLimits limits;
    Bytes stream;
    const char* error;
  };
  // Each case lowers a single limit and leaves the others at their defaults. For max_types the
  // five ordinary descriptions just fit and a sixth, for id 71, goes over.
  const Case cases[] = {
      {{.max_elements = 3}, with_entries, "more than 3 list and map entries in one message"},
      {{.max_types = 5}, Concat({descriptions, Hex("0A FF 8D 02 01 01 01 'x' 00 00 00")}), "more than 5 type descriptions"},
      {{.max_fields = 17}, descriptions, "record of more than 17 fields"},  // QuerySample has 18
      {{.max_description_bytes = 100}, descriptions, "type descriptions exceed 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RecordStreamDecoder dec(c.limits);
    QuerySample got;
    kit::Error e = Decode(dec, c.stream, got);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
  }
}

TEST(RecordStreamDecoderTest, EveryMutationOfAValidStreamDecodesOrFailsCleanly) {
  TypeRegistry types;
  RecordStreamEncoder enc(types);
  const Bytes valid = Concat(*enc.Encode(FullQuerySample()));
  int failures = 0;
  for (size_t i = 0; i < valid.size(); i++) {
    // These values hit the length coding: 7F is the largest one-byte number, while 80, F8 and FF
    // announce 128, 8 and 1 following bytes. The last one flips a single bit of the original byte.
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x7F}, std::uint8_t{0x80},
                           std::uint8_t{0xF8}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(valid[i] ^ 0x40)}) {
      Bytes mutated = valid;
      mutated[i] = v;
      RecordStreamDecoder dec;
      QuerySample got;
      // Neither outcome is asserted for a single mutation, since a byte changed inside a text can
      // still give a valid stream. What counts is that every call returns.
      if (Decode(dec, mutated, got)) failures++;
    }
    // Every truncation too.
    RecordStreamDecoder dec;
    QuerySample got;
    // Keeps the first i bytes; with i = 0 the stream is empty and Decode reports that no value
    // came.
    if (Decode(dec, Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(i)), got)) failures++;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace bm::common
