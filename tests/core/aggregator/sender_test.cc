/*
 * Drives the aggregator senders over real sockets with a clock the tests move by hand, and reads
 * back what arrived. PacedTest calls OnSample and OnTick of a PacedSender directly, so a test
 * picks the moment of each step; LoopTest runs the sender loop on its own thread and moves the
 * clock a millisecond at a time. Records drains the UDP listener, so each call gives what came
 * since the last one and a count checked after a step belongs to that step. The token, text and
 * stream tests run a sender on the test's own thread, so their samples must be queued before the
 * call.
 */
#include "core/aggregator/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/encode.h"
#include "kit/panic.h"
#include "support/aggregator/records.h"
#include "support/chan_within.h"

namespace bm::core::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using telemetry::Sample;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr ts::Ts kSec = 1600000000;
// The offset may run past a second: At(milliseconds(1000)) is the start of kSec + 1, the same
// instant as At(milliseconds(0), kSec + 1).
kit::WallTime At(kit::Duration into_second, int64_t second = kSec) { return kit::WallTime(seconds(second)) + into_second; }

// Keeps the printed lines so that a test can count them. Fatal must not return, so it throws,
// which leaves the call under test without ending the process. The vector has no lock; the logger
// is used on the test's own thread, and LoopTest passes a null logger instead.
class CaptureLogger : public Logger {
 public:
  void Print(const std::string& msg) override { lines.push_back(msg); }
  [[noreturn]] void Fatal(const std::string& msg) override { throw std::runtime_error("fatal: " + msg); }
  std::vector<std::string> lines;
};

// The first point has the bare name and the others add a number, so OnePoint("early", kSec, 400)
// holds early, early.1 and so on up to early.399. FirstNames relies on that shared prefix.
Sample OnePoint(const std::string& name, ts::Ts t = kSec, size_t points = 1) {
  Sample s{42, t, {}};
  s.Put(name, 1, telemetry::kGauge);
  for (size_t i = 1; i < points; i++) s.Put(name + "." + std::to_string(i), static_cast<double>(i), telemetry::kGauge);
  return s;
}

// Every record the listener holds by now, parsed.
std::vector<testsupport::Record> Records(testsupport::UdpListener& l) {
  std::vector<testsupport::Record> out;
  // Draining takes the datagrams off the listener, so a later call no longer sees them. A record
  // that fails to parse is reported and left out, and the others are still returned.
  for (auto& d : l.Drain()) {
    EXPECT_LE(d.size(), kPacketRecordMax);
    auto r = testsupport::ParseRecord(d);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) out.push_back(std::move(*r));
  }
  return out;
}

// The distinct first names of the records, in arrival order: one per sample
// when each test sample has one name prefix.
std::vector<std::string> FirstNames(const std::vector<testsupport::Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    const std::string& n = r.obs.front().name;
    // A name that starts with the last kept one is a further record of the same sample: after
    // early, a record that begins at early.57 adds nothing. So a sample's name must not be a
    // prefix of the name of the sample that follows it.
    if (out.empty() || n.rfind(out.back(), 0) != 0) out.push_back(n);
  }
  return out;
}

// Wires a PacedSender to the fixture's client, logger and clock: a test steers time through clock_
// and sees the output through listener_. The sender keeps using these members, so it must be gone
// before the fixture is, which holds as long as it is a local of the test body.
class PacedTest : public ::testing::Test {
 protected:
  // After a failed ASSERT here gtest skips the test body, so the bodies use client_ without a null
  // check.
  void SetUp() override {
    auto c = UDPClient("udp", listener_.Address());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
  }
  std::unique_ptr<PacedSender> Sender(const std::string& agent = "") {
    return std::make_unique<PacedSender>(*client_, SelfCountName(agent), &logger_, clock_);
  }

  testsupport::UdpListener listener_;
  std::unique_ptr<Client> client_;
  // 100 ms into kSec lies after the quiet first 29 ms and before the 725 ms mark, so a sample of
  // kSec is held for a tick while one of kSec - 1 is already due.
  kit::FakeClock clock_{At(milliseconds(100))};
  CaptureLogger logger_;
};

TEST_F(PacedTest, SampleOfAnEarlierSecondGoesAtOnce) {
  auto p = Sender();
  p->OnSample(OnePoint("old", kSec - 1));
  EXPECT_THAT(FirstNames(Records(listener_)), ElementsAre("old"));
  EXPECT_EQ(p->Pending(), 0u);
}

