// The real program connected to the MongoDB stand-in of each role: what it
// registers with the service stand-in, what it logs, and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "aggregator/records.h"
#include "api-client/json_codec.h"
#include "bm-mongo-metrics/status/listing.h"
#include "common/link.h"
#include "common/query_sample_stream.h"
#include "mongoclient/document.h"
#include "npipe/npipe.h"
#include "service_stub/service_stub.h"
#include "support/mongo_server/mongo_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

namespace fs = std::filesystem;
namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::kPatience;
using testing::WaitUntil;

constexpr const char* kClusterHex = "5f75a2a9c2a1e3b1d4f0a1c2";  // config.version of the sharded scenarios

struct RoleRun {
  const char* name;
  const char* scenario;
  std::vector<std::string> options;
  const char* role_line;
  // What reaches the service once, in this order, as the agent connects,
  // apart from check-ins, features, events and asserts: method, path and body.
  std::vector<std::string> registration;
  // What the replica-set tracker and the variables poller report on their
  // first ticks, in no set order with the above: the replica state, and the
  // set whose variables go to its cluster.
  std::set<std::string> reported = {};
};

void PrintTo(const RoleRun& r, std::ostream* os) { *os << r.name; }

// The agent run against a MongoDB stand-in, the service stand-in and an
// aggregator listener.
class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"log", "lock", "run"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "agent.conf") << "{}";
    stub_.On("GET", "/api/v2/hosts/42/agents/bm-mongo-metrics/config", {.body = "{}"});
    stub_.On("PUT", "/api/v2/hosts/42/cluster", {.body = R"({"cluster": 7})"});
    stub_.On("PUT", "/api/v2/hosts/7/cluster", {.body = R"({"cluster": 9})"});
    stub_.On("GET", "/api/v2/hosts",
             {.body = R"({"data": [{"id": 42, "name": "db1", "description": "MongoDB on db1"}]})"});
    stub_.OnOther({.body = "{}"});
  }

  // `creds` are added to the administrator's credentials in the file.
  std::unique_ptr<testing::Child> Start(const ms::Server& mongo, const std::vector<std::string>& options,
                                        const json& creds = json::object()) {
    json file{{"host", "127.0.0.1"},
              {"port", std::to_string(mongo.port())},
              {"user", "admin"},
              {"pass", "stand-in-admin"},
              {"db", "admin"}};
    file.update(creds);
    std::ofstream(dir_ / "creds.json") << file.dump();
    std::vector<std::string> args = {"-config-file=" + (dir_ / "agent.conf").string(),
                                     "-host-id", "42", "-api-token", "t", "-log-type", "stderr",
                                     "-api-uri", stub_.BaseURL() + "/api",
                                     "-log-dir", (dir_ / "log").string(),
                                     "-lock-dir", (dir_ / "lock").string(),
                                     "-run-dir", (dir_ / "run").string(),
                                     "-aggr-uri", aggregator_.Address(),
                                     "-credentials-file", (dir_ / "creds.json").string(),
                                     "-binding", "127.0.0.1:27017"};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<testing::Child>(BM_AGENT_BINARY, args, std::vector<std::string>{"HOME=" + dir_.path().string()});
  }

  // Waits until the agent's log holds `text`; false when the agent ended
  // first or it never came.
  static bool WaitForLog(testing::Child& agent, const std::string& text) {
    return WaitUntil([&] { return agent.Err().find(text) != std::string::npos || agent.Ended(); }) &&
           agent.Err().find(text) != std::string::npos;
  }

  // Receives datagrams into `take` until `done` holds, the agent has ended
  // or the patience runs out; returns whether `done` held.
  template <class Take, class Done>
  bool ReceiveUntil(testing::Child& agent, Take&& take, Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && !agent.Ended() && std::chrono::steady_clock::now() < deadline) {
      if (auto d = aggregator_.Recv(200ms)) take(*d);
    }
    return done();
  }

  // A report of a poller rather than a step of the registration.
  static bool Reports(const testing::RecordedRequest& r) {
    return r.path.ends_with("/variables") || (r.path.ends_with("/config") && r.body.find("replica-state") != std::string::npos);
  }

  std::vector<std::string> Registration() {
    std::vector<std::string> out;
    for (const auto& r : stub_.Requests()) {
      if (r.path.find("/hosts") == std::string::npos || r.path.find("/agents/") != std::string::npos) continue;
      if (r.path.ends_with("/credentials") || Reports(r)) continue;
      std::string body = r.method == "GET" ? "" : " " + json::parse(r.body).dump();
      out.push_back(r.method + " " + r.target + body);
    }
    return out;
  }

  // The reports of the replica-set tracker and of the replica set's
  // variables. The host's own variables are left out: their sender holds
  // them back for a few ticks, so whether they come before the interrupt
  // depends on the machine (their own tests cover them).
  std::set<std::string> Reported() {
    std::set<std::string> out;
    for (const auto& r : stub_.Requests()) {
      if (!Reports(r) || r.path == "/api/v2/hosts/42/variables") continue;
      json body = json::parse(r.body);
      if (r.path.ends_with("/variables")) {
        out.insert(r.method + " " + r.target + " repl_set_name=" + body.value("repl_set_name", ""));
      } else {
        out.insert(r.method + " " + r.target + " " + body.dump());
      }
    }
    return out;
  }

  // The query samples posted so far, by query id.
  std::map<uint64_t, json> PostedSamples() {
    std::map<uint64_t, json> out;
    for (const auto& r : stub_.Requests()) {
      if (r.method != "POST" || r.path != "/api/v2/queries/samples") continue;
      for (const auto& s : json::parse(r.body)) out[std::stoull(s.at("query").get<std::string>())] = s;
    }
    return out;
  }

  testing::TempDir dir_{"connected-test"};
  testsupport::UdpListener aggregator_;
  testing::ServiceStub stub_{testing::ServiceStub::Options{.tls = false}};
};

