/*
 * Runs SendToAggregator on its own thread against a UDP listener and checks what arrives, what is
 * logged and how the task ends. Samples go in through a channel, and closing that channel ends the
 * task, which then sends 1 on the exit channel. The address in use first gets an empty probe
 * datagram, so a test takes that off before it reads data. Waits run on a fake clock, which stands
 * still unless a test moves it. The death tests cover address lists that leave nothing to send to.
 */
#include "common/aggregator/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/aggregator/records.h"
#include "support/aggregator/reply_points.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace bm::common::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using core::telemetry::Sample;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kSec = 1600000000;
// Half a second into kSec: a sample stamped kSec belongs to the current second, one stamped kSec -
// 1 to a past one.
const kit::WallTime kStart = kit::WallTime(seconds(kSec)) + milliseconds(500);
const char kLocalSocket[] = "/var/run/brackenmoor/bm-aggregator/bm-aggregator.sock";

// The serverStatus numbers of a real 4.2.8 server, flattened to dotted names
// under "mongo.status." and scrubbed, with their values.
std::map<std::string, double> StatusPoints() {
  std::map<std::string, double> out;
  testsupport::AddReplyPoints("serverStatus-4.2.8-rs-primary.json", "mongo.status", out);
  return out;
}


class TaskTest : public ::testing::Test {
 protected:
  void Run(std::vector<std::string> addresses, bool binary) {
    // The addresses are captured by value because the thread outlives this call. The members are
    // reached through this, so the thread must be joined before the fixture goes away.
    task_ = std::thread([this, addresses, binary] {
      SendToAggregator(
          addresses, binary, "bm-mongo-metrics", samples_, exited_,
          [this](const std::string& name) {
            // Written from the task without a lock, so a test may read checkins_ only after
            // joining the thread.
            checkins_.push_back(name);
            return [this] { checkins_.push_back("exit"); };
          },
          clock_);
    });
  }
  void TearDown() override {
    // Closing comes before the join, which would otherwise wait for a task that still waits for
    // samples. Some tests have already closed the channel or joined the thread, so both steps must
    // bear a repeat.
    samples_->Close();
    if (task_.joinable()) task_.join();
  }

  bm::testing::LogCapture log_;
  testsupport::UdpListener listener_;
  kit::FakeClock clock_{kStart};
  SampleChan samples_ = kit::MakeChan<Sample>(400);
  ExitChan exited_ = kit::MakeChan<int>(1);  // the main task took the token out
  std::vector<std::string> checkins_;
  std::thread task_;
};

TEST_F(TaskTest, EveryPointOfARealStatusSampleReachesTheAggregator) {
  const auto points = StatusPoints();
  ASSERT_GT(points.size(), 1000u);
  Run({kLocalSocket, listener_.Address()}, true);
  auto probe = listener_.Recv();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->empty());

  Sample s{12345, kSec - 1, {}};  // a past second: no pacing
  // The types go round by position: the fourth point has i = 3 and gets 'g' again. The map is
  // ordered, so the second loop below meets the points in the same order and expects the same
  // types.
  uint8_t types[] = {'g', 'd', 'c'};
  size_t i = 0;
  for (const auto& [name, value] : points) s.Put(name, value, types[i++ % 3]);
  samples_->Send(std::move(s));

  std::map<std::string, testsupport::RecordObservation> got;
  size_t datagrams = 0;
  // One more than the points sent, for the sender's own count of them.
  while (got.size() < points.size() + 1) {
    auto d = listener_.Recv();
    ASSERT_TRUE(d) << "only " << got.size() << " observations arrived";
    datagrams++;
    ASSERT_LE(d->size(), 508u);
    auto r = testsupport::ParseRecord(*d);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->host, 12345u);
    EXPECT_EQ(r->ts, kSec - 1);
    // A name that arrives twice fails here; otherwise repeats could go unnoticed, because got
    // keeps one entry per name.
    for (auto& o : r->obs) EXPECT_TRUE(got.emplace(o.name, o).second) << "twice: " << o.name;
  }
  EXPECT_GT(datagrams, 100u);
  i = 0;
  for (const auto& [name, value] : points) {
    ASSERT_TRUE(got.count(name)) << name;
    // An exact comparison: the binary record must carry the value without any rounding.
    EXPECT_EQ(got[name].value, value) << name;
    EXPECT_EQ(got[name].type, types[i++ % 3]) << name;
  }
  // The dashes of the agent name turn into underscores in the metric name. The count covers the
  // sample's points and not itself.
  const auto& self = got["agents.bm_mongo_metrics.metrics_sent.count"];
  EXPECT_EQ(self.value, static_cast<double>(points.size()));
  EXPECT_EQ(self.type, 'c');

  samples_->Close();
  EXPECT_EQ(exited_->RecvFor(testing::kPatience), 1);
  // Joined here and not left to TearDown, since checkins_ is read next.
  task_.join();
  EXPECT_THAT(checkins_, ElementsAre("aggregator.SendToAggregator", "exit"));
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr(std::string("Ignoring aggregator URI ") + kLocalSocket +
                              ": socket type not supported by OS\n"));
  EXPECT_THAT(text, HasSubstr("Using aggregator URI " + listener_.Address() + "\n"));
}

