/*
 * Checks how metric names are scrubbed and how a Sample gathers points. Put may come in any order
 * and may repeat a name; Finish sorts the points by name and leaves one per name, the last
 * written. Find and Has work before and after Finish, while counting or iterating a sample that
 * has points needs Finish first.
 */
#include "core/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/panic.h"

namespace bm::core::telemetry {
namespace {

using ::testing::ElementsAre;

struct ScrubCase {
  std::string in;
  std::string name;       // ScrubMetricName
  std::string component;  // ScrubMetricNameComponent
};

// Both functions lower ASCII letters, keep digits and '?', and turn a run of other bytes into one
// '_', or into nothing at the start. They differ on '.': a name keeps it and it ends a run, so
// "a-.-b" gives "a_._b"; in a component it belongs to the run, which gives "a_b". The input with a
// NUL needs its explicit length, or the string would end there.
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

// Doubling each byte gives every replaced one the chance to leave "__". In the name, bytes 0 to 45
// yield nothing and '.', byte 46, comes first; in the component '0', byte 48, does.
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

// "name=value/type" of every point, in iteration order.
std::vector<std::string> Listing(const Sample& s) {
  std::vector<std::string> out;
  for (const Specimen p : s.Points) {
    // Type is itself a character: kGauge prints as g, kCounter as d and kCount as c.
    out.push_back(std::string(p.Name) + "=" + std::to_string(static_cast<int>(p.Value)) + "/" +
                  static_cast<char>(p.Type));
  }
  return out;
}

TEST(SampleTest, FinishSortsByNameAndTheLaterWriteWins) {
  Sample s;
  s.Host = 42;
  s.Timestamp = 1600000000;
  s.Put("mongo.status.uptime", 12, kGauge);
  s.Put("mongo.status.opcounters.insert", 7, kCounter);
  s.Put("mongo.status.uptime", 13, kGauge);
  s.Put("mongo.status.asserts.user", 1, kCounter);
  s.Put("mongo.status.uptime", 14, kCount);  // the last of three writes
  // While building, lookups already see the latest write.
  EXPECT_EQ(s.Find("mongo.status.uptime").Value, 14);
  // A caller that forgets Finish gets a panic here, not a wrong count.
  EXPECT_THROW((void)s.GetNumMetrics(), kit::Panic);
  EXPECT_THROW((void)s.Points.begin(), kit::Panic);

  s.Finish();
  EXPECT_THAT(Listing(s), ElementsAre("mongo.status.asserts.user=1/d", "mongo.status.opcounters.insert=7/d",
                                      "mongo.status.uptime=14/c"));
  EXPECT_EQ(s.GetNumMetrics(), 3u);
  s.Finish();  // a second Finish changes nothing
  EXPECT_EQ(s.GetNumMetrics(), 3u);

  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 3u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1600000000u);
    EXPECT_EQ(o.Rate, 0);
  }
  EXPECT_EQ(obs[2].Name, "mongo.status.uptime");
}

// A missing point has value 0, which a real point may have too, so the empty name is what tells
// them apart. "a." sorts between "a" and "a.b", so a search must not settle for the nearest name
// or for a prefix.
TEST(SampleTest, FindGivesAnEmptyNameForAMissingPointInBothStates) {
  Sample s;
  EXPECT_EQ(s.Find("a").Name, "");
  EXPECT_EQ(s.GetNumMetrics(), 0u);  // an empty sample needs no Finish
  s.Put("a.b", 2, kGauge);
  s.Put("a", 1, kGauge);
  for (bool finished : {false, true}) {
    if (finished) s.Finish();
    EXPECT_TRUE(s.Has("a"));
    EXPECT_FALSE(s.Has("a.")) << finished;
    EXPECT_FALSE(s.Has("")) << finished;
    EXPECT_EQ(s.Find("a.b").Name, "a.b");
    EXPECT_EQ(s.Find("a.b").Value, 2);
    const Specimen missing = s.Find("b");
    EXPECT_TRUE(missing.Name.empty());
    EXPECT_EQ(missing.Value, 0);
  }
}

TEST(SampleTest, PutOnAFinishedSampleKeepsItFinishedAndInOrder) {
  Sample s;
  for (const char* n : {"m.b", "m.d", "m.f"}) s.Put(n, 1, kGauge);
  s.Finish();
  s.Put("m.a", 2, kCount);   // before all
  s.Put("m.e", 3, kCount);   // in between
  s.Put("m.z", 4, kCount);   // after all
  // Value and type are both replaced and the name stays single: m.d goes from 1/g to 5/d.
  s.Put("m.d", 5, kCounter); // replaces
  EXPECT_TRUE(s.Points.finished());
  EXPECT_THAT(Listing(s), ElementsAre("m.a=2/c", "m.b=1/g", "m.d=5/d", "m.e=3/c", "m.f=1/g", "m.z=4/c"));
  EXPECT_EQ(s.Find("m.e").Value, 3);
}

TEST(SampleTest, ManyPointsInAnyOrderWithDuplicatesMatchAMap) {
  // Names of mixed lengths (one a prefix of another), written in a scrambled
  // order with every tenth name written again.
  Sample s;
  std::map<std::string, std::pair<double, uint8_t>> want;
  // 7919 mod 1000 is 919, which shares no factor with 1000, so k runs through 0 to 999 scrambled,
  // then again from i = 1000. Each name is thus written at i and at i + 1000, and the second value
  // must win. For i = 1, k is 919 and the name has 31 letters n.
  for (int i = 0; i < 2000; i++) {
    const int k = (i * 7919) % 1000;
    std::string name = "p." + std::string(static_cast<size_t>(k % 37), 'n') + std::to_string(k);
    const auto type = static_cast<uint8_t>(i % 2 == 0 ? kGauge : kCounter);
    s.Put(name, i, type);
    want[name] = {i, type};
  }
  s.Put("p.", -1, kCount);  // a name that others extend
  want["p."] = {-1, kCount};
  s.Finish();
  // This has to be an ASSERT: with more points than names in the map, the iterator below would run
  // past the end.
  ASSERT_EQ(s.GetNumMetrics(), want.size());
  auto it = want.begin();
  for (const Specimen p : s.Points) {
    ASSERT_EQ(p.Name, it->first);
    EXPECT_EQ(p.Value, it->second.first) << p.Name;
    EXPECT_EQ(p.Type, it->second.second) << p.Name;
    ++it;
  }
}

}  // namespace
}  // namespace bm::core::telemetry
