#include "bm-mongo-metrics/variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kit/fmt.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/stub_service.h"

namespace bm::bm_mongo_metrics {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::AnswerFirst;
using testing::Dial;
using testing::StartScenario;

kit::WallTime At(int64_t second) { return kit::WallTime(std::chrono::seconds(second)); }

// Text that does not parse is recorded as a test failure together with the text itself, and an
// empty document is returned so that the remaining cases still run.
mongoclient::Document Doc(const char* json) {
  auto d = mongoclient::Document::FromJson(json);
  EXPECT_TRUE(d.ok()) << d.error().message() << ": " << json;
  return d.ok() ? *d : mongoclient::Document();
}

// Names without lookups: every address is "db.example", every name its own
// canonical name.
NameResolver FakeResolver() {
  using Names = std::vector<std::string>;
  // The first function answers the lookup by address, the second the lookup of a canonical name.
  // Since the second echoes its argument, no host looks like an alias unless a test replaces it.
  return {[](const std::string&) { return kit::Result<Names>(Names{"db.example"}); },
          [](const std::string& h) { return kit::Result<std::string>(h); }};
}

// The sign of the period does not matter and 0 means every second: 15 and -15 both give 105 and
// 120, while 1, -1 and 0 give the whole range.
TEST(VariablesScheduleTest, FirstTickThenMultiplesOfThePeriod) {
  struct Case {
    int64_t every;
    std::vector<int64_t> due;  // of the seconds 100..130 after a first tick
  };
  std::vector<int64_t> all;
  for (int64_t s = 100; s <= 130; ++s) all.push_back(s);
  for (const Case& c : {Case{15, {105, 120}}, Case{-15, {105, 120}}, Case{1, all}, Case{-1, all}, Case{0, all}}) {
    std::vector<int64_t> due;
    for (int64_t s = 100; s <= 130; ++s) {
      if (VariablesDue(s, c.every, false)) due.push_back(s);
    }
    EXPECT_EQ(due, c.due) << c.every;
    // 101 is no multiple of 15, so only the flag for the first tick can make it due there.
    EXPECT_TRUE(VariablesDue(101, c.every, true)) << c.every;
  }
  // In C++ the remainder of INT64_MIN by -1 overflows, and so does negating INT64_MIN. These two
  // calls pin down that the schedule copes with both ends; each second is a multiple of its
  // period, so both are due.
  EXPECT_TRUE(VariablesDue(INT64_MIN, -1, false));
  EXPECT_TRUE(VariablesDue(INT64_MIN, INT64_MIN, false));
}

// Each case gives a value, the entries it must add under the prefix "o", and the returned count,
// which equals the number of entries added.
TEST(AddOptionsTest, ValuesBecomeTextsAndContainersAreFlattened) {
  struct Case {
    const char* json;
    Vars want;
    int count;
  };
  // Doubles switch to an exponent at a million (1e+06, but 999999) and for tiny values (1.5e-07,
  // but 0.0001). The long -9007199254740993 lies just past 2^53, so a detour through a double
  // would change its last digit. A timestamp packs its seconds into the high 32 bits: 1 * 2^32 + 2
  // = 4294967298. Dates, nulls and empty containers add nothing. An array's count includes
  // elements that added nothing, as in [[], ["x"]], but is left out when no element added
  // anything. Documents get no count.
  const Case cases[] = {
      {R"({"$numberDouble": "1000000"})", {{"o", "1e+06"}}, 1},
      {R"({"$numberDouble": "1.5e-07"})", {{"o", "1.5e-07"}}, 1},
      {R"({"$numberDouble": "0.5"})", {{"o", "0.5"}}, 1},
      {R"({"$numberDouble": "0.0001"})", {{"o", "0.0001"}}, 1},
      {R"({"$numberDouble": "999999"})", {{"o", "999999"}}, 1},
      {R"({"$numberDouble": "27017"})", {{"o", "27017"}}, 1},
      {R"({"$numberInt": "27017"})", {{"o", "27017"}}, 1},
      {R"({"$numberLong": "-9007199254740993"})", {{"o", "-9007199254740993"}}, 1},
      {R"({"$numberDouble": "Infinity"})", {{"o", "+Inf"}}, 1},
      {R"({"$numberDouble": "-Infinity"})", {{"o", "-Inf"}}, 1},
      {R"({"$numberDouble": "NaN"})", {{"o", "NaN"}}, 1},
      {R"(true)", {{"o", "true"}}, 1},
      {R"("a<b")", {{"o", "a<b"}}, 1},
      {R"({"$oid": "5f5a40384b6d6c4f7c6e5e01"})", {{"o", "ObjectIdHex(\"5f5a40384b6d6c4f7c6e5e01\")"}}, 1},
      {R"({"$timestamp": {"t": 1, "i": 2}})", {{"o", "4294967298"}}, 1},
      {R"({"$date": {"$numberLong": "1599759587000"}})", {}, 0},
      {R"(null)", {}, 0},
      {R"([])", {}, 0},
      {R"([{"$date": {"$numberLong": "0"}}])", {}, 0},
      {R"(["a", "b"])", {{"o_0", "a"}, {"o_1", "b"}, {"o_count", "2"}}, 3},
      {R"([[], ["x"]])", {{"o_1_0", "x"}, {"o_1_count", "1"}, {"o_count", "2"}}, 3},
      {R"({"Net.Port": 1, "e": {}})", {{"o_Net.Port", "1"}}, 1},
  };
  for (const Case& c : cases) {
    // A bare value is no document, so each one is wrapped under the key "o" and taken out again.
    auto holder = Doc((std::string(R"({"o": )") + c.json + "}").c_str());
    Vars got;
    EXPECT_EQ(addOptions(holder["o"], "o", got), c.count) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// Nested keys are joined with underscores below opts_parsed, array elements get their index, and
// the empty array "y" leaves no trace.
TEST(AddOptionsTest, CommandLineExample) {
  CmdLineOpts o;
  o.Argv = {"mongod", "--config", "/etc/mongod.conf"};
  o.Parsed = Doc(R"({"config": "/etc/mongod.conf", "net": {"bindIp": "127.0.0.1", "port": 27017},
                     "storage": {"journal": {"enabled": true}}, "x": ["a", "b"], "y": []})");
  Vars got;
  o.LoadToMap(got);
  EXPECT_EQ(got, (Vars{{"opts_cmdline_count", "3"},
                       {"opts_cmdline_0", "mongod"},
                       {"opts_cmdline_1", "--config"},
                       {"opts_cmdline_2", "/etc/mongod.conf"},
                       {"opts_parsed_config", "/etc/mongod.conf"},
                       {"opts_parsed_net_bindIp", "127.0.0.1"},
                       {"opts_parsed_net_port", "27017"},
                       {"opts_parsed_storage_journal_enabled", "true"},
                       {"opts_parsed_x_0", "a"},
                       {"opts_parsed_x_1", "b"},
                       {"opts_parsed_x_count", "2"}}));
  // The argument count is written even when it is 0, unlike the count of an empty array inside the
  // parsed options.
  Vars empty;
  CmdLineOpts().LoadToMap(empty);
  EXPECT_EQ(empty, (Vars{{"opts_cmdline_count", "0"}}));
}

TEST(ReplSetJsonTest, StatusAndConfigInRecordOrderWithSortedDocuments) {
  ReplSetStatus s;
  s.Set = "a<b>&c";
  s.MyState = 2;
  s.Term = 5;
  EXPECT_EQ(*s.ToJson(),
            R"({"set":"a\u003cb\u003e\u0026c","myState":2,"term":5,"heartbeatIntervalMillis":0,"members":null,"ok":0})");
  // Engages the optional list without adding a member, which turns null into [].
  s.Members.emplace();
  EXPECT_THAT(*s.ToJson(), HasSubstr(R"("members":[],)"));
  // Bytes that are no UTF-8 would make the text no JSON.
  s.Set = "a\xff\xc3\xa9\xed\xa0\x80\xe2\x82";
  // Each bad byte becomes its own U+FFFD: one for ff, three for the encoded surrogate ed a0 80,
  // two for the cut-off e2 82. The valid pair c3 a9 between them is kept.
  EXPECT_THAT(*s.ToJson(), HasSubstr("\"set\":\"a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                                     "\xef\xbf\xbd\xef\xbf\xbd\","));

  ReplSetConfig c;
  EXPECT_EQ(*c.ToJson(),
            R"({"_id":"","version":0,"protocolVersion":0,"writeConcernMajorityJournalDefault":false,"configsvr":false,)"
            R"("members":null,"Settings":{"chainingAllowed":false,"heartbeatIntervalMillis":0,"heartbeatTimeoutSecs":0,)"
            R"("electionTimeoutMillis":0,"catchUpTimeoutMillis":0,"getLastErrorModes":null,"getLastErrorDefaults":null,)"
            R"("replicaSetId":""}})");
  // The keys arrive as z, b, a, b and leave sorted as a, b, z. Of the duplicate key b the later
  // value, true, wins over null. An object id is written here as bare hex, without the ObjectIdHex
  // wrapper that addOptions gives it, and a date as UTC text with its milliseconds: 1599759587043
  // ends in 47.043Z.
  c.Settings.GetLastErrorModes = Doc(R"({"z": [1.5, "x", {"$date": {"$numberLong": "1599759587043"}}], "b": null,
                                         "a": {"$oid": "5f5a40384b6d6c4f7c6e5e01"}, "b": true})");
  EXPECT_THAT(*c.ToJson(),
              HasSubstr(R"("getLastErrorModes":{"a":"5f5a40384b6d6c4f7c6e5e01","b":true,)"
                        R"("z":[1.5,"x","2020-09-10T17:39:47.043Z"]})"));
  // A value JSON cannot hold makes the whole text fail, and the variable is left out.
  c.Settings.GetLastErrorDefaults = Doc(R"({"w": {"$numberDouble": "NaN"}})");
  EXPECT_FALSE(c.ToJson().ok());
  testing::LogCapture log;
  Vars vars;
  // The failure is logged rather than returned, and it costs only the config text: the member
  // count is still written, as 0 because the list was never set.
  LoadConfigToMap(c, vars, FakeResolver());
  EXPECT_EQ(vars, (Vars{{"repl_set_members_count", "0"}}));
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] error marshaling replica set config: json: unsupported value: NaN"));
}

