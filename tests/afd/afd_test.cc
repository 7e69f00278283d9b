/*
 * Tests fault detection from the detector keys up to the stage that reads samples and sends
 * events. StageRun queues samples, closes the input and runs DetectFaults to its end, while
 * scripted detectors decide at which observations a fault shows. What the detectors were fed, the
 * forwarded samples and the two event queues are then checked. Opened faults go to the faults
 * queue and ended ones to the events queue, linked by uuid. The last test drives FaultDetector
 * directly, without the stage.
 */
#include "afd/afd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "afd/detector/pileup.h"
#include "afd/detector/stall.h"
#include "support/log_capture.h"

namespace bm::afd {
namespace {

using core::telemetry::Sample;

constexpr std::string_view kInflight = "mongo.status.inflight_ops.total";
constexpr std::string_view kInuse = "mongo.connpool.totals.inuse";

TEST(DetectorKeysTest, PileUpOnlyOnRequest) {
  // Stall detection is there in both cases, and asking for pile-up appends to it rather than
  // replacing it.
  EXPECT_EQ(DetectorKeys(false), std::vector<std::string>{"stall"});
  EXPECT_EQ(DetectorKeys(true), (std::vector<std::string>{"stall", "pile-up"}));
}

TEST(CreateDetectorTest, KeysNameTheDetectorAndItsConfiguration) {
  struct Case {
    std::string key;
    const char* kind;  // "default", "disk", "pile-up" or the error
  };
  // An unknown or empty configuration name falls back to the default, and pile-up ignores its own.
  // A key with more than one colon is not split at all, so the lookup fails on the whole text.
  // Names are case sensitive.
  const Case cases[] = {
      {"stall", "default"},
      {"stall:disk", "disk"},
      {"stall:fast", "default"},
      {"stall:", "default"},
      {"pile-up", "pile-up"},
      {"pile-up:anything", "pile-up"},
      {"a:b:c", "afd: unknown detector \"a:b:c\""},
      {"stall:disk:x", "afd: unknown detector \"stall:disk:x\""},
      {"Stall", "afd: unknown detector \"Stall\""},
      {"", "afd: unknown detector \"\""},
  };
  for (const Case& c : cases) {
    auto d = CreateDetector(c.key);
    std::string kind;
    if (!d) {
      kind = d.error().message();
    } else if (auto* s = dynamic_cast<detector::Stall*>(d->get())) {
      // The lowest level factor is enough to tell the two configurations apart: 0.01 in the
      // default, 0.0002 for disk.
      kind = s->config().LevelFactorMin == detector::kDiskConfig.LevelFactorMin ? "disk" : "default";
    } else if (dynamic_cast<detector::PileUp*>(d->get())) {
      kind = "pile-up";
    }
    EXPECT_EQ(kind, c.kind) << c.key;
  }
  EXPECT_EQ(SplitDetectorAndConfigNames("stall:disk"), (std::pair<std::string, std::string>{"stall", "disk"}));
  EXPECT_EQ(SplitDetectorAndConfigNames("a:b:c"), (std::pair<std::string, std::string>{"a:b:c", ""}));
}

TEST(FaultDetectorTest, AFailedRegistrationKeepsTheDetectors) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"stall", "pile-up"}));
  // The first key is valid, but the second makes the whole call fail. Registration is all or
  // nothing, so the earlier stall detector must still have the default factor 0.01 rather than the
  // disk one.
  auto err = fd.Register({"stall:disk", "nope"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "afd: unknown detector \"nope\"");
  ASSERT_EQ(fd.Detectors().size(), 2u);
  EXPECT_EQ(dynamic_cast<const detector::Stall&>(*fd.Detectors().at("stall")).config().LevelFactorMin, 0.01);
}

// Reports faults with the given severities at the given observations (1-based)
// and records what it was fed.
struct Script {
  // Observation number to severity; a number that is absent means no fault at that observation.
  std::map<int, double> faults;
  // The (throughput rate, concurrency) pairs in the order they arrived; the size doubles as the
  // observation counter.
  std::vector<std::pair<double, double>> fed;
};

