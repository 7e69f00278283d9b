/*
 * Runs the role probe, the cluster registration, the host description update and the version
 * helpers against a scripted MongoDB server and, where the service is involved, a stub of it. Such
 * a test loads a scenario, sometimes edits its JSON, dials a session and calls the function; it
 * then compares the requests that reached the service, the commands in the server's journal or the
 * captured log lines. Registration can take two steps, where the ID returned for the replica set
 * becomes the parent of the cluster.
 */
#include "bm-mongo-metrics/clusterrole.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "bm-mongo-metrics/explaingate.h"
#include "kit/panic.h"
#include "service_stub/service_stub.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/mongo_server/mongo_server.h"
#include "xnet/netsetup.h"

namespace bm::bm_mongo_metrics {
namespace {

namespace ms = bm::testing::mongo_server;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr uint64_t kHost = 42;
// The cluster id in the config-server and mongos scenarios' config.version.
constexpr const char* kClusterHex = "5f75a2a9c2a1e3b1d4f0a1c2";

using testing::AnswerFirst;
using testing::Dial;
using testing::StartScenario;

TEST(ClusterRoleTest, TextsForTheServiceAndTheHostDescription) {
  struct Case {
    ClusterRole role;
    const char* service;
    const char* description;
  };
  for (const Case& c : {Case{kRoleMongod, "mongod", "MongoDB"}, Case{kRoleConfigServer, "config-server", "MongoCS"},
                        Case{kRoleMongos, "mongos", "MongoS"}}) {
    EXPECT_EQ(c.role.String(), c.service);
    EXPECT_EQ(c.role.NameForHostDescription(), c.description);
  }
}

// A value outside the known roles panics in both text functions, and the message of String carries
// the number so that a stray value can be identified.
TEST(ClusterRoleTest, UndeterminedOrUnknownRoleHasNoTextAndPanics) {
  for (int v : {0, 4, -1}) {
    try {
      (void)ClusterRole(v).String();
      ADD_FAILURE() << v;
    } catch (const kit::Panic& p) {
      EXPECT_EQ(std::string(p.what()), "unknown cluster role: " + std::to_string(v));
    }
    EXPECT_THROW((void)ClusterRole(v).NameForHostDescription(), kit::Panic);
  }
}

TEST(ClusterNameIDCacheTest, StoresReplacesAndMisses) {
  ClusterNameIDCache cache;
  EXPECT_EQ(cache.GetID("rs1"), std::nullopt);
  cache.SetID("rs1", 7);
  cache.SetID("rs1", 8);
  EXPECT_EQ(cache.GetID("rs1"), 8u);
  EXPECT_EQ(cache.GetID("rs2"), std::nullopt);
}

struct RoleCase {
  const char* scenario;
  ClusterRole role;
  int64_t wire;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario name for a failing
// case instead of raw bytes.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.scenario; }

class RoleMatrixTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleMatrixTest, ScenarioGivesRoleWireVersionAndLogLine) {
  const RoleCase& c = GetParam();
  auto server = StartScenario(c.scenario);
  ASSERT_TRUE(server);
  auto session = Dial(*server);
  ASSERT_TRUE(session);
  testing::LogCapture log;
  // Dialing runs handshakes of its own, so the journal is emptied here to drop what came before
  // the probe.
  server->ClearJournal();

