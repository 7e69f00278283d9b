#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace bm::core::telemetry {
namespace {

struct ScrubCase {
  std::string in;
  std::string name;       // ScrubMetricName
  std::string component;  // ScrubMetricNameComponent
};

TEST(ScrubTest, FollowsTheByteRules) {
  const ScrubCase cases[] = {
      {"", "", ""},
      {"Foo Bar-1", "foo_bar_1", "foo_bar_1"},
      {"a__b", "a_b", "a_b"},
      {"___", "", ""},
      {"---", "", ""},
      {" lead", "lead", "lead"},
      {"_", "", ""},
      {"a.b", "a.b", "a_b"},
      {"Read.Latency (ms)", "read.latency_ms_", "read_latency_ms_"},
      {"a?b", "a?b", "a?b"},
      {"a\xc3\xa9", "a_", "a_"},             // both bytes of a two-byte letter become one "_"
      {"\xc3\xa9x", "x", "x"},               // ... and nothing at the start
      {"ZZ9.\x01.q", "zz9._.q", "zz9_q"},
      {"a-.-b", "a_._b", "a_b"},
      {std::string("n\0ul", 4), "n_ul", "n_ul"},
      {"AbCxYz0189", "abcxyz0189", "abcxyz0189"},
      {"@[`{", "", ""},                      // the bytes just outside the letter ranges
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
  }
}

TEST(ScrubTest, NeverStartsWithOrDoublesTheUnderscoreForAnyByte) {
  std::string all;
  for (int b = 0; b < 256; b++) {
    all += static_cast<char>(b);
    all += static_cast<char>(b);
  }
  for (const std::string& out : {ScrubMetricName(all), ScrubMetricNameComponent(all)}) {
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.front(), '_');
    EXPECT_EQ(out.find("__"), std::string::npos);
    for (char c : out) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '?' || c == '.');
  }
  EXPECT_EQ(ScrubMetricNameComponent(all).find('.'), std::string::npos);
}

TEST(DigestNumbersTest, TurnsEachDigitRunIntoOneQuestionMark) {
  EXPECT_EQ(DigestNumbers("db2024_07x12"), "db?_?x?");
  EXPECT_EQ(DigestNumbers("007"), "?");
  EXPECT_EQ(DigestNumbers("no digits"), "no digits");
  EXPECT_EQ(DigestNumbers(""), "");
  EXPECT_EQ(DigestNumbers("\xd9\xa3x1"), "\xd9\xa3x?");  // only ASCII digits count
  // What DigestNumbers makes survives a later scrub.
  EXPECT_EQ(ScrubMetricName(DigestNumbers("Shard01.Coll22")), "shard?.coll?");
}

TEST(SampleTest, ObservationsCarryTheSampleHostAndTimeStamp) {
  Sample s;
  s.Host = 42;
  s.Timestamp = 1600000000;
  EXPECT_TRUE(s.GetObservations().empty());
  s.Put("mongo.status.uptime", 12, kGauge);
  s.Put("mongo.status.opcounters.insert", 7.5, kCounter);
  s.Put("mongo.status.uptime", 13, kGauge);  // replaces
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("mongo.status.uptime"));
  EXPECT_FALSE(s.Has("mongo.status"));
  EXPECT_EQ(s.Points.at("mongo.status.uptime").Name, "mongo.status.uptime");
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1600000000u);
    EXPECT_EQ(o.Rate, 0);
  }
  EXPECT_EQ(obs[0].Name, "mongo.status.opcounters.insert");
  EXPECT_EQ(obs[0].Value, 7.5);
  EXPECT_EQ(obs[0].Type, 'd');
  EXPECT_EQ(obs[1].Value, 13);
  EXPECT_EQ(obs[1].Type, 'g');
}

}  // namespace
}  // namespace bm::core::telemetry