// A name is an alias when its canonical name differs from it. A literal IPv4 or IPv6 address is
// none.
TEST(AliasTest, AddressesAreNoAliasesAndNamesAreComparedWithTheirCanonicalName) {
  NameResolver r = FakeResolver();
  // The answers end in a dot, as fully qualified DNS names do. "db" resolves to "db." and must
  // still count as the same name, so the comparison has to ignore that final dot.
  r.canonical = [](const std::string& h) -> kit::Result<std::string> {
    if (h == "www") return std::string("web.example.");
    if (h == "gone") return kit::Error("lookup gone: Name or service not known");
    return h + ".";
  };
  EXPECT_FALSE(*isCNAME("10.0.0.1", r));
  EXPECT_FALSE(*isCNAME("::1", r));
  EXPECT_TRUE(*isCNAME("www", r));
  EXPECT_FALSE(*isCNAME("db", r));
  // A failed lookup is passed on as an error, so that callers can tell "not an alias" from "not
  // known".
  EXPECT_FALSE(isCNAME("gone", r).ok());
  // The system resolver, on names every machine has.
  EXPECT_FALSE(*isCNAME("localhost", SystemResolver()));
  EXPECT_FALSE(*isCNAME("127.0.0.1", SystemResolver()));
}

// A poller on a stand-in scenario, fed ticks one at a time: a tick is taken
// only once the pass before it has ended, its report to the service included.
class PollerTest : public ::testing::Test {
 protected:
  // A second no period of these tests divides: its tick runs no pass.
  static constexpr int64_t kIdle = 1000003;

