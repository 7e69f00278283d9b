// The real program against a loopback stand-in of the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/link.h"
#include "common/query_sample_stream.h"
#include "npipe/npipe.h"
#include "service_stub/service_stub.h"
#include "support/aggregator/records.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::StubReply;
using testing::kPatience;
using testing::WaitUntil;

const std::string kAgentPath = "/api/v2/hosts/42/agents/bm-mongo-metrics";
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"log", "lock", "run"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "agent.conf") << "{}";
    stub_.On("GET", kAgentPath + "/config", {.status = 200, .body = "{}"});
    stub_.On("GET", "/api/v2/hosts/42/credentials", {.status = 404, .body = "{}"});
    stub_.OnOther({.status = 200});
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-config-file=" + (dir_ / "agent.conf").string(),
                                     "-host-id", "42",
                                     "-log-type", "stderr",
                                     "-api-uri", stub_.BaseURL() + "/api",
                                     "-log-dir", (dir_ / "log").string(),
                                     "-lock-dir", (dir_ / "lock").string(),
                                     "-run-dir", (dir_ / "run").string(),
                                     "-aggr-uri", aggregator_.Address()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Without shared memory the MongoDB client library never finds a stale file
  // of a dead process with the same id (and so never warns about one).
  std::vector<std::string> Env() { return {"HOME=" + dir_.path().string(), "MONGOC_DISABLE_SHM=1"}; }

  std::unique_ptr<testing::Child> Start(std::vector<std::string> extra = {"-api-token", "t"}) {
    return std::make_unique<testing::Child>(BM_AGENT_BINARY, Args(extra), Env());
  }

  bool Received(const std::string& method, const std::string& path) {
    for (const auto& r : stub_.Requests()) {
      if (r.method == method && r.path == path) return true;
    }
    return false;
  }

  // Waits for a request of `method` to `path` from `agent`; false when the
  // agent ended first or it never came.
  bool WaitFor(testing::Child& agent, const std::string& method, const std::string& path) {
    return WaitUntil([&] { return Received(method, path) || agent.Ended(); }) && Received(method, path);
  }

  // The requests that matter here, in arrival order, each named once.
  std::vector<std::string> Story() {
    std::vector<std::string> story;
    auto add = [&](std::string what) {
      if (std::find(story.begin(), story.end(), what) == story.end()) story.push_back(std::move(what));
    };
    for (const auto& r : stub_.Requests()) {
      if (r.path.ends_with("/events")) {
        add("event " + nlohmann::json::parse(r.body).value("type", ""));
      } else if (!r.path.ends_with("/features")) {
        add(r.method + " " + r.path);
      }
    }
    return story;
  }

  testing::TempDir dir_{"bmp"};
  testsupport::UdpListener aggregator_;  // takes the sender's probe
  testing::ServiceStub stub_{testing::ServiceStub::Options{.tls = false}};
};

std::string LastLine(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST_F(ProgramTest, StartsAsksForCredentialsAndShutsDownInOrderOnInterruptAndTerminate) {
  for (auto [sig, name] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"}}) {
    SCOPED_TRACE(name);
    stub_.ClearRequests();
    auto agent = Start();
    ASSERT_TRUE(WaitFor(*agent, "GET", "/api/v2/hosts/42/credentials")) << agent->Err();
    agent->Signal(sig);
    // "[extra:clean]" below: every stage of the shutdown ended, none was
    // waited out.
    auto r = agent->Wait(kPatience);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(LastLine(r.err),
                                 std::regex(kStamp + R"(\[INFO\] pid\[\d+\] bm-mongo-metrics version 1\.7\.919 exiting on )" +
                                            name + R"( \[event:sent\] \[extra:clean\])")))
        << r.err;

    const std::vector<std::string> want = {
        "GET " + kAgentPath + "/config",
        "PUT " + kAgentPath + "/config/current",
        "POST " + kAgentPath + "/checkin",
        "event Agent Startup",
        "GET /api/v2/hosts/42/credentials",
        "event Agent Shutdown",
    };
    EXPECT_EQ(Story(), want);
    for (const auto& req : stub_.Requests()) {
      if (req.method != "PUT" || !req.path.ends_with("/config/current")) continue;
      auto token = nlohmann::json::parse(req.body).at("Elems").at("api-token");
      EXPECT_NE(token.at("value"), "t") << req.body;
      EXPECT_EQ(token.at("source"), "cmdline") << req.body;
      EXPECT_EQ(req.body.find("\"t\""), std::string::npos) << req.body;
    }
    for (const auto& req : stub_.Requests()) {
      if (req.path.ends_with("/credentials")) {
        EXPECT_EQ(req.query, "type=mongo");
      }
    }
  }
}