// Holds only a pointer to its script, so the script must outlive the detector and can be read
// after the run.
class Scripted final : public detector::Detector {
 public:
  explicit Scripted(Script* s) : s_(s) {}
  std::optional<detector::Fault> Update(double t, double c) override {
    s_->fed.emplace_back(t, c);
    // The pair is recorded before the lookup, so the first call finds key 1.
    auto it = s_->faults.find(static_cast<int>(s_->fed.size()));
    if (it == s_->faults.end()) return std::nullopt;
    return detector::Fault{.Detector = "scripted", .Severity = it->second, .Diagnostics = ""};
  }

 private:
  Script* s_;
};

// A sample with both halves of an observation: the throughput counter and the in-flight gauge. The
// connections gauge is an extra that should pass through untouched.
Sample Status(core::ts::Ts ts, double opcounters, double inflight = 3) {
  Sample s;
  s.Host = 77;
  s.Timestamp = ts;
  s.Put(kThroughputMetric, opcounters, core::telemetry::kCounter);
  s.Put(kInflight, inflight, core::telemetry::kGauge);
  s.Put("mongo.status.connections.current", 12, core::telemetry::kGauge);
  s.Finish();
  return s;
}

// Carries only the pool gauge and no throughput, so it needs a status sample of the same second to
// make an observation.
Sample Router(core::ts::Ts ts, double inuse) {
  Sample s;
  s.Host = 77;
  s.Timestamp = ts;
  s.Put(kInuse, inuse, core::telemetry::kGauge);
  s.Finish();
  return s;
}

// The stage over a fixed list of samples, with scripted detectors by key.
struct StageRun {
  // The keys also steer the stage: adding "pile-up" here is what turns that detector on in
  // Options.
  std::map<std::string, Script> scripts = {{"stall", {}}};
  bool send_faults = true;
  uint32_t uptime = 5;
  kit::Clock* clock = nullptr;

  // Through fills the input before the stage starts and reads the output after it ends, all on one
  // thread, so these queues must have room for the whole run.
  kit::Chan<Sample> in{1000};
  kit::Chan<Sample> out{1000};
  kit::Chan<Event> events{40};
  kit::Chan<Event> faults{5};
  // Carries no values; the stage signals its end by closing it.
  kit::ChanPtr<bool> exited = kit::MakeChan<bool>(0);

  StageOptions Options() {
    StageOptions o;
    o.send_faults = send_faults;
    o.pileup = scripts.count("pile-up") > 0;
    o.clock = clock;
    o.uptime = [this] { return uptime; };
    o.create = [this](const std::string& key) -> kit::Result<std::unique_ptr<detector::Detector>> {
      // The at() call throws for a key without a script, so a detector nobody planned for cannot
      // slip in unnoticed. The lambdas capture this, so the StageRun must outlive the options.
      return std::unique_ptr<detector::Detector>(std::make_unique<Scripted>(&scripts.at(key)));
    };
    return o;
  }
  // Queues the samples, closes the input and runs the stage to its end.
  std::vector<Sample> Through(std::vector<Sample> samples) {
    // The input is closed after the last sample, which is what lets DetectFaults return; a
    // StageRun therefore serves for one run.
    for (auto& s : samples) in.Send(std::move(s));
    in.Close();
    DetectFaults(in, out, events, faults, exited, Options());
    std::vector<Sample> got;
    while (auto s = out.TryRecv()) got.push_back(std::move(*s));
    return got;
  }
  std::vector<Event> Drain(kit::Chan<Event>& ch) {
    std::vector<Event> got;
    while (auto e = ch.TryRecv()) got.push_back(std::move(*e));
    return got;
  }
};