  // Call once per test, before the first Tick. The settings are filled in before the worker starts
  // because the poller is handed them by reference, and they in turn point at the fixture's
  // cluster cache and service client.
  void Start(std::unique_ptr<ms::Server> server, ClusterRole role, int64_t every = 1000,
             NameResolver resolver = FakeResolver()) {
    settings_ = {every, true, &clusters_, &reports_, std::move(resolver)};
    // The lambda reads vars_ only when the worker runs it, so a test that wants another queue must
    // replace vars_ before calling Start.
    worker_.Start(std::move(server), [this, role](const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks) {
      RunVariablesPoller(*vars_, session, ticks, role, settings_);
    });
  }
  // The host's variables of the tick at `second`, or nullopt when it ran no
  // pass or a failed one.
  std::optional<Vars> Tick(int64_t second) {
    // The real tick has to come first: a poller's very first tick runs a pass whatever its second
    // is, so an idle tick would not be idle there.
    EXPECT_TRUE(worker_.Tick(At(second)));
    EXPECT_TRUE(worker_.Tick(At(kIdle)));  // taken once the pass has ended
    // By now the pass has either queued its variables or ended without them, so a read that does
    // not wait gives a definite answer.
    return vars_->TryRecv();
  }
  ms::Server& server() { return worker_.server(); }
  // What reached the service: path and body.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const auto& r : service_.stub.Requests()) out.push_back(r.path + " " + r.body);
    return out;
  }

  testing::StubService service_;
  // Built from the client of service_, so service_ must be declared before it.
  common::sendstuff::ServiceClient reports_{service_.client};
  ClusterNameIDCache clusters_;
  VariablesSettings settings_;
  // Tick takes out what each pass puts in, so ten places keep the poller from waiting for room in
  // the ordinary tests.
  kit::ChanPtr<Vars> vars_ = kit::MakeChan<Vars>(10);
  // The running poller uses the queue, settings, cache and client above. Members are destroyed in
  // reverse order, so a member it uses must not be declared below this one.
  testing::StandInWorker worker_;  // last: stopped first
};