class ConnectedProgramTest : public AgentRunTest, public ::testing::WithParamInterface<RoleRun> {};

TEST_P(ConnectedProgramTest, RegistersForItsRoleAndEndsCleanlyOnInterrupt) {
  const RoleRun& run = GetParam();
  auto mongo = ms::Server::Start(ms::ScenarioPath(run.scenario));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, run.options);
  // The explain gate's line comes after the registration, the description last of all.
  ASSERT_TRUE(WaitForLog(*agent, "] MongoDB version ")) << agent->Err();
  // Wait until all that is checked below has come, so that the comparisons
  // also catch a request too many.
  auto reported_all = [&] {
    auto reported = Reported();
    return std::includes(reported.begin(), reported.end(), run.reported.begin(), run.reported.end());
  };
  ASSERT_TRUE(WaitUntil([&] {
    return (Registration().size() >= run.registration.size() && reported_all()) || agent->Ended();
  }));
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(run.role_line));
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\] bm-mongo-metrics version 1\.7\.919 exiting on interrupt )"
                                                  R"(\[event:sent\] \[extra:clean\]\n$)")))
      << r.err;
  EXPECT_EQ(Registration(), run.registration);
  EXPECT_EQ(Reported(), run.reported);
  if (std::string(run.scenario) == "mongos.json") {
    EXPECT_THAT((*mongo)->Journal("replSetGetStatus"), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ConnectedProgramTest,
    ::testing::Values(
        RoleRun{"replicaset", "rs-primary.json", {},
                "Connected to a mongod. Max wire version 8",
                {R"(PUT /api/v2/hosts/42/cluster {"name":"rs1"})", R"(PUT /api/v2/hosts/42/config {"role":"mongod"})",
                 "GET /api/v2/hosts?id=42",
                 R"(PUT /api/v2/hosts/42 {"Description":"MongoDB version 4.2.8 on a48cbf11789d listening on 127.0.0.1:27017"})"},
                {R"(PUT /api/v2/hosts/42/config {"replica-state":"PRIMARY"})",
                 "PUT /api/v2/hosts/7/variables repl_set_name=rs1"}},
        RoleRun{"configserver", "configsvr.json", {},
                "Connected to a mongo config-server instance. Max wire version 8",
                {R"(PUT /api/v2/hosts/42/cluster {"name":"mongo-mongodb-sharded-configsvr"})",
                 std::string(R"(PUT /api/v2/hosts/7/cluster {"name":")") + kClusterHex + "\"}",
                 R"(PUT /api/v2/hosts/42/config {"role":"config-server"})", "GET /api/v2/hosts?id=42",
                 R"(PUT /api/v2/hosts/42 {"Description":"MongoCS version 4.2.8 on mongo-mongodb-sharded-configsvr-0 listening on 127.0.0.1:27017"})"},
                {R"(PUT /api/v2/hosts/42/config {"replica-state":"PRIMARY"})",
                 "PUT /api/v2/hosts/7/variables repl_set_name=mongo-mongodb-sharded-configsvr"}},
        RoleRun{"router", "mongos.json", {},
                "Connected to a mongos instance. Max wire version 9",
                {std::string(R"(PUT /api/v2/hosts/42/cluster {"name":")") + kClusterHex + "\"}",
                 R"(PUT /api/v2/hosts/42/config {"role":"mongos"})", "GET /api/v2/hosts?id=42",
                 R"(PUT /api/v2/hosts/42 {"Description":"MongoS version 4.4.1 on mongo-mongodb-sharded-mongos-6f8b9c7d5-x2x7q listening on 127.0.0.1:27017"})"}},
        RoleRun{"standalone", "mongod-standalone.json", {},
                "Error determining mongod instance type: not running with --replSet", {}},
        // With cluster registration off the host's cluster is cleared, whatever the role.
        RoleRun{"standaloneWithoutCluster", "mongod-standalone.json", {"-enable-cluster=false"},
                "Error determining mongod instance type: not running with --replSet",
                {R"(PUT /api/v2/hosts/42/cluster {"name":""})"}},
        RoleRun{"routerWithoutClusterOrReplicaSet", "mongos.json", {"-enable-cluster=false", "-enable-replset=false"},
                "Connected to a mongos instance. Max wire version 9",
                {R"(PUT /api/v2/hosts/42/cluster {"name":""})", "GET /api/v2/hosts?id=42",
                 R"(PUT /api/v2/hosts/42 {"Description":"MongoS version 4.4.1 on mongo-mongodb-sharded-mongos-6f8b9c7d5-x2x7q listening on 127.0.0.1:27017"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Run twice with administrator credentials, as a new user would: the second
// start finds the monitoring user that the first made and takes it over.
TEST_F(AgentRunTest, ASecondStartWithAdministratorCredentialsTakesTheMonitoringUserOver) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("rs-primary.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  std::vector<std::string> passwords;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    stub_.ClearRequests();
    auto agent = Start(**mongo, {}, {{"root", "true"}});
    ASSERT_TRUE(WaitForLog(*agent, "] MongoDB version ")) << agent->Err();
    agent->Signal(SIGINT);
    auto r = agent->Wait(kPatience);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(R"(privileges: AuthInfoData{AuthUsers: []{&AuthUsersData{User: "brackenmoor")"));
    EXPECT_EQ(r.err.find("SetupUser: user brackenmoor exists") != std::string::npos, run == 2) << r.err;
    for (const auto& req : stub_.Requests()) {
      if (req.method == "PUT" && req.path.ends_with("/credentials")) passwords.push_back(json::parse(req.body).at("pass"));
    }
  }
  ASSERT_EQ(passwords.size(), 2u);
  EXPECT_NE(passwords[0], passwords[1]);
  EXPECT_EQ((*mongo)->Journal("createUser").size(), 2u);
  EXPECT_EQ((*mongo)->Journal("updateUser").size(), 1u);
}

TEST_F(AgentRunTest, SelfMetricsReachTheAggregatorAsValidRecords) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("rs-primary.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, {});
  // The API-traffic reporter sends on each tick of the one-second ticker.
  const std::string requests = "agents.bm_mongo_metrics.api.total.req_count";
  std::vector<testsupport::Record> records;
  size_t bad = 0;
  auto take = [&](const std::vector<uint8_t>& datagram) {
    if (datagram.empty()) return;  // the sender's probe
    auto record = testsupport::ParseRecord(datagram);
    if (record.ok()) {
      records.push_back(*record);
    } else {
      ++bad;
    }
  };
  auto has_requests = [&] {
    for (const auto& r : records) {
      for (const auto& o : r.obs) {
        if (o.name == requests && o.type == 'd' && o.value > 0) return true;
      }
    }
    return false;
  };
  ReceiveUntil(*agent, take, has_requests);
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  for (const auto& d : aggregator_.Drain()) take(d);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_requests()) << r.err;
  EXPECT_EQ(bad, 0u);
  for (const auto& record : records) {
    EXPECT_EQ(record.host, 42u);
    EXPECT_GT(record.ts, 1600000000u);
  }
}

TEST_F(AgentRunTest, StatusMetricsOfTheRecordedServerReachTheAggregatorAsValidRecords) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("rs-primary.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, {});
  const std::vector<std::string> golden = status::GoldenNames("serverStatus-4.2.8.txt");
  std::set<std::string> names;
  size_t bad = 0;
  auto take = [&](const std::vector<uint8_t>& datagram) {
    if (datagram.empty()) return;  // the sender's probe
    auto record = testsupport::ParseRecord(datagram);
    if (!record.ok()) {
      ++bad;
      return;
    }
    for (const auto& o : record->obs) {
      if (o.name.starts_with("mongo.status.")) names.insert(o.name);
    }
  };
  // The first poll comes on the first tick after the connection.
  ReceiveUntil(*agent, take, [&] { return names.size() >= golden.size(); });
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  for (const auto& d : aggregator_.Drain()) take(d);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), golden);
}

