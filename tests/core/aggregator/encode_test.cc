/*
 * Checks the two encodings of observations: binary records that pack many points behind one
 * header, and single text lines. The binary encoder fills a buffer from an iterator range and
 * moves the iterator past what it has handled, so repeated calls walk through a sample. The tests
 * pin the exact bytes, then the splitting into records, the skipping of names that are too long
 * and the case where nothing fits. Text lines are compared as whole strings.
 */
#include "core/aggregator/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/panic.h"
#include "support/aggregator/records.h"

namespace bm::core::aggregator {
namespace {

using telemetry::Sample;

// Packs the whole sample into records of at most `cap` bytes.
std::vector<std::vector<uint8_t>> PackAll(const Sample& s, size_t cap) {
  // The encoder advances next by reference, so each call resumes where the last one stopped. The
  // buffer is reused, so the bytes in use are copied out before the next call. A count of zero has
  // to end the loop, since a point that cannot fit would leave next in place forever.
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(cap);
  auto next = s.Points.begin();
  while (next != s.Points.end()) {
    Packed p = EncodeObservationsBinbuf(s.Host, s.Timestamp, next, s.Points.end(), buf);
    if (p.count == 0) break;
    out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(p.size));
  }
  return out;
}

// Numbers are big-endian. The header takes 2 + 2 + 8 + 4 = 16 bytes, and a point takes 8 for its
// value, 1 for its type, 1 for the name length and then the name. Here that is 16 + 10 + 3 = 29,
// so the length field counts itself as well.
TEST(BinbufTest, OneObservationRecordIsByteExact) {
  Sample s{7, 1600000000, {}};
  s.Put("a.b", 1.5, telemetry::kGauge);
  s.Finish();
  auto records = PackAll(s, kPacketRecordMax);
  ASSERT_EQ(records.size(), 1u);
  const std::vector<uint8_t> want = {
      0x00, 0x1D, 0x00, 0x01,                          // length 29, one observation
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,  // host
      0x5F, 0x5E, 0x10, 0x00,                          // second 1,600,000,000
      0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5
      0x67, 0x03, 0x61, 0x2E, 0x62,                    // 'g', 3, "a.b"
  };
  EXPECT_EQ(records[0], want);
}

TEST(BinbufTest, LargeSampleSplitsIntoFullRecordsOfOneHeaderEach) {
  // Host and second both have their top bit set, so a signed or narrowed conversion would show up
  // in the parsed record.
  Sample s{0xFEEDFACECAFEBEEFull, 0xFFFFFFF0u, {}};
  for (int i = 0; i < 300; i++) {
    s.Put("mongo.status.metric_" + std::string(i % 40, 'x') + std::to_string(i), i * 0.25 - 7, telemetry::kCounter);
  }
  s.Finish();
  // Points added to the finished sample, as the stages add them: first,
  // in between, last, one that cannot be sent, and one replaced.
  s.Put("a.first", 1, telemetry::kCount);
  s.Put("mongo.status.metric_x150", 2, telemetry::kCount);
  s.Put("mongo.status.metric_" + std::string(300, 'y'), 3, telemetry::kCount);
  s.Put("z.last", 4, telemetry::kCount);
  s.Put("mongo.status.metric_7", 5, telemetry::kGauge);
  auto records = PackAll(s, kPacketRecordMax);
  // With a single record the fullness check below would not run.
  ASSERT_GT(records.size(), 1u);
  std::vector<std::string> sent;
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_LE(records[i].size(), kPacketRecordMax);
    auto r = testsupport::ParseRecord(records[i]);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->host, s.Host);
    EXPECT_EQ(r->ts, s.Timestamp);
    for (const auto& o : r->obs) {
      sent.push_back(o.name);
      const telemetry::Specimen want = s.Find(o.name);
      EXPECT_EQ(o.value, want.Value);
      EXPECT_EQ(o.type, want.Type);
    }
    // Full: the next point would not have fitted.
    if (i + 1 < records.size()) {
      auto nr = testsupport::ParseRecord(records[i + 1]);
      ASSERT_TRUE(nr.ok());
      // The 10 is the fixed part of a point. Adding it and the first name of the next record must
      // exceed the limit, which proves that the encoder did not close this record early.
      EXPECT_GT(records[i].size() + 10 + nr->obs.front().name.size(), kPacketRecordMax);
    }
  }
  // Every point but the over-long one, once, in name order.
  std::vector<std::string> want;
  for (const auto p : s.Points) {
    if (p.Name.size() <= kMaxNameLen) want.emplace_back(p.Name);
  }
  // Comparing whole lists catches a lost, repeated or misplaced point where one record ends and
  // the next begins.
  EXPECT_EQ(sent, want);
  // The loop's 300 names plus a.first, metric_x150, z.last and metric_7 make 304. The 320-byte
  // name is the one left out.
  EXPECT_EQ(want.size(), 304u);
  EXPECT_EQ(want.front(), "a.first");
  EXPECT_EQ(want.back(), "z.last");
  EXPECT_EQ(s.Find("mongo.status.metric_7").Value, 5);
}