  RoleProbe probe = GetClusterRole(*session);
  EXPECT_EQ(probe.role, c.role);
  EXPECT_EQ(probe.max_wire_version, c.wire);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr(c.line)));
  // The handshakes of new connections come as OP_QUERY; the probe's own command as OP_MSG.
  auto probes = server->Journal("isMaster");
  EXPECT_EQ(std::count_if(probes.begin(), probes.end(), [](const auto& e) { return e.op == "OP_MSG"; }), 1);
  // A router is known from isMaster alone.
  EXPECT_EQ(server->Journal("replSetGetStatus").size(), c.role == kRoleMongos ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RoleMatrixTest,
    ::testing::Values(RoleCase{"mongos.json", kRoleMongos, 9, "[INFO] Connected to a mongos instance. Max wire version 9"},
                      RoleCase{"rs-primary.json", kRoleMongod, 8, "[INFO] Connected to a mongod. Max wire version 8"},
                      RoleCase{"rs-secondary.json", kRoleMongod, 8, "[INFO] Connected to a mongod. Max wire version 8"},
                      RoleCase{"configsvr.json", kRoleConfigServer, 8,
                               "[INFO] Connected to a mongo config-server instance. Max wire version 8"},
                      RoleCase{"mongod-standalone.json", kRoleNone, 7,
                               "[WARN] Error determining mongod instance type: not running with --replSet"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so
      // rs-primary.json is cut at the dot and loses its dash, giving rsprimary.
      std::string name = info.param.scenario;
      name = name.substr(0, name.find('.'));
      std::erase(name, '-');
      return name;
    });

// The service stand-in and a client of it, as the agent's process has one.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xnet::NetSettings s;
    s.builtin_roots_pem = stub_.ca_pem();
    ASSERT_FALSE(xnet::NetSetup("", true, false, s));
    api_client::SetBaseURL(stub_.BaseURL() + "/api");
    api_ = api_client::NewClient("tok");
    // The two replies form a chain: registering a name under host 42 returns ID 7, and registering
    // one under 7 returns 9. The path and the ID seen in a test therefore tell which step produced
    // them.
    stub_.On("PUT", "/api/v2/hosts/42/cluster", {.body = R"({"cluster": 7})"});
    stub_.On("PUT", "/api/v2/hosts/7/cluster", {.body = R"({"cluster": 9})"});
  }

  // Method, path and body of every request, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : stub_.Requests()) {
      // An empty body and {} both show as nothing. Other bodies are parsed and dumped again, which
      // gives one fixed key order and spacing to compare with.
      std::string body = r.body.empty() || r.body == "{}" ? "" : " " + json::parse(r.body).dump();
      out.push_back(r.method + " " + r.target + body);
    }
    return out;
  }

  testing::ServiceStub stub_;
  std::shared_ptr<api_client::Client> api_;
};

class RegistrationTest : public ServiceTest {
 protected:
  // Registers as the main task does and gives what reached the service.
  std::vector<std::string> Register(ms::Server& server, ClusterRole role) {
    auto session = Dial(server);
    EXPECT_TRUE(session);
    updateClusterRegistration(session.get(), role, *api_, kHost, cache_);
    return Sent();
  }
  ClusterNameIDCache cache_;
};

TEST_F(RegistrationTest, ReplicaSetMemberWithoutShardingRegistersItsReplicaSetOnly) {
  auto server = StartScenario("rs-primary.json");
  testing::LogCapture log;
  // With no sharding there is no cluster to register, so one request is enough, and the ID 7 it
  // returns is cached under the replica set name.
  EXPECT_THAT(Register(*server, kRoleMongod), ElementsAre(R"(PUT /api/v2/hosts/42/cluster {"name":"rs1"})"));
  EXPECT_EQ(cache_.GetID("rs1"), 7u);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] detected replica set rs1", "[INFO] set replica set to rs1 (ID 7)"));
}

TEST_F(RegistrationTest, AReplicaSetNameCannotSplitItsLogLine) {
  // The server names its replica set; the name brings a line break and a NUL.
  const std::string name = std::string("rs1\n2024/01/01 00:00:00 [FATAL] pid[1] forged") + '\0' + "x";
  auto server = StartScenario("rs-primary.json", [&](json& s) { s["commands"][0]["set"] = {{"repl.setName", name}}; });
  testing::LogCapture log;
  (void)Register(*server, kRoleMongod);
  // The cache keeps the raw name; the log gets the escaped form, with \n for the line break and
  // \x00 for the NUL.
  EXPECT_EQ(cache_.GetID(name), 7u);
  const std::string escaped = "rs1\\n2024/01/01 00:00:00 [FATAL] pid[1] forged\\x00x";
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] detected replica set " + escaped,
                                       "[INFO] set replica set to " + escaped + " (ID 7)"));
  std::string text = log.Text();
  // Two messages must give exactly two line ends; a third would mean that the name had started a
  // line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(RegistrationTest, ShardMemberRegistersItsReplicaSetThenTheClusterUnderIt) {
  // With this answer shardingState reports a cluster id, which adds a second step: rs1 goes to
  // host 42 and returns 7, then the cluster goes to hosts/7/cluster and returns 9, the ID cached
  // for it.
  auto server = StartScenario("rs-primary.json", [](json& s) {
    AnswerFirst(s, {{"name", "shardingState"},
                    {"reply",
                     {{"enabled", true},
                      {"shardName", "rs1"},
                      {"clusterId", {{"$oid", "0123456789abcdef01234567"}}},
                      {"ok", 1.0}}}});
  });
  testing::LogCapture log;
  EXPECT_THAT(Register(*server, kRoleMongod),
              ElementsAre(R"(PUT /api/v2/hosts/42/cluster {"name":"rs1"})",
                          R"(PUT /api/v2/hosts/7/cluster {"name":"0123456789abcdef01234567"})"));
  EXPECT_EQ(cache_.GetID("0123456789abcdef01234567"), 9u);
  EXPECT_THAT(log.Lines(), Contains("[INFO] set cluster to 0123456789abcdef01234567 (ID 9)"));
}

