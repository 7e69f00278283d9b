// A real stall end to end: the status poller reads a series of serverStatus
// replies from the MongoDB stand-in, the fault stage judges them, the fault
// tracker writes the new fault's file and the event reporter sends the ended
// fault to the service stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "afd/afd.h"
#include "afd/tracker/tracker.h"
#include "bm-mongo-metrics/status/status.h"
#include "eventreporter/eventreporter.h"
#include "support/mongo_scenario.h"
#include "support/stub_service.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace bm::afd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::telemetry::Sample;
using nlohmann::json;

const kit::WallTime kTick{std::chrono::seconds(1700000000)};
constexpr int kSteady = 300;  // the first observation's rate of 0 takes this long to fade from the models
constexpr int kStall = 2;

// One serverStatus reply per second: the recorded one with its uptime, its
// command counter (the other counters stay as recorded, so the total moves
// with it) and its active readers (the queue and writers stay 0) set.
json Step(int second, int64_t commands, int readers) {
  return {{"replyFile", "../replies/serverStatus-4.2.8-rs-primary.json"},
          {"set",
           {{"uptime", {{"$numberDouble", std::to_string(9137 + second) + ".0"}}},
            {"opcounters.command", {{"$numberLong", std::to_string(commands)}}},
            {"globalLock.activeClients.readers", {{"$numberInt", std::to_string(readers)}}}}}};
}

// Steady at about 1000 operations a second and 20 in flight, with some
// noise; then a stall (no operation done, 300 waiting); then steady again.
json StallSeries() {
  json steps = json::array();
  int64_t commands = 44255;
  int second = 0;
  for (; second < kSteady; second++) {
    commands += 1000 + (second * 37) % 101 - 50;
    steps.push_back(Step(second, commands, 20 + (second * 13) % 7 - 3));
  }
  for (int i = 0; i < kStall; i++, second++) steps.push_back(Step(second, commands, 300));
  commands += 1000;
  steps.push_back(Step(second, commands, 20));
  return {{"name", "serverStatus"},
          {"note", "the recorded 4.2.8 primary's reply, uptime, command counter and readers set by hand each second"},
          {"sequence", steps}};
}

TEST(StallTest, AServerStallBecomesAFaultFileAndAnEndedEventAtTheService) {
  testing::TempDir tmp("afd-stall");
  const fs::path& log_dir = tmp.path();
  testing::StubService service;

  kit::Chan<Sample> in_samples(400), out_samples(400);
  kit::Chan<Event> events(40), faults_to_send(5);
  auto stage_exited = kit::MakeChan<bool>(0);
  StageOptions options;
  options.uptime = [] { return uint32_t{5}; };
  std::thread stage([&] { DetectFaults(in_samples, out_samples, events, faults_to_send, stage_exited, options); });

  auto tracker = std::make_shared<tracker::Tracker>();
  tracker->NotifyDir = log_dir.string();
  tracker->Interlude = 2min;
  tracker->FaultFileName = "bm-mongo-metrics-%s.fault";
  tracker->AgentName = "bm-mongo-metrics";
  checkin::Table table;
  auto recorder_state = table.Start("tracker.recordFaults");
  kit::Chan<tracker::Tick> recorder_ticks(1);
  std::thread recorder([&] { tracker->RecordFaults(recorder_ticks, faults_to_send, *recorder_state); });

  eventreporter::ServiceClient client(service.client);
  kit::Chan<core::polytick::Tick> reporter_ticks(1);
  std::thread reporter([&] { eventreporter::ReportEvents(client, events, reporter_ticks, 1h); });

  kit::FakeClock clock(kTick);
  bm_mongo_metrics::status::StatusEnv env;
  env.host = 42;
  env.conns_threshold = [] { return int64_t{95}; };
  env.clock = &clock;
  testing::StandInWorker poller;
  poller.Start(testing::StartScenario("rs-primary.json", [](json& s) { testing::AnswerFirst(s, StallSeries()); }),
               [&](const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks) {
                 bm_mongo_metrics::status::GetStatus(in_samples, events, ticks, session, env);
               });

  int fault_counts = 0;
  for (int second = 0; second <= kSteady + kStall; second++) {
    ASSERT_TRUE(poller.Tick(kTick + std::chrono::seconds(second)));
    auto sample = out_samples.RecvFor(testing::kPatience);
    ASSERT_TRUE(sample) << "second " << second;
    ASSERT_EQ(sample->Timestamp, 1700000000u + second);
    if (sample->Has(kFaultCountMetric)) {
      fault_counts++;
      EXPECT_EQ(second, kSteady + kStall) << "the fault ends with the first steady second";
      EXPECT_EQ(sample->Find(kFaultCountMetric).Value, 1);
    }
  }
  poller.Stop();
  in_samples.Close();
  stage.join();
  faults_to_send.Close();
  recorder.join();
  ASSERT_TRUE(service.stub.WaitForRequests(1, testing::kPatience));
  events.Close();
  reporter_ticks.Close();
  reporter.join();
  EXPECT_EQ(fault_counts, 1);

  // The new fault, as the host's other agents read it.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(log_dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  auto opened = tracker::DecodeFaultFile(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(files[0].filename().string(), "bm-mongo-metrics-" + opened->uuid + ".fault");
  EXPECT_EQ(opened->type, "MongoDB Server Stall");
  EXPECT_EQ(opened->category, "stall");
  EXPECT_EQ(opened->start, 1700000000u + kSteady);
  EXPECT_EQ(opened->duration, 1);
  EXPECT_EQ(opened->host, 42u);
  EXPECT_GE(opened->score, 6);

  // The ended fault, as the service received it.
  auto posts = service.RequestsTo("POST", "/api/v2/events");
  ASSERT_EQ(posts.size(), 1u);
  json ended = json::parse(posts[0].body);
  EXPECT_EQ(ended["type"], "MongoDB Server Stall");
  EXPECT_EQ(ended["uuid"], opened->uuid);
  EXPECT_EQ(ended["start"], 1700000000u + kSteady);
  EXPECT_EQ(ended["duration"], kStall);
  EXPECT_EQ(ended["score"], opened->score) << "the first second of the stall is its worst";
  EXPECT_EQ(ended["level"], "warn");
  EXPECT_EQ(ended["metric"], "mongo.status.opcounters.total");
  EXPECT_EQ(ended["message"].get<std::string>().rfind("MongoDB Server Stall - Duration 2.00s, Severity ", 0), 0u);
}

}  // namespace
}  // namespace bm::afd