// The whole map is compared, so a variable too many fails the test just as a missing one does.
// Empty texts such as compiler_flags are kept as entries.
TEST_F(PollerTest, RouterHostVariablesFromTheRecordedReplies) {
  Start(StartScenario("mongos.json"), kRoleMongos);
  auto vars = Tick(1000);
  ASSERT_TRUE(vars);
  const std::string bitnami = "/opt/bitnami/mongodb/";
  EXPECT_EQ(*vars, (Vars{
                       {"allocator", "tcmalloc"},
                       {"bits", "64"},
                       {"compiler_flags", ""},
                       {"debug", "false"},
                       {"git_version", "441714bc4c70699950f3ac51a5cac41dcd413eaa"},
                       {"javascript_engine", "mozjs"},
                       {"loader_flags", ""},
                       {"max_bson_object_size", "16777216"},
                       {"open_ssl_version", ""},
                       {"sys_info", "deprecated"},
                       {"version", "4.4.1"},
                       {"opts_cmdline_count", "2"},
                       {"opts_cmdline_0", bitnami + "bin/mongos"},
                       {"opts_cmdline_1", "--config=" + bitnami + "conf/mongos.conf"},
                       {"opts_parsed_config", bitnami + "conf/mongos.conf"},
                       {"opts_parsed_net_bindIp", "*"},
                       {"opts_parsed_net_ipv6", "false"},
                       {"opts_parsed_net_port", "27017"},
                       {"opts_parsed_net_unixDomainSocket_enabled", "true"},
                       {"opts_parsed_net_unixDomainSocket_pathPrefix", bitnami + "tmp"},
                       {"opts_parsed_processManagement_fork", "false"},
                       {"opts_parsed_processManagement_pidFilePath", bitnami + "tmp/mongodb.pid"},
                       {"opts_parsed_security_keyFile", bitnami + "conf/keyfile"},
                       {"opts_parsed_setParameter_enableLocalhostAuthBypass", "false"},
                       {"opts_parsed_sharding_configDB",
                        "mongo-mongodb-sharded-configsvr/mongo-mongodb-sharded-configsvr-0.mongo-mongodb-sharded-"
                        "headless.default.svc.cluster.local:27017"},
                       {"opts_parsed_systemLog_destination", "file"},
                       {"opts_parsed_systemLog_logAppend", "true"},
                       {"opts_parsed_systemLog_logRotate", "reopen"},
                       {"opts_parsed_systemLog_path", bitnami + "logs/mongodb.log"},
                       {"opts_parsed_systemLog_quiet", "false"},
                       {"opts_parsed_systemLog_verbosity", "0"},
                   }));
  // A router has no replica-set state to ask for.
  EXPECT_THAT(server().Journal("replSetGetStatus"), IsEmpty());
}

