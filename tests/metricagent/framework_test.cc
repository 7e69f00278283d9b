/*
 * Checks the agent's small helpers by direct calls, mostly as tables of inputs and expected
 * results, without a service or a clock. They turn outside text and numbers into ids, metric
 * names, limits and paths, and the tables concentrate on the borders between accepted and refused
 * input. The naming test switches a global flag, which it must put back for tests that run later.
 * The last test needs a second thread, because it checks a handshake over two channels.
 */
#include <gtest/gtest.h>

#include <thread>

#include "dbagent/dbagent.h"
#include "metricagent/cts.h"
#include "metricagent/metricagent.h"

namespace bm::metricagent {
namespace {

TEST(FrameworkTest, QueryIdsAreHexWithSixteenCharactersElseNonZeroDecimalElseHex) {
  const struct {
    std::string text;
    bool ok;
    uint64_t id;
  } cases[] = {
      {"42", true, 42},
      {"00000000000000ff", true, 255},
      {"1234567890123456", true, 0x1234567890123456},  // 16 digits read as hexadecimal
      {"0", true, 0},                                  // decimal 0 falls through to hexadecimal
      {"ff", true, 255},
      {"18446744073709551615", true, UINT64_MAX},
      {"184467440737095516150", false, 0},  // too long for 64 bits either way
      {"42,678", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseQueryID(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.id) << c.text;
    }
  }
}

TEST(FrameworkTest, ObjectNamesBecomeOneDigestedComponent) {
  // With digesting on, a run of digits becomes one "?", so Orders2018 and Orders2019 would share a
  // metric.
  dbagent::DigestMetrics = true;
  EXPECT_EQ(ObjectNameToMetricComponent("  Orders2019 \t"), "orders?");
  // Unicode spaces are trimmed too, and a name left empty becomes "_".
  EXPECT_EQ(ObjectNameToMetricComponent("\u3000\u00a0 "), "_");
  EXPECT_EQ(ObjectNameToMetricComponent("a.b c"), "a_b_c");
  EXPECT_EQ(ObjectNameToMetricComponent("\xe2\x80"), "_");  // a cut-off character is not white space
  dbagent::DigestMetrics = false;
  EXPECT_EQ(ObjectNameToMetricComponent("Orders2019"), "orders2019");
  dbagent::DigestMetrics = true;
}

TEST(FrameworkTest, SampleLengthsAreBoundedAndTheImportantOneNeverShorter) {
  // A maximum that is zero, negative or above 63488 becomes 63488. The important length is then
  // held between that maximum and 63488, so {4096, 1000} gives 4096 twice.
  const struct {
    SampleLengths in, out;
  } cases[] = {
      {{0, 100}, {63488, 63488}},
      {{70000, 80000}, {63488, 63488}},
      {{4096, 100}, {4096, 4096}},
      {{4096, 1000}, {4096, 4096}},
      {{4096, 16384}, {4096, 16384}},
      {{-5, 0}, {63488, 63488}},
  };
  for (const auto& c : cases) {
    auto got = BoundSampleLengths(c.in);
    EXPECT_EQ(got.max, c.out.max) << c.in.max << "," << c.in.important;
    EXPECT_EQ(got.important, c.out.important) << c.in.max << "," << c.in.important;
  }
}

TEST(FrameworkTest, CredentialsFilePlaceholdersAndHostTags) {
  EXPECT_EQ(ExpandCredentialsFile("/etc/creds-%t-%h.json", 42, "mongo"), "/etc/creds-mongo-42.json");
  EXPECT_EQ(ExpandCredentialsFile("%h%h", 7, "mongo"), "77");
  EXPECT_TRUE(ValidHostTag("prod"));
  EXPECT_TRUE(ValidHostTag("a#b_c,d-E9"));
  EXPECT_FALSE(ValidHostTag("eu west"));
  EXPECT_FALSE(ValidHostTag(""));
  EXPECT_FALSE(ValidHostTag("x\ny"));
}

TEST(FrameworkTest, QueryIdWhitelistReadsFalseForUnknownIds) {
  QueryIdWhitelist w;
  w.Set(42, true);
  w.Set(7, false);
  EXPECT_TRUE(w.Get(42));
  EXPECT_FALSE(w.Get(7));
  EXPECT_FALSE(w.Get(1));
}

TEST(CtsCloserTest, ClosingAsksTheLinkToStopAndWaitsForIt) {
  CtsCloser empty;
  empty.Close();  // nothing stored: returns at once

  CtsCloser closer;
  auto request = kit::MakeChan<bool>(0);
  auto completed = kit::MakeChan<bool>(0);
  closer.Store(request, completed);
  std::atomic<bool> link_stopped{false};
  std::thread link([&] {
    request->Recv();
    link_stopped = true;
    completed->Close();
  });
  closer.Close();
  // Checked before the join: the flag is set before completed closes, so seeing it here proves
  // that Close() waited.
  EXPECT_TRUE(link_stopped);
  link.join();
}

}  // namespace
}  // namespace bm::metricagent