TEST_F(AgentRunTest, AServerRestartIsReportedAndEndsTheAgentWith31FiveSecondsLater) {
  // A standalone server whose uptime reads 100 four times, then 5.
  std::ifstream in(ms::ScenarioPath("mongod-restart.json"));
  json scenario = json::parse(in);
  const std::string reply = "../replies/serverStatus-4.0.25-trimmed.json";
  scenario["commands"][0]["sequence"] = {
      {{"replyFile", reply}, {"times", 4}, {"set", {{"uptime", {{"$numberDouble", "100.0"}}}}}},
      {{"replyFile", reply}, {"set", {{"uptime", {{"$numberDouble", "5.0"}}}}}}};
  auto mongo = ms::Server::StartFromJson(scenario.dump(), ms::ScenarioDir());
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, {});
  // The last moment at which the drop had not been served yet.
  auto before_drop = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    const auto now = std::chrono::steady_clock::now();
    if ((*mongo)->Journal("serverStatus").size() >= 5) return true;
    before_drop = now;
    return agent->Ended();
  }));
  ASSERT_GE((*mongo)->Journal("serverStatus").size(), 5u) << agent->Err();
  auto r = agent->Wait(kPatience);
  const auto exited = std::chrono::steady_clock::now();

  EXPECT_EQ(r.exit_code, 31) << r.err;
  EXPECT_GE(exited - before_drop, 5s);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid[" + std::to_string(agent->pid()) +
                               "] database server restart/failover detected; exiting\n"));
  std::vector<json> restarts;
  for (const auto& req : stub_.Requests()) {
    if (req.method != "POST" || req.path != "/api/v2/events") continue;
    json ev = json::parse(req.body);
    if (ev["type"] == "Database Server Restart") restarts.push_back(ev);
  }
  ASSERT_EQ(restarts.size(), 1u) << r.err;
  EXPECT_EQ(restarts[0]["metric"], "mongo.status.uptime");
  EXPECT_EQ(restarts[0]["message"], "uptime 100 -> 5");
  EXPECT_EQ(restarts[0]["level"], "warn");
  EXPECT_EQ(restarts[0]["host"], 42);
}