TEST_F(PacedTest, SampleOfTheCurrentSecondWaitsForALaterTick) {
  auto p = Sender();
  p->OnSample(OnePoint("now"));
  EXPECT_THAT(Records(listener_), IsEmpty());
  clock_.AdvanceTo(At(milliseconds(129)));
  p->OnTick();
  EXPECT_THAT(FirstNames(Records(listener_)), ElementsAre("now"));
}

TEST_F(PacedTest, NothingLeavesInTheFirst29msThenAtLeastOneSamplePerStep) {
  clock_.AdvanceTo(At(milliseconds(1000)));  // the next second starts
  auto p = Sender();
  p->OnSample(OnePoint("a", kSec + 1));
  p->OnSample(OnePoint("b", kSec + 1));
  clock_.AdvanceTo(At(milliseconds(20), kSec + 1));
  p->OnTick();
  clock_.AdvanceTo(At(milliseconds(29), kSec + 1));
  p->OnTick();
  EXPECT_THAT(Records(listener_), IsEmpty());
  // 1 ms past the start of the window the share is 0 points, still one goes.
  clock_.AdvanceTo(At(milliseconds(30), kSec + 1));
  p->OnTick();
  // Just a goes although b waits too: the minimum is one sample per step, in order of arrival.
  EXPECT_THAT(FirstNames(Records(listener_)), ElementsAre("a"));
}

TEST_F(PacedTest, EachStepReleasesAtMostTheCapAndAfter725msEverything) {
  auto p = Sender();
  // Twenty samples of one point, sa to st. No name is a prefix of another, so FirstNames counts
  // the samples.
  for (int i = 0; i < 20; i++) p->OnSample(OnePoint("s" + std::string(1, static_cast<char>('a' + i))));
  // 371 ms into the window the share (51 points) exceeds the cap: 6 go.
  clock_.AdvanceTo(At(milliseconds(400)));
  // The share grows with the time since 29 ms: 371 / 725 of a rate of 100 points is 51.
  p->OnTick();
  EXPECT_THAT(FirstNames(Records(listener_)), SizeIs(6));
  clock_.AdvanceTo(At(milliseconds(429)));
  p->OnTick();
  EXPECT_THAT(FirstNames(Records(listener_)), SizeIs(6));
  // 1 ms after the 725 ms mark the cap no longer holds: the remaining 20 - 6 - 6 = 8 samples leave
  // in one tick.
  clock_.AdvanceTo(At(milliseconds(726)));
  p->OnTick();
  EXPECT_THAT(FirstNames(Records(listener_)), SizeIs(8));
  EXPECT_EQ(p->Pending(), 0u);
}

TEST_F(PacedTest, LateSampleFlushesPendingThenUpdatesTheRateAndGoesAtOnce) {
  auto p = Sender();
  p->OnSample(OnePoint("early", kSec, 400));
  EXPECT_THAT(Records(listener_), IsEmpty());
  // Past 725 ms a sample of the current second is late, so OnSample has to send without any tick.
  clock_.AdvanceTo(At(milliseconds(800)));
  p->OnSample(OnePoint("late"));
  auto names = FirstNames(Records(listener_));
  EXPECT_THAT(names, ElementsAre("early", "late"));
  // The rate starts at 100 and moves a fifteenth of the way to the new count: (400 + 1400) / 15 =
  // 120. The point of the late sample is not in it, as 401 would give about 120.07.
  EXPECT_DOUBLE_EQ(p->ObsPerCycle(), (400 + 14 * 100.0) / 15);
}

TEST(PerStepCapTest, FollowsTheSmoothedRate) {
  struct Case {
    double obs_per_cycle;
    int64_t cap;
  } cases[] = {{100, 6}, {0, 0}, {120, 7}, {1400, 84}, {16.67, 1}, {8.33, 0}};
  for (const auto& c : cases) EXPECT_EQ(PerStepCap(c.obs_per_cycle), c.cap) << c.obs_per_cycle;
}

TEST_F(PacedTest, SelfCountPointHoldsThePointsOfItsSample) {
  auto p = Sender("bm-mongo-metrics");
  // Stamped one second back, so it goes at once and the test needs no tick.
  Sample s{9, kSec - 1, {}};
  s.Put("a", 1, telemetry::kGauge);
  s.Put("b", 2, telemetry::kCounter);
  s.Put("c", 3, telemetry::kCount);
  p->OnSample(std::move(s));
  p->OnSample(Sample{9, kSec - 1, {}});  // an empty sample gains nothing and sends nothing
  auto rs = Records(listener_);
  ASSERT_THAT(rs, SizeIs(1));
  ASSERT_THAT(rs[0].obs, SizeIs(4));
  const auto& self = rs[0].obs[1];  // records keep name order here
  // The dashes of the agent name come out as underscores. The name sorts after a and before b,
  // hence index 1.
  EXPECT_EQ(self.name, "agents.bm_mongo_metrics.metrics_sent.count");
  // 3 and not 4: the self-count point leaves itself out.
  EXPECT_EQ(self.value, 3.0);
  EXPECT_EQ(self.type, 'c');

  // An empty agent name gives a sender that adds no self-count point.
  auto plain = Sender("");
  Sample t{9, kSec - 1, {}};
  t.Put("a", 1, telemetry::kGauge);
  plain->OnSample(std::move(t));
  rs = Records(listener_);
  ASSERT_THAT(rs, SizeIs(1));
  EXPECT_THAT(rs[0].obs, SizeIs(1));
}