// The expected form is 32 lowercase hex digits without dashes.
bool IsUuid(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(StageTest, AFaultOpensExtendsAndEndsAsOneEventToEachQueue) {
  StageRun r;
  // Observations 10 to 12 are one fault. It opens at second 1010 and ends at 1013, the first
  // observation without a fault.
  r.scripts["stall"].faults = {{10, 5}, {11, 7.254}, {12, 6}};
  std::vector<Sample> in;
  for (int i = 1; i <= 14; i++) in.push_back(Status(1000 + i, 100.0 * i));
  auto out = r.Through(std::move(in));

  ASSERT_EQ(out.size(), 14u);
  for (int i = 1; i <= 14; i++) {
    const Sample& s = out[i - 1];
    EXPECT_EQ(s.Timestamp, 1000u + i);
    // The count goes on the sample that ends the fault, not on the one that opens it.
    EXPECT_EQ(s.Has(kFaultCountMetric), i == 13) << i;
  }
  core::telemetry::Specimen count = out[12].Find(kFaultCountMetric);
  EXPECT_EQ(count.Name, kFaultCountMetric);
  EXPECT_EQ(count.Value, 1);
  EXPECT_EQ(count.Type, 'c');
  // Three metrics from Status plus the fault count.
  EXPECT_EQ(out[12].GetNumMetrics(), 4u);

  auto opened = r.Drain(r.faults);
  ASSERT_EQ(opened.size(), 1u);
  const Event& o = opened[0];
  EXPECT_EQ(o.start, 1010u);
  EXPECT_TRUE(IsUuid(o.uuid)) << o.uuid;
  EXPECT_EQ(o.host, 77u);
  EXPECT_EQ(o.type, "MongoDB Server Stall");
  EXPECT_EQ(o.category, "stall");
  EXPECT_EQ(o.metric, "mongo.status.opcounters.total");
  EXPECT_EQ(o.level, "warn");
  // The opening event already says 1 s, although it is made in the very second the fault starts.
  EXPECT_EQ(o.duration, 1);
  EXPECT_EQ(o.score, 5);
  EXPECT_EQ(o.message, "MongoDB Server Stall - Duration 1.00s, Severity 5.00");
  EXPECT_EQ(o.group, "");

  auto ended = r.Drain(r.events);
  ASSERT_EQ(ended.size(), 1u);
  const Event& e = ended[0];
  EXPECT_EQ(e.uuid, o.uuid);
  EXPECT_EQ(e.start, 1010u);
  // 1013 - 1010 = 3 s. The score is the highest of 5, 7.254 and 6, kept in full, while the message
  // rounds it to 7.25.
  EXPECT_EQ(e.duration, 3);
  EXPECT_EQ(e.score, 7.254);
  EXPECT_EQ(e.message, "MongoDB Server Stall - Duration 3.00s, Severity 7.25");
  EXPECT_EQ(e.category, "stall");
  EXPECT_EQ(e.host, 77u);
  EXPECT_TRUE(r.exited->Closed());
}

TEST(StageTest, ALaterFaultOpensANewEventAndAnInfiniteSeverityKeepsItsMessage) {
  StageRun r;
  // The quiet third observation separates the two faults, so they must not share a uuid. The
  // second opens at 2004 and ends at 2005.
  r.scripts["stall"].faults = {{2, 9}, {4, std::numeric_limits<double>::infinity()}};
  std::vector<Sample> in;
  for (int i = 1; i <= 5; i++) in.push_back(Status(2000 + i, 10.0 * i));
  r.Through(std::move(in));
  auto opened = r.Drain(r.faults);
  auto ended = r.Drain(r.events);
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NE(opened[0].uuid, opened[1].uuid);
  EXPECT_EQ(ended[1].uuid, opened[1].uuid);
  EXPECT_EQ(ended[1].message, "MongoDB Server Stall - Duration 1.00s, Severity +Inf");
  // JSON has no number for infinity, yet the event must still convert.
  EXPECT_TRUE(api_client::EventToJson(ended[1]));
}

TEST(StageTest, WithSendFaultsOffNoEndedEventIsSentButTheCountIsWritten) {
  StageRun r;
  r.send_faults = false;
  r.scripts["stall"].faults = {{2, 9}};
  auto out = r.Through({Status(1, 0), Status(2, 10), Status(3, 20)});
  // The switch affects only the ended event; the opened one still reaches its queue.
  EXPECT_EQ(r.Drain(r.faults).size(), 1u);
  EXPECT_TRUE(r.Drain(r.events).empty());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2].Has(kFaultCountMetric));
}

TEST(StageTest, ClosingTheInputWithAFaultInProgressSendsNoEndedEvent) {
  StageRun r;
  // The fault is still present at the last sample. The end of the input is not taken as the end of
  // the fault, so only the opening is sent.
  r.scripts["stall"].faults = {{2, 9}, {3, 9}};
  auto out = r.Through({Status(1, 0), Status(2, 10), Status(3, 20)});
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(r.Drain(r.faults).size(), 1u);
  EXPECT_TRUE(r.Drain(r.events).empty());
  EXPECT_TRUE(r.exited->Closed());
}