// A replica-set member whose status carries optime dates at both ends of the
// int64 range and a health of INT64_MIN (a scenario made by hand): the agent
// reports the replication gauges held at their limits and runs on, with no
// undefined behaviour on the way (a sanitized build would stop at the first).
TEST_F(AgentRunTest, ReplicaSetNumbersAtTheInt64LimitsAreReportedWithoutFault) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("rs-secondary-extreme-numbers.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, {});
  std::map<std::string, double> repl;
  size_t bad = 0;
  auto take = [&](const std::vector<uint8_t>& datagram) {
    if (datagram.empty()) return;  // the sender's probe
    auto record = testsupport::ParseRecord(datagram);
    if (!record.ok()) {
      ++bad;
      return;
    }
    for (const auto& o : record->obs) {
      if (o.name.starts_with("mongo.repl.") && o.type == 'g') repl[o.name] = o.value;
    }
  };
  // The tracker's first evaluation comes on the first tick after the connection.
  ReceiveUntil(*agent, take, [&] {
    return (repl.contains("mongo.repl.delay_us") && repl.contains("mongo.repl.in_error")) ||
           agent->Err().find("runtime error") != std::string::npos;
  });
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  for (const auto& d : aggregator_.Drain()) take(d);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("runtime error")));
  EXPECT_EQ(bad, 0u);
  ASSERT_TRUE(repl.contains("mongo.repl.delay_us")) << r.err;
  ASSERT_TRUE(repl.contains("mongo.repl.in_error")) << r.err;
  // The longest duration in microseconds; every member's (1 - health) summed.
  EXPECT_DOUBLE_EQ(repl["mongo.repl.delay_us"], static_cast<double>(INT64_MAX) / 1000);
  EXPECT_DOUBLE_EQ(repl["mongo.repl.in_error"], static_cast<double>(INT64_MAX));
}