// A signal early in start-up, while the main task is still starting its
// workers (or has not reached them yet). One that comes before the agent has
// set up its handler ends it as the signal's default would; every other one
// ends it in order, no stage of the shutdown waiting for a worker that has not
// run yet or never will. The delays count from the start line, which the
// agent logs just before it sets up the handler and before it starts any
// worker, so that they cover that stretch however fast the machine starts
// the agent. No database: the connection loop, where it was reached, is still
// asking for credentials.
TEST_F(ProgramTest, ASignalEarlyInStartUpEndsTheAgentInOrderOnceItHasItsHandler) {
  std::vector<std::chrono::milliseconds> delays;
  for (int ms = 0; ms <= 200; ms += 10) delays.emplace_back(ms);
  // Side by side, each run with directories of its own (the lock and the
  // link's name belong to one agent).
  std::vector<testing::ProcessResult> results(delays.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < delays.size(); ++i) {
    const fs::path own = dir_ / ("run-" + std::to_string(i));
    for (const char* d : {"log", "lock", "run"}) fs::create_directories(own / d);
    auto args = Args({"-api-token", "t", "-log-dir", (own / "log").string(), "-lock-dir", (own / "lock").string(),
                      "-run-dir", (own / "run").string()});
    runs.emplace_back([this, args, delay = delays[i], &result = results[i]] {
      testing::Child agent(BM_AGENT_BINARY, args, Env());
      WaitUntil([&] { return agent.Err().find(" starting (binding ") != std::string::npos || agent.Ended(); });
      std::this_thread::sleep_for(delay);
      agent.Signal(SIGTERM);
      result = agent.Wait(kPatience);
    });
  }
  for (auto& r : runs) r.join();
  for (size_t i = 0; i < delays.size(); ++i) {
    const auto& r = results[i];
    SCOPED_TRACE(::testing::Message() << "signalled " << delays[i].count() << " ms after the start line");
    if (r.signal == SIGTERM) continue;  // before the handler
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(LastLine(r.err).ends_with("exiting on terminated [event:sent] [extra:clean]")) << r.err;
  }
}

TEST_F(ProgramTest, AConnectedQueryAgentAndAnExplainThatNeverGotItsSessionDoNotHoldTheShutdown) {
  // A run directory of 200 characters: the link's pipe name is longer than a
  // socket address holds.
  const fs::path run = dir_ / ("run-" + std::string(200 - dir_.path().string().size() - 5, 'r'));
  ASSERT_EQ(run.string().size(), 200u);
  fs::create_directories(run);
  auto agent = Start({"-api-token", "t", "-run-dir", run.string()});
  ASSERT_TRUE(WaitFor(*agent, "GET", "/api/v2/hosts/42/credentials")) << agent->Err();
  auto name = common::ResolvePipeName((run / "bm-mongo-metrics_42" / "ipc").string());
  ASSERT_TRUE(name.ok());
  auto query_agent = npipe::DialTimeout(*name, kPatience);
  ASSERT_TRUE(query_agent.ok()) << query_agent.error().message();
  (void)(*query_agent)->SetDeadline(std::chrono::steady_clock::now() + kPatience);
  common::TypeRegistry types;
  common::RecordWriter writer(**query_agent, types);
  // An eligible sample waits in the explain queue for a database session
  // that never comes: the shutdown ends its wait.
  ASSERT_FALSE(writer.Write(api_client::QuerySample{.query = 8,
                                                    .database = "shop",
                                                    .text = "db.orders.find({a: 1})",
                                                    .internal = {{"collection", "orders"}, {"find", "1"}}}));
  // One that cannot be explained goes straight on to the upload; once it is
  // posted, the one before it is in the explain stage.
  ASSERT_FALSE(writer.Write(api_client::QuerySample{.query = 7}));
  ASSERT_TRUE(WaitFor(*agent, "POST", "/api/v2/queries/samples")) << agent->Err();

  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(LastLine(r.err).ends_with("exiting on interrupt [event:sent] [extra:clean]")) << r.err;
}