TEST_F(RegistrationTest, ConfigServerRegistersItsReplicaSetThenTheClusterUnderIt) {
  auto server = StartScenario("configsvr.json");
  testing::LogCapture log;
  // A config server takes the same two steps, but its cluster id comes from config.version, not
  // from shardingState.
  EXPECT_THAT(Register(*server, kRoleConfigServer),
              ElementsAre(R"(PUT /api/v2/hosts/42/cluster {"name":"mongo-mongodb-sharded-configsvr"})",
                          std::string(R"(PUT /api/v2/hosts/7/cluster {"name":")") + kClusterHex + "\"}"));
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] detected replica set mongo-mongodb-sharded-configsvr",
                                       "[INFO] set replica set to mongo-mongodb-sharded-configsvr (ID 7)",
                                       std::string("[INFO] detected cluster ID ") + kClusterHex,
                                       std::string("[INFO] set cluster to ") + kClusterHex + " (ID 9)"));
}

TEST_F(RegistrationTest, RouterRegistersTheClusterUnderItsHost) {
  auto server = StartScenario("mongos.json");
  // A router belongs to no replica set, so the cluster is registered directly under host 42 and
  // gets ID 7, not 9.
  EXPECT_THAT(Register(*server, kRoleMongos),
              ElementsAre(std::string(R"(PUT /api/v2/hosts/42/cluster {"name":")") + kClusterHex + "\"}"));
  EXPECT_EQ(cache_.GetID(kClusterHex), 7u);
}

TEST_F(RegistrationTest, UndeterminedRoleRegistersNothing) {
  auto server = StartScenario("mongod-standalone.json");
  EXPECT_THAT(Register(*server, kRoleNone), IsEmpty());
}

// The parent ID comes from the first reply, so a refusal leaves nothing to register the cluster
// under: one request was sent, no ID is cached and the cluster id is not even looked up, as the
// empty find journal shows.
TEST_F(RegistrationTest, ServiceRefusalEndsTheRegistrationWithAWarning) {
  stub_.On("PUT", "/api/v2/hosts/42/cluster", {.status = 500, .body = "{}"});
  auto server = StartScenario("configsvr.json");
  testing::LogCapture log;
  EXPECT_EQ(Register(*server, kRoleConfigServer).size(), 1u);
  EXPECT_EQ(cache_.GetID("mongo-mongodb-sharded-configsvr"), std::nullopt);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] Unable to set cluster ID: ")));
  EXPECT_THAT(server->Journal("find"), IsEmpty());
}

// The first step is not undone when the second fails: the error from shardingState is logged, but
// the replica set's request and cached ID remain.
TEST_F(RegistrationTest, FailedShardingStepKeepsTheReplicaSetRegistered) {
  auto server = StartScenario("rs-primary.json", [](json& s) {
    AnswerFirst(s, {{"name", "shardingState"}, {"error", {{"code", 13}, {"errmsg", "not authorized on admin"}}}});
  });
  testing::LogCapture log;
  EXPECT_EQ(Register(*server, kRoleMongod).size(), 1u);
  EXPECT_EQ(cache_.GetID("rs1"), 7u);
  EXPECT_THAT(log.Lines(), Contains("[WARN] Unable to set cluster ID: not authorized on admin"));
}

TEST_F(RegistrationTest, NoSessionIsLoggedAndSendsNothing) {
  testing::LogCapture log;
  updateClusterRegistration(nullptr, kRoleMongod, *api_, kHost, cache_);
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] Unable to set cluster ID: session is nil"));
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