TEST_F(PacedTest, OverlongNameIsDroppedAloneAndLoggedAtMostOncePerMinute) {
  auto p = Sender();
  // The name of 5 + 300 = 305 bytes stands between two short ones, which shows that the points
  // after it survive as well as those before.
  auto sample = [] {
    Sample s{1, kSec - 1, {}};
    s.Put("keep.one", 1, telemetry::kGauge);
    s.Put("long." + std::string(300, 'n'), 2, telemetry::kGauge);
    s.Put("keep.two", 3, telemetry::kGauge);
    return s;
  };
  p->OnSample(sample());
  ASSERT_THAT(logger_.lines, SizeIs(1));
  EXPECT_THAT(logger_.lines[0], HasSubstr("dropped 1 metrics whose names exceed 255 bytes, the first of 305 bytes"));
  // The samples come at 0, 59 and 61 seconds. The second falls within a minute of the first line
  // and stays silent; the third is past it and logs again.
  clock_.Advance(seconds(59));
  p->OnSample(sample());
  EXPECT_THAT(logger_.lines, SizeIs(1));
  clock_.Advance(seconds(2));
  p->OnSample(sample());
  EXPECT_THAT(logger_.lines, SizeIs(2));
  // The log limit has no effect on sending: all three samples arrive, each with its two short
  // names.
  auto rs = Records(listener_);
  ASSERT_THAT(rs, SizeIs(3));
  for (const auto& r : rs) {
    ASSERT_THAT(r.obs, SizeIs(2));
    EXPECT_EQ(r.obs[0].name, "keep.one");
    EXPECT_EQ(r.obs[1].name, "keep.two");
  }
}

TEST_F(PacedTest, FailedWritesAreLoggedAtMostOncePerMinute) {
  auto p = Sender();
  (void)client_->Close();
  p->OnSample(OnePoint("x", kSec - 1, 100));  // several records, each failing
  p->OnSample(OnePoint("y", kSec - 1));
  // The clock stands still, so the failures of both samples fall within one minute and leave a
  // single line.
  ASSERT_THAT(logger_.lines, SizeIs(1));
  EXPECT_THAT(logger_.lines[0], HasSubstr("written) to aggregator: write udp: use of closed socket"));
}

// The loop on the injected clock, through the public sender.
class LoopTest : public ::testing::Test {
 protected:
  // The channel must exist before the thread starts, because the loop is handed samples_ right
  // away. Each test has to call Start, since TearDown closes samples_ without a null check.
  void Start(size_t queue_capacity) {
    samples_ = kit::MakeChan<Sample>(queue_capacity);
    task_ = std::thread([this] {
      SendToAggregatorBinbuf(samples_, exited_, listener_.Address(), "", nullptr, clock_);
    });
  }
  // Closing the queue is what ends the loop, so it comes before the join. The join must happen
  // before the members are destroyed: the thread works on the clock and the channels, and
  // destroying a joinable std::thread terminates the process. When a test has closed the queue
  // itself, this is a second Close.
  void TearDown() override {
    samples_->Close();
    if (task_.joinable()) task_.join();
  }

  // Moves the clock 1 ms on; when a step fell due, waits until the sender
  // has either sent something or armed its next step, and gives what it sent.
  std::vector<testsupport::Record> Step() {
    // Read before the clock moves: a timer that was armed here and is gone after the advance has
    // fired, and then there is a reaction to wait for. Otherwise Step returns without waiting.
    const bool due = clock_.PendingTimers() > 0;
    clock_.Advance(milliseconds(1));
    if (!due || clock_.PendingTimers() > 0) return Records(listener_);
    std::vector<testsupport::Record> got;
    const bool acted = testing::WaitUntil([&] {
      // Each poll drains the listener and overwrites got. Nothing is lost by that, because the
      // wait ends at the first poll that finds a record.
      got = Records(listener_);
      return !got.empty() || clock_.PendingTimers() > 0;
    });
    EXPECT_TRUE(acted) << "the sender neither sent nor armed a step";
    return got;
  }