// A consumer that takes nothing more: once its ticks close, the poller ends
// instead of waiting for room for the host's variables.
TEST_F(PollerTest, AFullVariablesQueueDoesNotHoldThePollerOnceItsTicksClose) {
  // A queue with a single place, filled before the poller starts, leaves no room for the variables
  // of the first pass.
  vars_ = kit::MakeChan<Vars>(1);
  ASSERT_TRUE(vars_->TrySend(Vars{}));
  Start(StartScenario("mongos.json"), kRoleMongos);
  ASSERT_TRUE(worker_.Tick(At(1000)));  // its variables find the queue full
  // The outcome is stored before the queue is drained below. Checked afterwards, it could not tell
  // a poller that ended by itself from one that the drain set free.
  const bool ended = worker_.StopWithin(testing::kPatience);
  // Lets a poller that still waits go on, so that the test ends either way.
  while (vars_->TryRecv()) {
  }
  EXPECT_TRUE(ended) << "the poller still waits for room";
}

TEST_F(PollerTest, PassesRunOnTheFirstTickThenOnMultiples) {
  // The first pass fails; it is not retried before the next multiple.
  Start(StartScenario("mongos.json",
                      [](json& s) {
                        // The first buildInfo call is answered with an error, the next with a
                        // normal reply, so only the first pass fails.
                        AnswerFirst(s, {{"name", "buildInfo"},
                                        {"sequence",
                                         {{{"error", {{"code", 13}, {"errmsg", "not authorized on admin"}}}},
                                          {{"replyFile", "../replies/buildInfo-4.1.13.json"}}}}});
                      }),
        kRoleMongos, 5);
  testing::LogCapture log;
  // 1001 is no multiple of 5 and runs only because it is the first tick.
  EXPECT_FALSE(Tick(1001));
  EXPECT_FALSE(Tick(1002));
  // Tick returns nullopt both for a failed pass and for none, so the server's journal has to show
  // that 1002 asked nothing.
  EXPECT_EQ(server().Journal("buildInfo").size(), 1u);
  EXPECT_TRUE(Tick(1005));
  EXPECT_FALSE(Tick(1006));
  EXPECT_TRUE(Tick(1010));
  // One call each for the passes at 1001, 1005 and 1010.
  EXPECT_EQ(server().Journal("buildInfo").size(), 3u);
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] error fetching variables: build info: not authorized on admin"));
}

// A server running without a replica set is a lasting condition: the first refusal switches the
// check off, and the passes still deliver the other variables.
TEST_F(PollerTest, StandaloneTurnsReplicaSetChecksOffForTheRun) {
  Start(StartScenario("mongod-standalone.json"), kRoleMongod);
  testing::LogCapture log;
  for (int64_t s : {1000, 2000, 3000}) {
    auto vars = Tick(s);
    ASSERT_TRUE(vars);
    EXPECT_FALSE(vars->contains("self_name"));
    EXPECT_EQ(vars->at("version"), "4.0.25");
  }
  // Three passes but a single question, because the later two skip the check.
  EXPECT_EQ(server().Journal("replSetGetStatus").size(), 1u);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] disabling replica set checks: not running with --replSet"));
}

// In contrast to a standalone server, a member waiting for its configuration may get one later.
// The error therefore fails the whole pass, and the question is put again on each pass.
TEST_F(PollerTest, MemberNotYetInitiatedFailsThePassAndIsAskedAgain) {
  Start(StartScenario("mongod-uninitiated.json"), kRoleMongod);
  testing::LogCapture log;
  EXPECT_FALSE(Tick(1000));
  EXPECT_FALSE(Tick(2000));
  EXPECT_EQ(server().Journal("replSetGetStatus").size(), 2u);
  // The same kind of error is logged once within five minutes.
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] error fetching variables: replSetStatus: no replset config has "
                                       "been received"));
}

// Only an address can have a reverse name; the system resolver answers for
// 127.0.0.1 from the hosts file.
TEST_F(PollerTest, SecondaryReportsItsNameAndNoReplicaSetVariables) {
  Start(StartScenario("rs-secondary.json"), kRoleMongod, 1000, SystemResolver());
  // With the cluster's ID known, an empty report list can only come from the member being a
  // secondary and not from a missing registration.
  clusters_.SetID("rs1", 77);
  auto vars = Tick(1000);
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("self_name"), "127.0.0.1:27017");
  EXPECT_EQ(vars->at("can_resolve_hostname"), "true");
  EXPECT_THAT(Reports(), IsEmpty());
  // The configuration is not even requested from a secondary.
  EXPECT_THAT(server().Journal("replSetGetConfig"), IsEmpty());
}