// A replica-set name that is not valid UTF-8 (a scenario made by hand) is one
// name at the service: the cluster it registers, the replica set's variables
// and the `_id` and `set` inside its config and status documents all carry the
// same text, one U+FFFD for each byte that begins no valid sequence.
TEST_F(AgentRunTest, AReplicaSetNameOfInvalidUtf8IsTheSameTextEverywhereAtTheService) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("rs-primary-bad-set-name.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, {});
  auto replset_vars = [&]() -> std::optional<json> {
    for (const auto& r : stub_.Requests()) {
      if (r.method != "PUT" || r.path != "/api/v2/hosts/7/variables") continue;
      json body = json::parse(r.body);
      if (body.contains("repl_set_config") && body.contains("repl_set_status")) return body;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return replset_vars().has_value() || agent->Ended(); })) << agent->Err();
  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::string fffd = "\xEF\xBF\xBD";
  // ff fe c3 28 c0 af 80 e2 82 00
  const std::string want = fffd + fffd + fffd + "(" + fffd + fffd + fffd + fffd + fffd + std::string(1, '\0');
  std::vector<std::string> clusters;
  for (const auto& req : stub_.Requests()) {
    if (req.method == "PUT" && req.path == "/api/v2/hosts/42/cluster") {
      clusters.push_back(json::parse(req.body).at("name").get<std::string>());
    }
  }
  EXPECT_EQ(clusters, std::vector<std::string>{want});
  std::optional<json> vars = replset_vars();
  ASSERT_TRUE(vars.has_value()) << r.err;
  EXPECT_EQ(vars->at("repl_set_name").get<std::string>(), want);
  EXPECT_EQ(json::parse(vars->at("repl_set_config").get<std::string>()).at("_id").get<std::string>(), want);
  EXPECT_EQ(json::parse(vars->at("repl_set_status").get<std::string>()).at("set").get<std::string>(), want);
}