class HostDescriptionTest : public ServiceTest {
 protected:
  void ServiceHas(const std::string& description, uint64_t id = kHost) {
    json host = {{"id", id}, {"name", "db-host-from-service"}, {"description", description}};
    stub_.On("GET", "/api/v2/hosts", {.body = json{{"data", json::array({host})}}.dump()});
  }
  // The description sent, or "" when none was.
  std::string Update(ms::Server& server, ClusterRole role) {
    auto session = Dial(server);
    EXPECT_TRUE(session);
    updateHostDescription(*session, role, *api_, kHost, "127.0.0.1:27017");
    // Takes the first PUT since the last ClearRequests, so a test that expects a second
    // description must clear in between or it reads the earlier one again.
    for (const auto& r : stub_.Requests()) {
      if (r.method == "PUT") {
        EXPECT_EQ(r.path, "/api/v2/hosts/42");
        return json::parse(r.body).at("Description").get<std::string>();
      }
    }
    return "";
  }
};

TEST_F(HostDescriptionTest, GeneratedDescriptionIsReplacedWithVersionHostAndBinding) {
  auto rs = StartScenario("rs-primary.json");
  ServiceHas("MongoDB on db-host-from-service");
  testing::LogCapture log;
  EXPECT_EQ(Update(*rs, kRoleMongod), "MongoDB version 4.2.8 on a48cbf11789d listening on 127.0.0.1:27017");
  EXPECT_THAT(log.Lines(), Contains("[INFO] updated host's description with MongoDB version information"));
  EXPECT_EQ(stub_.Requests().front().target, "/api/v2/hosts?id=42");

  stub_.ClearRequests();
  auto mongos = StartScenario("mongos.json");
  // This is a second wording that counts as generated; for a router the new text starts with
  // MongoS.
  ServiceHas("host Discovered: 2020-10-01");
  EXPECT_EQ(Update(*mongos, kRoleMongos),
            "MongoS version 4.4.1 on mongo-mongodb-sharded-mongos-6f8b9c7d5-x2x7q listening on 127.0.0.1:27017");
}

TEST_F(HostDescriptionTest, DescriptionSomeoneWroteIsLeftAlone) {
  auto server = StartScenario("rs-primary.json");
  // The last text contains the generated wording, but not at its start, and so is left alone. An
  // empty description is not filled in either.
  for (const char* d : {"orders database", "", "The MongoDB on floor 2"}) {
    ServiceHas(d);
    EXPECT_EQ(Update(*server, kRoleMongod), "") << d;
  }
  // The description is checked first, so the server is not asked for its version when nothing will
  // be written.
  EXPECT_THAT(server->Journal("serverStatus"), IsEmpty());
}

TEST_F(HostDescriptionTest, AnotherHostOrNoneIsIgnored) {
  auto server = StartScenario("rs-primary.json");
  // The lookup asked for 42, so a reply holding host 43 must not be used although its description
  // would qualify.
  ServiceHas("MongoDB on x", 43);
  EXPECT_EQ(Update(*server, kRoleMongod), "");
  stub_.On("GET", "/api/v2/hosts", {.body = R"({"data": []})"});
  EXPECT_EQ(Update(*server, kRoleMongod), "");
}

TEST_F(HostDescriptionTest, ServerWithoutHostNameUsesTheServiceName) {
  // Without host in the server status, the name falls back to the one the service holds for this
  // host.
  auto server = StartScenario("rs-primary.json", [](json& s) { s["commands"][0]["unset"] = {"host"}; });
  ServiceHas("MongoDB on db-host-from-service");
  EXPECT_EQ(Update(*server, kRoleMongod),
            "MongoDB version 4.2.8 on db-host-from-service listening on 127.0.0.1:27017");
}

// The failures come in turn: no version from the server, no host from the service, and an update
// answered with 204. In the last case the description was sent, so Update is not empty, yet 204
// counts as a failure and the success line at INFO stays absent.
TEST_F(HostDescriptionTest, FailuresAreLoggedAtDebugOnly) {
  auto server = StartScenario("rs-primary.json", [](json& s) { s["commands"][0]["unset"] = {"version"}; });
  testing::LogCapture log(log::DEBUG);
  ServiceHas("MongoDB on x");
  EXPECT_EQ(Update(*server, kRoleMongod), "");
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] can't get MongoDB version: bad version: "));

  stub_.On("GET", "/api/v2/hosts", {.status = 503, .body = "{}"});
  EXPECT_EQ(Update(*server, kRoleMongod), "");
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[DEBUG] can't get host 42 from API: ")));

  auto ok = StartScenario("rs-primary.json");
  ServiceHas("MongoDB on x");
  stub_.On("PUT", "/api/v2/hosts/42", {.status = 204});
  EXPECT_NE(Update(*ok, kRoleMongod), "");
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] can't update host description: http status code 204"));
  EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("[INFO]"))));
}