  testsupport::UdpListener listener_;
  kit::FakeClock clock_{At(milliseconds(100))};
  SampleChan samples_;
  // Room for one token lets the loop put it and finish even when the test does not receive it, so
  // the join in TearDown cannot hang on it.
  ExitChan exited_ = kit::MakeChan<int>(1);
  std::thread task_;
};

TEST_F(LoopTest, EarlySampleIsReleasedByTheNextStepInsideTheWindow) {
  Start(0);  // hand-over: Send returns once the sender has taken the sample
  // The first step has to be armed while the clock still reads 100 ms, or the bounds checked at
  // the end would not hold.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_TRUE(testing::SendWithin(*samples_, OnePoint("now")));
  ASSERT_TRUE(testing::SendWithin(*samples_, Sample{42, kSec, {}}));  // taken only after the first one was handled
  EXPECT_THAT(Records(listener_), IsEmpty());
  std::vector<testsupport::Record> got;
  while (got.empty() && clock_.Now() < At(milliseconds(1000))) got = Step();
  EXPECT_THAT(FirstNames(got), ElementsAre("now"));
  // The first step comes 29 ms plus a random phase below 29 ms after the start.
  EXPECT_GE(clock_.Now(), At(milliseconds(100) + kPaceStep));
  // The upper bound is included because the clock moves in whole milliseconds: a step due at 157.4
  // ms is seen at 158 ms.
  EXPECT_LE(clock_.Now(), At(milliseconds(100) + 2 * kPaceStep));
}

TEST_F(LoopTest, AnIdleSenderHoldsNoStepTimerAndStepsResumeInPhase) {
  Start(0);
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the first step, armed at the start
  // One sample of the current second, stepped out; the time of its step
  // (rounded up to the millisecond, by the same fraction each time).
  auto released_at = [&](const std::string& name) {
    // The sample carries the clock's own second. One of an earlier second would be sent at once
    // and say nothing about the steps.
    EXPECT_TRUE(testing::SendWithin(*samples_, OnePoint(name, ts::FromTime(clock_.Now()))));
    EXPECT_TRUE(clock_.WaitForTimers(1)) << "no step armed for a pending sample";
    std::vector<testsupport::Record> got;
    while (got.empty() && clock_.PendingTimers() > 0) got = Step();
    EXPECT_THAT(FirstNames(got), ElementsAre(name));
    return clock_.Now();
  };
  const kit::WallTime first = released_at("a");
  // Nothing pending: the step that sent it armed no other.
  EXPECT_FALSE(clock_.WaitForTimers(1, milliseconds(200)));
  clock_.AdvanceTo(At(milliseconds(300), kSec + 1));
  const kit::WallTime second = released_at("b");
  EXPECT_GT(second, At(milliseconds(300), kSec + 1));
  // If a goes at 150 ms, b can go at 1310 ms, since 1160 ms is 40 steps of 29 ms. A loop that
  // started a fresh phase after the pause would miss this grid.
  EXPECT_EQ((second - first) % kPaceStep, kit::Duration(0));
}

TEST_F(LoopTest, ClosedQueueSendsEveryPendingSampleBeforeTheToken) {
  // The clock does not move in this test, so no step can release the samples; the close alone has
  // to.
  Start(4);
  samples_->Send(OnePoint("a"));
  samples_->Send(OnePoint("b"));
  samples_->Close();
  EXPECT_EQ(exited_->RecvFor(testing::kPatience), 1);
  EXPECT_THAT(FirstNames(Records(listener_)), ElementsAre("a", "b"));
  task_.join();
}

TEST(TokenTest, PanickingRunsLeaveTheTokenAloneAndTheDrainingRunPutsItOnce) {
  testsupport::UdpListener l;
  auto samples = kit::MakeChan<Sample>(4);
  auto exited = kit::MakeChan<int>(1);
  Sample bad{1, kSec, {}};
  // No sender can write a point of type q, so the run that takes this sample panics.
  bad.Put("x", 1, 'q');
  for (int run = 0; run < 2; run++) {  // a supervisor would run it again each time
    // A run takes the bad sample off the queue before it panics, so the next run does not meet it
    // again.
    samples->Send(bad);
    EXPECT_THROW(SendToAggregator(samples, exited, l.Address(), "", nullptr), kit::Panic);
    EXPECT_EQ(exited->Len(), 0u);
  }
  samples->Close();
  SendToAggregator(samples, exited, l.Address(), "", nullptr);
  EXPECT_EQ(exited->TryRecv(), 1);
}