std::string Bson(const std::string& text) {
  auto d = mongoclient::Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << d.error().message();
  return d.ok() ? std::string(reinterpret_cast<const char*>(d->bytes().data()), d->bytes().size()) : "";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

api_client::QuerySample Find(uint64_t id, const std::string& db, const std::string& collection,
                             const std::string& filter) {
  api_client::QuerySample s;
  s.query = id;
  s.database = db;
  s.text = "db." + collection + ".find(" + filter + ")";
  s.internal = {{"bson", Bson(R"({"find": ")" + collection + R"(", "filter": )" + filter + "}")},
                {"collection", collection}};
  return s;
}

// The query-sample path: a test client on the local link acts as the query
// agent; the stand-in answers profile, explain and listIndexes.
TEST_F(AgentRunTest, SamplesFromTheQueryAgentAreExplainedAndUploaded) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("query-samples.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo, {});

  // The query agent dials the link and writes its samples.
  auto name = common::ResolvePipeName((dir_ / "run" / "bm-mongo-metrics_42" / "ipc").string());
  ASSERT_TRUE(name.ok());
  auto dialed = npipe::DialTimeout(*name, kPatience);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message() << "\n" << agent->Err();
  std::shared_ptr<npipe::PipeConn> link = *dialed;
  // No read or write below waits for ever.
  (void)link->SetDeadline(std::chrono::steady_clock::now() + kPatience);
  common::TypeRegistry types;
  common::RecordWriter writer(*link, types);
  const uint64_t kBad = 0xb0d, kGood = 0x600d, kForbidden = 0xf0;
  ASSERT_FALSE(writer.Write(Find(kBad, "shop", "orders", R"({"customer": "A&B <Ltd>", "total": {"$gt": 100}})")));
  ASSERT_FALSE(writer.Write(Find(kGood, "catalog", "items", R"({"sku": "X-1"})")));
  ASSERT_FALSE(writer.Write(Find(kForbidden, "shop.v2", "orders", R"({"a": 1})")));

  // The server's slow-operation threshold comes back over the link.
  common::RecordReader reader(*link);
  common::MetricAgentData fact;
  ASSERT_FALSE(reader.Read(fact)) << agent->Err();
  EXPECT_EQ(fact, (common::MetricAgentData{1, "slowOpThresholdMs", "100"}));

  WaitUntil([&] { return PostedSamples().size() >= 3 || agent->Ended(); });
  auto posted = PostedSamples();
  ASSERT_EQ(posted.size(), 3u) << agent->Err();

  // The bad plan's explain JSON, byte for byte.
  const auto& bad = posted.at(kBad);
  EXPECT_EQ(bad.at("plan").get<std::string>(),
            ReadFile(fs::path(BM_SOURCE_DIR) / "tests/bm-mongo-metrics/testdata/explain-shop-orders.json"));
  EXPECT_EQ(bad.at("db"), "shop");
  EXPECT_EQ(bad.at("text"), api_client::codec::Base64("db.orders.find({\"customer\": \"A&B <Ltd>\", \"total\": "
                                                      "{\"$gt\": 100}})"));
  EXPECT_EQ(json::parse(posted.at(kGood).at("plan").get<std::string>()).at("Explain").at("stage"), "FETCH");
  EXPECT_FALSE(posted.at(kForbidden).contains("plan"));
  EXPECT_EQ(mongo.value()->Journal("explain").size(), 2u);

  // The no-index metrics of the bad plan reach the aggregator.
  const std::string per_query = "host.queries.q.0000000000000b0d.no_index.tput";
  bool query_metric = false, total_metric = false;
  auto take = [&](const std::vector<uint8_t>& datagram) {
    if (datagram.empty()) return;
    auto record = testsupport::ParseRecord(datagram);
    if (!record.ok()) return;
    for (const auto& o : record->obs) {
      if (o.name == per_query && o.type == 'g' && o.value == 1) query_metric = true;
      if (o.name == "host.totals.queries.no_index.tput" && o.type == 'c' && o.value == 1) total_metric = true;
    }
  };
  ReceiveUntil(*agent, take, [&] { return query_metric && total_metric; });
  EXPECT_TRUE(query_metric);
  EXPECT_TRUE(total_metric);

  agent->Signal(SIGINT);
  auto r = agent->Wait(kPatience);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on interrupt [event:sent] [extra:clean]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