// The name length is a single byte, so 255 is its limit. The 256-byte name is skipped, counted and
// reported, and packing goes on in the same record: 16 + 11 + 265 + 11 = 303 bytes for the other
// three.
TEST(BinbufTest, NameOverLengthByteIsDroppedAloneAndTheRestPacked) {
  Sample s{1, 2, {}};
  s.Put("a", 1, telemetry::kGauge);
  s.Put("b" + std::string(254, 'x'), 2, telemetry::kGauge);  // 255 bytes: the longest that fits the field
  s.Put("c" + std::string(255, 'x'), 3, telemetry::kGauge);  // 256 bytes
  s.Put("d", 4, telemetry::kGauge);
  s.Finish();
  std::vector<uint8_t> buf(kStreamRecordMax);
  auto next = s.Points.cbegin();
  Packed p = EncodeObservationsBinbuf(s.Host, s.Timestamp, next, s.Points.cend(), buf);
  EXPECT_EQ(next, s.Points.cend());
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(p.dropped, 1u);
  EXPECT_EQ(p.dropped_name.size(), 256u);
  auto r = testsupport::ParseRecord(std::span(buf.data(), p.size));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->obs.size(), 3u);
  EXPECT_EQ(r->obs[0].name, "a");
  EXPECT_EQ(r->obs[1].name.size(), 255u);
  EXPECT_EQ(r->obs[2].name, "d");
}

// The point needs 36 bytes and the buffer has 35. The encoder must find this out before it writes:
// the fill bytes stay and next does not move, so the point is neither lost nor counted as dropped.
TEST(BinbufTest, FirstPointThatCannotFitYieldsNothing) {
  Sample s{1, 2, {}};
  s.Put("0123456789", 1, telemetry::kGauge);  // needs 16 + 10 + 10 bytes
  s.Finish();
  std::vector<uint8_t> buf(35, 0xAA);
  auto next = s.Points.cbegin();
  Packed p = EncodeObservationsBinbuf(s.Host, s.Timestamp, next, s.Points.cend(), buf);
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(next, s.Points.cbegin());
  EXPECT_EQ(buf, std::vector<uint8_t>(35, 0xAA));
}

// A host of 0 is left out of the line, and any other is printed first as an unsigned number. Type
// 't' is a time in nanoseconds and gets a unit, so 1500 becomes 1.5us; the other types here print
// the bare number. Small values are written out in full too, as 1e-7 shows.
TEST(TextLineTest, LinesReadAsTheAggregatorExpects) {
  struct Case {
    uint64_t host;
    double value;
    uint8_t type;
    std::string want;
  } cases[] = {
      {0, 2, 'c', "x 2 c"},
      {5, 1500, 't', "5 x 1.5us t"},
      {0, 1.5, 'g', "x 1.5 g"},
      {0, 1e6, 'd', "x 1000000 d"},  // never the exponent form
      {0, 0.001, 'g', "x 0.001 g"},
      {0, 1e-7, 'g', "x 0.0000001 g"},
      {18446744073709551615ull, -3, 'g', "18446744073709551615 x -3 g"},
  };
  for (const auto& c : cases) {
    std::string line;
    EncodeObservation(line, c.host, {"x", c.value, c.type});
    EXPECT_EQ(line, c.want);
  }
}

// The type comes from code and not from input, so an unknown one panics. Its letter is appended to
// the message without a blank.
TEST(TextLineTest, UnknownTypeIsAProgrammingError) {
  std::string line;
  try {
    EncodeObservation(line, 0, {"x", 1, 'q'});
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented typeq");
  }
}

}  // namespace
}  // namespace bm::core::aggregator