TEST(TextSenderTest, LinesGoInDatagramsOfAbout508Bytes) {
  testsupport::UdpListener l;
  // The sender runs on this thread after the samples are queued, so the queue needs room for all
  // three; a Send to a full queue would wait forever.
  auto samples = kit::MakeChan<Sample>(4);
  auto exited = kit::MakeChan<int>(1);
  Sample small{5, kSec, {}};
  small.Put("a", 1, telemetry::kGauge);
  small.Put("b", 1500, telemetry::kTiming);
  samples->Send(std::move(small));
  samples->Send(Sample{5, kSec, {}});  // skipped
  // With a first field of 0 the lines begin with the name, where the sample above has its 5 in
  // front.
  Sample big{0, kSec, {}};
  for (int i = 0; i < 100; i++) big.Put("mongo.status.metric" + std::to_string(1000 + i), i, telemetry::kCounter);
  samples->Send(std::move(big));
  samples->Close();
  SendToAggregator(samples, exited, l.Address(), "bm-mongo-metrics", nullptr);
  EXPECT_EQ(exited->TryRecv(), 1);

  auto first = l.Recv();
  ASSERT_TRUE(first);
  // The timing value 1500 is written as 1.5us, and the self-count line stands in name order. The
  // datagram ends with its sample and is not filled up from the next one.
  EXPECT_EQ(std::string(first->begin(), first->end()),
            "5 a 1 g\n5 agents.bm_mongo_metrics.metrics_sent.count 2 c\n5 b 1.5us t\n");
  std::string joined;
  int datagrams = 0;
  while (auto d = l.Recv(milliseconds(0))) {
    std::string text(d->begin(), d->end());
    datagrams++;
    if (text.back() != '\n') {
      EXPECT_GE(text.size(), kPacketRecordMax);  // a full datagram ends without its newline
      text += '\n';
    }
    joined += text;
  }
  EXPECT_GT(datagrams, 1);
  EXPECT_THAT(joined, HasSubstr("mongo.status.metric1000 0 d\nmongo.status.metric1001 1 d\n"));
  EXPECT_THAT(joined, HasSubstr("agents.bm_mongo_metrics.metrics_sent.count 100 c\n"));
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 101);
}

// A byte stream over a socket pair: records go back to back.
class StreamClient : public Client {
 public:
  // The descriptor is borrowed: Close leaves it open, and the test closes both ends itself.
  explicit StreamClient(int fd) : fd_(fd) {}
  kit::Error Close() override { return {}; }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {}
  // Makes one write call, which may take fewer bytes than given; the returned count tells the
  // caller how far it got.
  WriteResult Write(std::span<const uint8_t> b) override {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) return {0, kit::ErrnoError("write", errno)};
    return {static_cast<size_t>(n), {}};
  }

 private:
  int fd_;
};

TEST(StreamSenderTest, RecordsOfUpTo7735BytesFollowEachOther) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Nobody reads until the sender has returned, so the socket buffer must hold the whole output,
  // or the write would block this thread for good.
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  StreamClient client(fds[0]);
  kit::Chan<Sample> samples(1);
  Sample s{3, kSec, {}};
  for (int i = 0; i < 500; i++) s.Put("mongo.status.stream.metric" + std::to_string(i), i, telemetry::kGauge);
  samples.Send(std::move(s));
  samples.Close();
  kit::FakeClock clock(At(milliseconds(0)));
  // Returns once the closed queue is empty. The write end is closed after it, because the read
  // loop below ends only at end of file.
  RunStreamSender(client, samples, "bm-mongo-metrics", nullptr, clock);
  ::close(fds[0]);

  std::vector<uint8_t> all;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
  ::close(fds[1]);
  size_t off = 0, points = 0, records = 0;
  while (off < all.size()) {
    ASSERT_GE(all.size() - off, 2u);
    // Two length bytes, high byte first, which count themselves: 01 2C is a record of 300 bytes,
    // 298 of them after the length, and the next record starts 300 bytes on.
    size_t len = size_t(all[off]) << 8 | all[off + 1];
    ASSERT_LE(len, kStreamRecordMax);
    ASSERT_LE(len, all.size() - off);
    auto r = testsupport::ParseRecord(std::span(all.data() + off, len));
    ASSERT_TRUE(r.ok()) << r.error().message();
    points += r->obs.size();
    records++;
    off += len;
  }
  // The 500 points and the self-count point. Their names alone take over 13000 bytes, which is why
  // more than one record is needed.
  EXPECT_EQ(points, 501u);
  EXPECT_GT(records, 1u);
}

}  // namespace
}  // namespace bm::core::aggregator