TEST(ExplainGateTest, AutoRefusesOldServersAndOldWireVersions) {
  using core::version::Version;
  struct Case {
    const char* setting;
    const char* version;
    int64_t wire;
    bool refused;
  };
  // Under auto both conditions must hold, version at least 3.0.0 and wire version at least 3, so
  // 3.0.0 with wire version 2 is refused. Version 0.0.0, which getMongoVersion returns when it
  // cannot tell, is refused even with wire version 8. The settings true and false skip the
  // comparison, so there is no refusal here even for "false".
  for (const Case& c : {Case{"auto", "2.6.12", 2, true}, Case{"auto", "3.0.0", 2, true}, Case{"auto", "3.0.0", 3, false},
                        Case{"auto", "0.0.0", 8, true}, Case{"auto", "4.2.8", 8, false}, Case{"true", "2.6.12", 2, false},
                        Case{"false", "2.6.12", 2, false}}) {
    auto refusal = ExplainRefusal(c.setting, Version::Must(c.version), c.wire);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.setting << " " << c.version << " " << c.wire;
  }
  EXPECT_EQ(ExplainRefusal("auto", Version::Must("2.6.12"), 2),
            "explain() not supported: MongoDB version 2.6.12 < 3.0.0 or wire protocol version 2 < 3");
}

// A failed command, a missing version and one that does not parse all end in 0.0.0 instead of an
// error, and the log line tells them apart: the unparsable one is a warning, the others are debug
// lines.
TEST(MongoVersionTest, ReadsTheServerVersionOrFallsBackToZero) {
  testing::LogCapture log(log::DEBUG);
  auto rs = StartScenario("rs-primary.json");
  EXPECT_EQ(getMongoVersion(*Dial(*rs)).String(), "4.2.8");

  auto refused = StartScenario("rs-primary.json", [](json& s) {
    AnswerFirst(s, {{"name", "serverStatus"}, {"error", {{"code", 13}, {"errmsg", "not authorized on admin"}}}});
  });
  EXPECT_EQ(getMongoVersion(*Dial(*refused)).String(), "0.0.0");
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] can't get MongoDB version: error running serverStatus: unauthorized"));

  auto empty = StartScenario("rs-primary.json", [](json& s) { s["commands"][0]["unset"] = {"version"}; });
  EXPECT_EQ(getMongoVersion(*Dial(*empty)).String(), "0.0.0");
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] can't get MongoDB version: bad version: "));

  // A sign passes the decoder's strict reading but not the lenient one.
  auto signed_version = StartScenario("rs-primary.json", [](json& s) { s["commands"][0]["set"] = {{"version", "+4.2.8"}}; });
  EXPECT_EQ(getMongoVersion(*Dial(*signed_version)).String(), "0.0.0");
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] can't parse MongoDB version [+4.2.8]: ")));
}

TEST(ServerStatusTest, VersionThatIsNoVersionIsRefused) {
  auto doc = [](const char* j) { return *mongoclient::Document::FromJson(j); };
  auto ok = DecodeServerStatus(doc(R"({"version": "4.2.8-rc1", "host": "h", "repl": {"setName": "rs1"}, "ok": 1})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Version, "4.2.8-rc1");
  EXPECT_EQ(ok->Host, "h");
  EXPECT_EQ(ok->Repl.SetName, "rs1");
  // Two parts are not enough for a version, whereas the suffix in 4.2.8-rc1 above is accepted.
  auto bad = DecodeServerStatus(doc(R"({"version": "4.2", "ok": 1})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad version: 4.2");
  // Wrong types are tolerated outside the version: a host given as an array and a repl given as a
  // number both read as empty.
  auto odd = DecodeServerStatus(doc(R"({"version": "4.2.8", "host": ["x"], "repl": 1, "ok": 1})"));
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Host, "");
  EXPECT_EQ(odd->Repl.SetName, "");
  // A version that is not text is read as empty, which is why the message ends after the colon.
  auto not_text = DecodeServerStatus(doc(R"({"version": 4, "ok": 1})"));
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().message(), "bad version: ");
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