// The capture library is loaded at start, not linked: a host without it
// runs the agent all the same.
TEST_F(ProgramTest, BindsThePacketCaptureLibraryWithoutLinkingIt) {
  FILE* ldd = popen(("ldd " + std::string(BM_AGENT_BINARY)).c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  std::string libs;
  char buf[512];
  while (fgets(buf, sizeof buf, ldd) != nullptr) libs += buf;
  ASSERT_EQ(pclose(ldd), 0) << libs;
  EXPECT_NE(libs.find("libc.so"), std::string::npos) << libs;
  EXPECT_EQ(libs.find("libpcap"), std::string::npos) << libs;

  auto agent = Start();
  ASSERT_TRUE(WaitFor(*agent, "GET", "/api/v2/hosts/42/credentials")) << agent->Err();
  std::ifstream maps("/proc/" + std::to_string(agent->pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libpcap.so"), std::string::npos);
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(LastLine(r.err).ends_with("exiting on interrupt [event:sent] [extra:clean]")) << r.err;
}

TEST_F(ProgramTest, StartUpSettingsAreAppliedAndReported) {
  auto agent = Start({"-api-token", "t", "-dyn-sample-text", "-host-tags", "prod,eu-1",
                      "-credentials-file", (dir_ / "creds-%t-%h.json").string(), "-sample-text-whitelist", "42, 4x",
                      "-disable-sampling-text", "-security-gateway", "https://127.0.0.1:1", "-profiling", "bogus"});
  // With a credentials file the service is not asked; the file is missing, so
  // the loop waits for the next read.
  const std::string missing = "error reading from json credentials file \"" + (dir_ / "creds-mongo-42.json").string();
  const std::vector<std::string> lines = {
      "[INFO] RT signals unsupported; ignoring dyn-sample-text",
      "[WARN] Ignoring sample-text-whitelist due to error: ",
      "[INFO] Sample text is disabled: Samples will have text stripped before they are sent to the API",
      "[INFO] Host tagged as: [prod eu-1]",
      "[INFO] updated host-tags with value: [prod eu-1]",
      "[WARN] " + missing,
      // From a task of its own, in no set order with the lines above.
      "[INFO] prof: option 'bogus' isn't type/duration",
  };
  const std::regex pid(R"( pid\[\d+\])");
  auto log_of = [&](const std::string& err) { return std::regex_replace(err, pid, ""); };
  auto has_every_line = [&] {
    const std::string log = log_of(agent->Err());
    for (const auto& line : lines) {
      if (log.find(line) == std::string::npos) return false;
    }
    return true;
  };
  WaitUntil([&] { return has_every_line() || agent->Ended(); });
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = log_of(r.err);
  for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(r.err.find("Sample text will be sent to Security Gateway"), std::string::npos);
  bool tagged = false;
  for (const auto& req : stub_.Requests()) {
    EXPECT_FALSE(req.path.ends_with("/credentials")) << req.method << " " << req.path;
    if (req.method == "PUT" && req.path == "/api/v2/hosts/42") {
      EXPECT_EQ(nlohmann::json::parse(req.body), nlohmann::json::parse(R"({"Tags": ["prod", "eu-1"]})"));
      tagged = true;
    }
  }
  EXPECT_TRUE(tagged);
}

TEST_F(ProgramTest, NothingOfTheProcessStaysBehindInSharedMemory) {
  testing::Child agent(BM_AGENT_BINARY, {"-version"}, {"HOME=" + dir_.path().string()});
  auto r = agent.Wait(kPatience);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists("/dev/shm/mongoc-" + std::to_string(agent.pid())));
}

TEST_F(ProgramTest, WithoutAnApiTokenNothingReachesTheService) {
  auto r = testing::RunProcess(BM_AGENT_BINARY, Args(), Env(), kPatience);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(kStamp + R"(\[FATAL\] pid\[\d+\] api-token flag required\.\n)")))
      << r.err;
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ProgramTest, ASecondInstanceForTheSameHostIsRefused) {
  auto first = Start();
  ASSERT_TRUE(WaitFor(*first, "GET", "/api/v2/hosts/42/credentials")) << first->Err();
  auto second = testing::RunProcess(BM_AGENT_BINARY, Args({"-api-token", "t"}), Env(), kPatience);
  EXPECT_EQ(second.exit_code, 5) << second.err;
  EXPECT_TRUE(second.err.ends_with("another instance appears to be running\n")) << second.err;

  // Started by the supervisor, the lock is not taken.
  auto env = Env();
  env.push_back("__BM_SUPERVISOR=1");
  fs::create_directories(dir_ / "run2");
  auto supervised = testing::Child(BM_AGENT_BINARY,
                                   Args({"-api-token", "t", "-fetch-config=false", "-run-dir", (dir_ / "run2").string()}),
                                   env)
                        .Wait(kPatience);
  EXPECT_EQ(supervised.exit_code, 2) << supervised.err;
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(kPatience).exit_code, 0);
}