TEST(StageTest, ThroughputIsTheCounterRatePerSecondBetweenObservations) {
  StageRun r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A reading becomes the new baseline even when its own rate is 0. After the drop to 100, the
  // next value gives (400 - 100) / 1 s = 300, and the reading after the NaN restores a baseline
  // for the final 10.
  r.Through({
      Status(100, 1000),  // first observation: 0
      Status(102, 1600),  // 600 in 2 s
      Status(102, 1700),  // the same second: 0
      Status(101, 1800),  // an older second: 0
      Status(104, 100),   // the counter went down (a restart): 0
      Status(105, 400),   // from the lowered counter on
      Status(106, nan),   // not a number: 0
      Status(107, 500),   // after a NaN: 0
      Status(108, 510),
  });
  std::vector<double> rates;
  for (auto [t, c] : r.scripts["stall"].fed) rates.push_back(t);
  EXPECT_EQ(rates, (std::vector<double>{0, 300, 0, 0, 0, 300, 0, 0, 10}));
  EXPECT_EQ(r.scripts["stall"].fed[0].second, 3);
}

TEST(StageTest, ReadingsWithoutAPartnerOfTheSameSecondMakeNoObservation) {
  StageRun r;
  Sample tput_only;
  tput_only.Timestamp = 5;
  tput_only.Put(kThroughputMetric, 50, core::telemetry::kCounter);
  Sample conc_only;
  conc_only.Timestamp = 6;
  conc_only.Put(kInflight, 6, core::telemetry::kGauge);
  Sample neither;
  neither.Timestamp = 7;
  for (Sample* s : {&tput_only, &conc_only, &neither}) s->Finish();
  auto out = r.Through({Status(4, 40), tput_only, conc_only, neither, Status(8, 80, 9)});
  // Samples that make no observation are still forwarded.
  EXPECT_EQ(out.size(), 5u);
  ASSERT_EQ(r.scripts["stall"].fed.size(), 2u);
  // The rate of 10 fits either baseline: (80 - 40) / 4 s from the first sample or (80 - 50) / 3 s
  // from the throughput-only one.
  EXPECT_EQ(r.scripts["stall"].fed[1], (std::pair<double, double>{10, 9}));
}

TEST(StageTest, TheConcurrencyMetricIsChosenOnceByUptime) {
  struct Case {
    const char* what;
    uint32_t uptime;
    std::vector<Sample> samples;
    std::string_view chosen;  // empty: none
    size_t observations;
    double last_concurrency;
  };
  // Adds the pool gauge after the in-flight one, so the sample holds both candidates in that
  // order, with 4 and 7 telling which was used.
  Sample both = Status(12, 100, 4);
  both.Put(kInuse, 7, core::telemetry::kGauge);
  // Uptimes 29 and 30 sit on either side of the limit. In the third case the router samples come
  // before the status samples of the same second, and each pair still makes one observation.
  const std::vector<Case> cases = {
      {"a router sample in the first 30 s does not choose", 29, {Router(10, 5), Router(11, 6)}, "", 0, 0},
      {"then a status sample does", 29, {Router(10, 5), Status(10, 100), Status(11, 200)}, kInflight, 2, 3},
      {"after 30 s a router sample first chooses the pool, paired with status samples by second",
       30,
       {Router(10, 5), Status(10, 100), Router(11, 6), Status(11, 200)},
       kInuse,
       2,
       6},
      {"of both candidates present the last wins", 45, {both}, kInuse, 1, 7},
      {"in the first 30 s only the first counts", 29, {both}, kInflight, 1, 4},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    StageRun r;
    r.uptime = c.uptime;
    auto out = r.Through(c.samples);
    EXPECT_EQ(out.size(), c.samples.size()) << c.what;
    const auto& fed = r.scripts["stall"].fed;
    ASSERT_EQ(fed.size(), c.observations) << c.what;
    if (!fed.empty()) {
      EXPECT_EQ(fed.back().second, c.last_concurrency) << c.what;
    }
    auto lines = log.Lines();
    if (c.chosen.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what;
    } else {
      // A single log line shows that the choice was not made again for later samples.
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0], "[INFO] detectFaults: using " + std::string(c.chosen) + " for concurrency") << c.what;
    }
  }
}