TEST_F(TaskTest, UnresolvableHostsAreRetriedEvery300msFor4sInAll) {
  // Empty labels make the resolver refuse the names without a name server.
  Run({"bad..host:8034", "bad..host:8035", listener_.Address()}, true);
  int sleeps = 0;
  for (;;) {
    ASSERT_TRUE(clock_.WaitForTimers(1));  // a retry wait, or the sender's step timer
    // The probe is looked for before the clock moves, so the sender's own timer is not counted as
    // one more retry wait.
    if (!listener_.Drain().empty()) break;  // the probe of the third address
    clock_.Advance(milliseconds(300));
    sleeps++;
    // Ends the test if the task never gives up on the bad addresses.
    ASSERT_LT(sleeps, 100);
  }
  // Given up once more than 4 s passed: after 14 waits (4.2 s); the second
  // address then gets a single attempt.
  EXPECT_EQ(sleeps, 14);
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI bad..host:8034: lookup bad..host"));
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI bad..host:8035: lookup bad..host"));
  EXPECT_THAT(text, HasSubstr("Using aggregator URI " + listener_.Address()));
}

TEST_F(TaskTest, TextLinesWhenTheBinaryProtocolIsOff) {
  Run({listener_.Address()}, false);
  ASSERT_TRUE(listener_.Recv());  // the probe
  Sample s{7, kSec, {}};
  s.Put("mongo.status.connections.current", 12, 'g');
  samples_->Send(std::move(s));
  auto d = listener_.Recv();
  ASSERT_TRUE(d);
  // Each line is host, name, value and type. The sender's own count comes first, and is 1 for the
  // single point.
  EXPECT_EQ(std::string(d->begin(), d->end()),
            "7 agents.bm_mongo_metrics.metrics_sent.count 1 c\n7 mongo.status.connections.current 12 g\n");
  samples_->Close();
  EXPECT_EQ(exited_->RecvFor(testing::kPatience), 1);
}

class FatalTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh up to the death test, so threads of the
  // parent can't disturb it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The fake clock never moves: a run that waited before giving up would hang.
TEST_F(FatalTest, OnlyALocalSocketAddressEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        kit::FakeClock clock(kStart);
        SendToAggregator({kLocalSocket}, true, "bm-mongo-metrics", kit::MakeChan<Sample>(1), kit::MakeChan<int>(1),
                         {}, clock);
      },
      ::testing::ExitedWithCode(1),
      std::string("Ignoring aggregator URI ") + kLocalSocket +
          ": socket type not supported by OS\n.*\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs\n$");
}

TEST_F(FatalTest, NoAddressAtAllIsFatal) {
  EXPECT_EXIT(SendToAggregator({}, true, "a", kit::MakeChan<Sample>(1), kit::MakeChan<int>(1)),
              ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

}  // namespace
}  // namespace bm::common::aggregator