// localhost would resolve forwards, but it is a name and not an address, so there is no reverse
// lookup to make and the answer is false.
TEST_F(PollerTest, MemberNamedByHostNameCannotResolve) {
  Start(StartScenario("rs-secondary.json",
                      [](json& s) {
                        for (json& rule : s["commands"]) {
                          // Overrides one field inside the stored reply. Member 1 is the entry
                          // this server reports as itself, which is why self_name follows the
                          // change.
                          if (rule["name"] == "replSetGetStatus") rule["set"]["members.1.name"] = "localhost:27017";
                        }
                      }),
        kRoleMongod, 1000, SystemResolver());
  auto vars = Tick(1000);
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("self_name"), "localhost:27017");
  EXPECT_EQ(vars->at("can_resolve_hostname"), "false");
}

// Four passes cover the cycle: cluster unknown, first full report, nothing changed, one variable
// changed.
TEST_F(PollerTest, PrimarySendsItsReplicaSetVariablesOnceTheClusterIsKnownThenOnlyChanges) {
  // The first three status replies as recorded, then one with the second member recovering.
  Start(StartScenario("rs-primary.json",
                      [](json& s) {
                        // Takes the scenario's second command by position, so that entry must stay
                        // the replSetGetStatus rule. Its name is dropped because the new rule
                        // around the sequence carries it.
                        json recorded = s["commands"][1];
                        recorded.erase("name");
                        recorded["times"] = 3;
                        json recovering = recorded;
                        recovering["set"]["members.1.state"] = 3;
                        recovering["set"]["members.1.stateStr"] = "RECOVERING";
                        // The copy inherited the limit of three uses, which belongs only to the
                        // replies for the passes at 1000, 2000 and 3000. The fourth pass gets this
                        // one.
                        recovering.erase("times");
                        AnswerFirst(s, {{"name", "replSetGetStatus"}, {"sequence", {recorded, recovering}}});
                      }),
        kRoleMongod);
  // The reports must be accepted here. A refused one would be sent again at 3000 and spoil the
  // check that an unchanged state sends nothing.
  service_.stub.OnOther({.body = "{}"});
  testing::LogCapture log;
  // The host's own variables are delivered even while the replica-set part has to wait for the
  // cluster's ID.
  auto first = Tick(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("self_name"), "127.0.0.1:27017");
  EXPECT_THAT(Reports(), IsEmpty()) << "the replica set is not registered yet";

  clusters_.SetID("rs1", 77);
  ASSERT_TRUE(Tick(2000));
  ASSERT_EQ(Reports().size(), 1u);
  // The variable holds JSON as a string, so this text is compared character by character, field
  // order included.
  const std::string status =
      R"({"set":"rs1","myState":1,"term":1,"heartbeatIntervalMillis":2000,"members":[)"
      R"({"_id":0,"name":"127.0.0.1:27017","health":1,"state":1,"stateStr":"PRIMARY","self":true},)"
      R"({"_id":1,"name":"172.19.0.7:27017","health":1,"state":2,"stateStr":"SECONDARY","self":false},)"
      R"({"_id":2,"name":"172.19.0.6:27017","health":1,"state":2,"stateStr":"SECONDARY","self":false}],"ok":1})";
  const std::string config =
      R"({"_id":"rs1","version":14518,"protocolVersion":1,"writeConcernMajorityJournalDefault":true,)"
      R"("configsvr":false,"members":[)"
      R"({"_id":0,"host":"127.0.0.1:27017","arbiterOnly":false,"buildIndexes":true,"hidden":false,"priority":1,)"
      R"("tags":{},"slaveDelay":0,"votes":1},)"
      R"({"_id":1,"host":"172.19.0.7:27017","arbiterOnly":false,"buildIndexes":true,"hidden":false,"priority":1,)"
      R"("tags":{},"slaveDelay":0,"votes":1},)"
      R"({"_id":2,"host":"172.19.0.6:27017","arbiterOnly":false,"buildIndexes":true,"hidden":false,"priority":1,)"
      R"("tags":{},"slaveDelay":0,"votes":1}],)"
      R"("Settings":{"chainingAllowed":true,"heartbeatIntervalMillis":2000,"heartbeatTimeoutSecs":10,)"
      R"("electionTimeoutMillis":10000,"catchUpTimeoutMillis":-1,"getLastErrorModes":{},)"
      R"("getLastErrorDefaults":{"w":1,"wtimeout":0},"replicaSetId":"5f5a40384b6d6c4f7c6e5e01"}})";
  // The body itself is parsed first, so the order of its seven keys does not matter.
  EXPECT_EQ(json::parse(Reports()[0].substr(Reports()[0].find(' ') + 1)),
            (json{{"repl_set_status", status},
                  {"repl_set_name", "rs1"},
                  {"repl_set_members_count", "3"},
                  {"repl_set_config", config},
                  {"repl_set_member_0_is_cname", "false"},
                  {"repl_set_member_1_is_cname", "false"},
                  {"repl_set_member_2_is_cname", "false"}}));
  // The 77 in the path is the ID that SetID stored for rs1.
  EXPECT_EQ(Reports()[0].substr(0, Reports()[0].find(' ')), "/api/v2/hosts/77/variables");

  // Unchanged: nothing more. The recovering member: its status alone.
  ASSERT_TRUE(Tick(3000));
  ASSERT_EQ(Reports().size(), 1u);
  ASSERT_TRUE(Tick(4000));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  json changed = json::parse(reports[1].substr(reports[1].find(' ') + 1));
  // Name, count, config and alias flags are as they were, so only the status text is sent.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_THAT(changed.at("repl_set_status").get<std::string>(), HasSubstr(R"("state":3,"stateStr":"RECOVERING")"));
  // The seven are status, name, member count, config and one alias flag for each of the three
  // members.
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] Sending 7 variables for replica set rs1 (ID 77)",
                                       "[INFO] Sending 1 variables for replica set rs1 (ID 77)"));
}