TEST(StageTest, SamplesAreMovedThroughNotCopied) {
  StageRun r;
  Sample s = Status(1, 10);
  // The address of the point storage is taken before any move. A copy would have its own storage,
  // so the same address at the output proves that the sample was moved all the way.
  const char* points = s.Points.begin().block();
  std::vector<Sample> in;
  in.push_back(std::move(s));
  auto out = r.Through(std::move(in));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Points.begin().block(), points);
}

TEST(StageTest, AFullTrackerQueueHoldsTheStageAtMostHalfASecondPerBatch) {
  testing::LogCapture log;
  kit::FakeClock clock(kit::WallTime(std::chrono::seconds(1700000000)));
  StageRun r;
  r.clock = &clock;
  r.scripts["pile-up"].faults = {{2, 12}};
  r.scripts["stall"].faults = {{2, 8}};
  // Filled with one event that is never taken, so every send to it has to run into its timeout.
  kit::Chan<Event> full(1);
  ASSERT_TRUE(full.TrySend(Event{}));
  for (auto s : {Status(1, 0), Status(2, 10), Status(3, 20)}) r.in.Send(std::move(s));
  r.in.Close();
  // The stage runs on its own thread because this one must move the clock while the sends wait.
  std::thread stage([&] { DetectFaults(r.in, r.out, r.events, full, r.exited, r.Options()); });
  // Two events share the budget: 250 ms each.
  for (int i = 0; i < 2; i++) {
    // Both faults open at the second observation, so the 500 ms are split in two. Waiting for the
    // timer first makes sure the advance counts; at 249 ms the send must still be pending, and one
    // more millisecond ends it.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::milliseconds(249));
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
  }
  stage.join();
  EXPECT_EQ(r.out.Len(), 3u);
  auto lines = log.Lines();
  std::vector<std::string> warns;
  for (const auto& l : lines) {
    if (l.rfind("[WARN]", 0) == 0) warns.push_back(l);
  }
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(w.rfind("[WARN] unable to send fault event ", 0), 0u) << w;
    EXPECT_TRUE(w.ends_with(" to tracker")) << w;
  }
  // The faults stayed in progress: their ends reach the service as usual.
  auto ended = r.Drain(r.events);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].category, "pile-up");
  EXPECT_EQ(ended[1].category, "stall");
  // The warnings and the ended events come in the same detector order, so the first of each names
  // the same fault.
  EXPECT_NE(warns[0].find(ended[0].uuid), std::string::npos);
  // Each assignment overwrites the one before, leaving the third sample, where both faults end and
  // the count is 2.
  Sample third = *r.out.TryRecv();
  third = *r.out.TryRecv();
  third = *r.out.TryRecv();
  EXPECT_EQ(third.Find(kFaultCountMetric).Value, 2);
}

TEST(FaultDetectorTest, KeepsTheFifteenMostRecentEventsOfEachList) {
  Script script;
  // This makes 20 faults, opening at seconds 1, 3, up to 39.
  for (int i = 1; i <= 40; i += 2) script.faults[i] = i;  // opens on odd, ends on even observations
  FaultDetector fd(kit::SystemClock(), [&](const std::string&) -> kit::Result<std::unique_ptr<detector::Detector>> {
    return std::unique_ptr<detector::Detector>(std::make_unique<Scripted>(&script));
  });
  ASSERT_FALSE(fd.Register({"stall"}));
  // The script ignores the values, so zeros will do; only the timestamp matters.
  for (int i = 1; i <= 40; i++) fd.AddObservation(0, 0, static_cast<core::ts::Ts>(i));
  auto opened = fd.TakeUnrecorded();
  auto ended = fd.TakeEnded();
  ASSERT_EQ(opened.size(), 15u);
  ASSERT_EQ(ended.size(), 15u);
  // Of the 20 opened events the five oldest, 1 to 9, are dropped, which leaves 11 to 39.
  EXPECT_EQ(opened.front()->start, 11u);
  EXPECT_EQ(opened.back()->start, 39u);
  EXPECT_EQ(ended.back()->start, 39u);
  // Taking the list also empties it.
  EXPECT_TRUE(fd.TakeUnrecorded().empty());
}

}  // namespace
}  // namespace bm::afd