TEST_F(ProgramTest, WithoutRemoteConfigurationOneFailedTryEndsWithStatusTwo) {
  auto r = testing::RunProcess(BM_AGENT_BINARY, Args({"-api-token", "t", "-fetch-config=false"}), Env(), kPatience);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // Not necessarily the last line: the workers started before the connection
  // may still log while the process ends.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(kStamp + R"(\[FATAL\] pid\[\d+\] cannot connect to db @ \{:\*\*\*@:/\} \+ \{\} : .+\n)")))
      << r.err;
  for (const auto& req : stub_.Requests()) {
    EXPECT_FALSE(req.path.ends_with("/credentials")) << req.path;
    EXPECT_FALSE(req.path.ends_with("/config")) << req.path;
    EXPECT_FALSE(req.path.ends_with("/config/current")) << req.path;
  }
}

TEST_F(ProgramTest, AHostIdOfAMillionOrMoreFromTheConfigurationFileIsTaken) {
  std::ofstream(dir_ / "agent.conf") << R"({"host-id": 123456789, "fetch-config": false})";
  auto args = Args({"-api-token", "t"});
  args.erase(std::find(args.begin(), args.end(), "-host-id"), std::find(args.begin(), args.end(), "-log-type"));
  auto r = testing::RunProcess(BM_AGENT_BINARY, args, Env(), kPatience);
  // Past the options to the one connection attempt, which finds no server.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(" on host 123456789 starting"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, StartUpErrorsEndWithTheirExitCodes) {
  stub_.On("GET", kAgentPath + "/config", {.status = 500, .body = "{}"});
  const struct {
    std::vector<std::string> args;
    int code;
    std::string fatal;
  } cases[] = {
      {{"-proxy-uri", "ftp://proxy:1"}, 4, "bad proxy: .+"},
      {{}, 7, "failed to get config from the API: .+"},
      {{"-fetch-config=false", "-log-type", "Stderr"}, 1, "illegal value for --log-type:Stderr"},
      {{"-fetch-config=false", "-log-type", "syslog"}, 1, "syslog unsupported"},
      {{"-fetch-config=false", "-host-tags", "prod,eu west"}, 1, R"(Invalid host-tags value \[prod eu west\])"},
      {{"-fetch-config=false", "-strip-columns-regexp-select", "("}, 1,
       R"(Invalid strip-columns-regexp-select regexp "\(" : .+)"},
      {{"-fetch-config=false", "-query-comment-pattern", "["}, 1, R"(Invalid query-comment-pattern regexp "\[" : .+)"},
      {{"-fetch-config=false", "-query-whitelist-pattern", "("}, 1, "Invalid whitelist pattern: .+"},
      {{"-fetch-config=false", "-binding", "ns@(127.0.0.1:27017)"}, 1,
       R"(invalid binding namespace ns@\(127\.0\.0\.1:27017\))"},
      // The digest queue's id set is allocated whole at start.
      {{"-fetch-config=false", "-max-query-slots", "1000001"}, 1,
       "invalid max-query-slots 1000001: the largest value accepted is 1000000"},
      {{"-fetch-config=false", "-max-query-slots", "-1"}, 1,
       "invalid max-query-slots -1: the largest value accepted is 1000000"},
      // The explain stage's id sets are sized by it.
      {{"-fetch-config=false", "-max-sample-slots", "-1"}, 1,
       "invalid max-sample-slots -1: the accepted range is 0 to 1048588"},
      {{"-fetch-config=false", "-max-sample-slots", "1048589"}, 1,
       "invalid max-sample-slots 1048589: the accepted range is 0 to 1048588"},
  };
  // Side by side, each with directories of its own: how long the cases take
  // together is then that of the slowest, not their sum.
  std::vector<std::unique_ptr<testing::Child>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path own = dir_ / ("case-" + std::to_string(i));
    for (const char* d : {"log", "lock", "run"}) fs::create_directories(own / d);
    std::vector<std::string> args = {"-api-token", "t", "-log-dir", (own / "log").string(), "-lock-dir",
                                     (own / "lock").string(), "-run-dir", (own / "run").string()};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    runs.push_back(std::make_unique<testing::Child>(BM_AGENT_BINARY, Args(args), Env()));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = runs[i]->Wait(kPatience);
    EXPECT_EQ(r.exit_code, c.code) << c.fatal << "\n" << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(kStamp + R"(\[FATAL\] pid\[\d+\] )" + c.fatal + "\n$"))) << r.err;
  }
}

TEST_F(ProgramTest, AnEmptyDigestIdSetEndsStartUpAsAPanic) {
  auto r = testing::RunProcess(BM_AGENT_BINARY, Args({"-api-token", "t", "-fetch-config=false", "-max-query-slots", "0"}),
                               Env(), kPatience);
  EXPECT_EQ(r.exit_code, 125) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(kStamp + R"(\[FATAL\] pid\[\d+\] PANIC: invalid list capacity)")))
      << r.err;
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