// Variables count as sent only once the service has accepted them.
TEST_F(PollerTest, RefusedReportIsOfferedAgainAtTheNextUpdate) {
  Start(StartScenario("rs-primary.json"), kRoleMongod);
  clusters_.SetID("rs1", 77);
  service_.stub.On("PUT", "/api/v2/hosts/77/variables", {.status = 500, .body = "{}"});
  testing::LogCapture log;
  ASSERT_TRUE(Tick(1000));
  // Replaces the 500 answer for the same path, so the second attempt succeeds.
  service_.stub.On("PUT", "/api/v2/hosts/77/variables", {.body = "{}"});
  ASSERT_TRUE(Tick(2000));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  // Path and body are the same both times: the whole set is offered again, not just a difference.
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] error setting replset vars: ")));
}

// A member entry without slaveDelay is still written with "slaveDelay":0, so the text keeps the
// same fields for either server version. Tags are written with sorted keys, dc before rack.
TEST_F(PollerTest, FiveZeroConfigWithoutSlaveDelayAndWithTags) {
  Start(StartScenario("rs-primary.json",
                      [](json& s) {
                        AnswerFirst(s, {{"name", "replSetGetConfig"},
                                        {"replyFile", "../synthetic/replSetGetConfig-5.0.json"}});
                      }),
        kRoleMongod);
  clusters_.SetID("rs1", 77);
  service_.stub.OnOther({.body = "{}"});
  ASSERT_TRUE(Tick(1000));
  ASSERT_EQ(Reports().size(), 1u);
  json sent = json::parse(Reports()[0].substr(Reports()[0].find(' ') + 1));
  const std::string config = sent.at("repl_set_config");
  EXPECT_THAT(config, HasSubstr(R"("priority":2,"tags":{"dc":"east","rack":"r1"},"slaveDelay":0,"votes":1})"));
  // False and zero values are written out rather than omitted, as the priority and votes of this
  // hidden member show.
  EXPECT_THAT(config, HasSubstr(R"("hidden":true,"priority":0,"tags":{},"slaveDelay":0,"votes":0})"));
  EXPECT_THAT(config, HasSubstr(R"("getLastErrorModes":{"twoRacks":{"rack":2}},)"));
  EXPECT_THAT(config, HasSubstr(R"("replicaSetId":"61a0c2f3e4b5a6978899aabb"})"));
  // The status reply still lists three members while this configuration has two, so the count
  // follows the configuration.
  EXPECT_EQ(sent.at("repl_set_members_count"), "2");
  EXPECT_EQ(sent.at("repl_set_member_1_is_cname"), "false");
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
