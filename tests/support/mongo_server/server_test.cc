// The stand-in against the real client library.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/mongo_server/bson_util.h"
#include "support/mongo_server/mongo_server.h"
#include "support/mongo_server/wire.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace ms = bm::testing::mongo_server;

namespace {

class MongocEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    mongoc_init();
    // The client's own warnings (failed logins the tests provoke) are noise here.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          if (level <= MONGOC_LOG_LEVEL_CRITICAL) std::fprintf(stderr, "%s: %s\n", domain, message);
        },
        nullptr);
  }
  void TearDown() override { mongoc_cleanup(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MongocEnvironment);

const std::string kDir = std::string(BM_SOURCE_DIR) + "/tests/support/mongo_server";
const std::string kAdmin = "admin:stand-in-admin@";

// The client's timeouts, which only a fault reaches: a case that waits for
// a timeout on purpose sets a short one of its own in `extra`.
const std::string kPatienceMs =
    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bm::testing::kPatience).count());

std::string Uri(const ms::Server& s, const std::string& credentials = kAdmin, const std::string& extra = "") {
  return "mongodb://" + credentials + s.address() + "/?authSource=admin&directConnection=true&serverSelectionTimeoutMS=" +
         kPatienceMs + "&connectTimeoutMS=" + kPatienceMs + "&socketTimeoutMS=" + kPatienceMs +
         "&heartbeatFrequencyMS=500" + extra;
}

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;

Client Connect(const std::string& uri) {
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  EXPECT_NE(u, nullptr) << err.message;
  Client c(mongoc_client_new_from_uri(u));
  mongoc_client_set_error_api(c.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_uri_destroy(u);
  return c;
}

// The outcome of one command.
struct Outcome {
  bool ok = false;
  uint32_t domain = 0;
  uint32_t code = 0;
  std::string message;
  ms::BsonPtr reply;
};

Outcome Command(mongoc_client_t* c, const char* db, const std::string& json) {
  auto cmd = ms::BsonFromJson(json);
  EXPECT_TRUE(cmd.ok()) << json;
  Outcome out;
  bson_t reply;
  bson_error_t err;
  out.ok = mongoc_client_command_simple(c, db, cmd->get(), nullptr, &reply, &err);
  if (!out.ok) {
    out.domain = err.domain;
    out.code = err.code;
    out.message = err.message;
  }
  out.reply = ms::CopyBson(&reply);
  bson_destroy(&reply);
  return out;
}

std::unique_ptr<ms::Server> StartScenario(const std::string& name, const ms::Options& options = {}) {
  auto s = ms::Server::Start(ms::ScenarioPath(name), options);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

std::unique_ptr<ms::Server> StartJson(const std::string& json) {
  auto s = ms::Server::StartFromJson(json, kDir);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

ms::BsonPtr ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = ms::BsonFromJson(text);
  EXPECT_TRUE(doc.ok()) << path;
  return std::move(doc).value();
}

bson_type_t TypeAt(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) return BSON_TYPE_EOD;
  return bson_iter_type(&found);
}

const char* const kUsersScenario = R"({
  "profile": {"role": "standalone", "maxWireVersion": 8},
  "users": [
    {"user": "admin", "pwd": "stand-in-admin", "roles": [{"role": "root", "db": "admin"}]},
    {"user": "old", "pwd": "old-secret", "mechanisms": ["SCRAM-SHA-1"], "roles": []}
  ],
  "commands": [
    {"name": "serverStatus", "replyFile": "replies/serverStatus-4.2.8-rs-primary.json"},
    {"name": "getCmdLineOpts", "error": {"code": 13, "errmsg": "not authorized on admin to execute command"}}
  ]
})";

TEST(MongoServerTest, ServesTheRecordedReplyWithItsNumericTypesAfterScramSha256Login) {
  auto s = StartJson(kUsersScenario);
  auto c = Connect(Uri(*s));
  Outcome out = Command(c.get(), "admin", R"({"serverStatus": 1})");
  ASSERT_TRUE(out.ok) << out.message;

  ms::BsonPtr recorded = ReadJsonFile(kDir + "/replies/serverStatus-4.2.8-rs-primary.json");
  EXPECT_TRUE(bson_equal(out.reply.get(), recorded.get()));
  EXPECT_EQ(TypeAt(out.reply.get(), "uptime"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(TypeAt(out.reply.get(), "uptimeMillis"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeAt(out.reply.get(), "connections.current"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeAt(out.reply.get(), "localTime"), BSON_TYPE_DATE_TIME);

  // The client chose SCRAM-SHA-256 from the mechanisms the handshake offered.
  auto starts = s->Journal("saslStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].body.find("\"SCRAM-SHA-256\""), std::string::npos) << starts[0].body;
  auto hellos = s->Journal("isMaster");
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].op, "OP_QUERY");
  EXPECT_NE(hellos[0].body.find("\"saslSupportedMechs\" : \"admin.admin\""), std::string::npos) << hellos[0].body;
}

TEST(MongoServerTest, LogsInWithScramSha1WhenAskedForItOrWhenTheUserHasOnlyThat) {
  auto s = StartJson(kUsersScenario);
  auto forced = Connect(Uri(*s, kAdmin, "&authMechanism=SCRAM-SHA-1"));
  EXPECT_TRUE(Command(forced.get(), "admin", R"({"serverStatus": 1})").ok);
  auto negotiated = Connect(Uri(*s, "old:old-secret@"));
  EXPECT_TRUE(Command(negotiated.get(), "admin", R"({"serverStatus": 1})").ok);

  auto starts = s->Journal("saslStart");
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& e : starts) EXPECT_NE(e.body.find("\"SCRAM-SHA-1\""), std::string::npos) << e.body;
}

TEST(MongoServerTest, RefusesAWrongPasswordAndAnUnknownUser) {
  auto s = StartJson(kUsersScenario);
  for (const char* creds : {"admin:wrong@", "nobody:secret@"}) {
    SCOPED_TRACE(creds);
    auto c = Connect(Uri(*s, creds));
    Outcome out = Command(c.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.message.find("Authentication failed"), std::string::npos) << out.message;
  }
  EXPECT_TRUE(s->Journal("serverStatus").empty());
  // Neither password nor proof reaches the journal.
  for (const auto& e : s->Journal()) {
    EXPECT_EQ(e.body.find("wrong"), std::string::npos);
    if (e.command == "saslContinue") {
      EXPECT_NE(e.body.find("<redacted>"), std::string::npos);
    }
  }
}

TEST(MongoServerTest, AnswersCode13WithoutLoginButAllowsWhatARealServerAllows) {
  auto s = StartJson(kUsersScenario);
  auto c = Connect(Uri(*s, ""));
  Outcome out = Command(c.get(), "admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.domain, MONGOC_ERROR_SERVER);
  EXPECT_EQ(out.code, 13u);
  EXPECT_EQ(out.message, "command serverStatus requires authentication");

  EXPECT_TRUE(Command(c.get(), "admin", R"({"ping": 1})").ok);
  Outcome status = Command(c.get(), "admin", R"({"connectionStatus": 1})");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(ms::RelaxedJson(status.reply.get()),
            R"({ "authInfo" : { "authenticatedUsers" : [  ], "authenticatedUserRoles" : [  ] }, "ok" : 1.0 })");
}

TEST(MongoServerTest, GetnonceGivesAFreshNonceBeforeLoginUpToWireVersion18) {
  auto s = StartJson(kUsersScenario);
  auto c = Connect(Uri(*s, ""));
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; i++) {
    Outcome out = Command(c.get(), "admin", R"({"getnonce": 1})");
    ASSERT_TRUE(out.ok) << out.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, out.reply.get(), "nonce"));
    nonces.emplace_back(bson_iter_utf8(&it, nullptr));
    EXPECT_EQ(nonces.back().size(), 16u);
    EXPECT_EQ(nonces.back().find_first_not_of("0123456789abcdef"), std::string::npos) << nonces.back();
  }
  EXPECT_NE(nonces[0], nonces[1]);

  std::string newer = kUsersScenario;
  const std::string wire8 = "\"maxWireVersion\": 8";
  newer.replace(newer.find(wire8), wire8.size(), "\"maxWireVersion\": 19");
  auto s19 = StartJson(newer);
  auto c19 = Connect(Uri(*s19, ""));
  Outcome refused = Command(c19.get(), "admin", R"({"getnonce": 1})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, 59u);
}

TEST(MongoServerTest, ACreatedUserLogsInAtOnceAndSeesItsOwnLogin) {
  auto s = StartJson(kUsersScenario);
  auto admin = Connect(Uri(*s));
  Outcome created = Command(admin.get(), "admin",
                        R"({"createUser": "brackenmoor", "pwd": "p4ss-w0rd", "roles": ["clusterMonitor", "readAnyDatabase"]})");
  ASSERT_TRUE(created.ok) << created.message;
  Outcome again = Command(admin.get(), "admin", R"({"createUser": "brackenmoor", "pwd": "x", "roles": []})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, 51003u);
  EXPECT_EQ(again.message, "User \"brackenmoor@admin\" already exists");

  auto user = Connect(Uri(*s, "brackenmoor:p4ss-w0rd@"));
  Outcome status = Command(user.get(), "admin", R"({"connectionStatus": 1, "showPrivileges": 0})");
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_EQ(ms::RelaxedJson(status.reply.get()),
            R"({ "authInfo" : { "authenticatedUsers" : [ { "user" : "brackenmoor", "db" : "admin" } ], )"
            R"("authenticatedUserRoles" : [ { "role" : "clusterMonitor", "db" : "admin" }, )"
            R"({ "role" : "readAnyDatabase", "db" : "admin" } ] }, "ok" : 1.0 })");
  // A scenario's error rule answers as the server would.
  Outcome refused = Command(user.get(), "admin", R"({"getCmdLineOpts": 1})");
  EXPECT_EQ(refused.code, 13u);
  EXPECT_EQ(refused.message, "not authorized on admin to execute command");
}

TEST(MongoServerTest, UpdateUserReplacesThePasswordAndTheRolesGiven) {
  auto s = StartJson(kUsersScenario);
  auto admin = Connect(Uri(*s));
  ASSERT_TRUE(Command(admin.get(), "admin", R"({"createUser": "brackenmoor", "pwd": "old-pw", "roles": []})").ok);
  auto old_login = Connect(Uri(*s, "brackenmoor:old-pw@"));
  ASSERT_TRUE(Command(old_login.get(), "admin", R"({"ping": 1})").ok);  // logs in

  Outcome updated = Command(admin.get(), "admin",
                            R"({"updateUser": "brackenmoor", "pwd": "new-pw", "roles": ["clusterMonitor"]})");
  ASSERT_TRUE(updated.ok) << updated.message;
  EXPECT_FALSE(Command(Connect(Uri(*s, "brackenmoor:old-pw@")).get(), "admin", R"({"ping": 1})").ok);
  auto user = Connect(Uri(*s, "brackenmoor:new-pw@"));
  Outcome status = Command(user.get(), "admin", R"({"connectionStatus": 1})");
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_NE(ms::RelaxedJson(status.reply.get()).find(R"({ "role" : "clusterMonitor", "db" : "admin" } ])"),
            std::string::npos);
  // A connection logged in before keeps its login.
  EXPECT_TRUE(Command(old_login.get(), "admin", R"({"ping": 1})").ok);

  // Without a password only the roles change.
  ASSERT_TRUE(Command(admin.get(), "admin", R"({"updateUser": "brackenmoor", "roles": []})").ok);
  EXPECT_TRUE(Command(Connect(Uri(*s, "brackenmoor:new-pw@")).get(), "admin", R"({"ping": 1})").ok);

  Outcome missing = Command(admin.get(), "admin", R"({"updateUser": "nobody", "pwd": "x"})");
  EXPECT_EQ(missing.code, 11u);
  EXPECT_EQ(missing.message, "Could not find user \"nobody\" for db \"admin\"");
}

TEST(MongoServerTest, RestartScenarioLetsUptimeGoDown) {
  auto s = StartScenario("mongod-restart.json");
  auto c = Connect(Uri(*s));
  std::vector<double> uptimes;
  for (int i = 0; i < 5; i++) {
    Outcome out = Command(c.get(), "admin", R"({"serverStatus": 1})");
    ASSERT_TRUE(out.ok) << out.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, out.reply.get(), "uptime"));
    uptimes.push_back(bson_iter_double(&it));
  }
  EXPECT_EQ(uptimes, (std::vector<double>{1000, 1001, 1002, 2, 2}));
}

TEST(MongoServerTest, JournalRecordsEachCommandWithItsDatabaseAndLogin) {
  bm::testing::TempDir dir("stand-in-journal");
  std::string path = dir / "journal.jsonl";
  ms::Options options;
  options.journal_path = path;
  auto s = StartScenario("mongod-standalone.json", options);
  {
    auto c = Connect(Uri(*s));
    ASSERT_TRUE(Command(c.get(), "admin", R"({"serverStatus": 1})").ok);
    Outcome missing = Command(c.get(), "test", R"({"noSuchThing": 1})");
    EXPECT_EQ(missing.code, 59u);
    EXPECT_EQ(missing.message, "no such command: 'noSuchThing'");
  }
  std::vector<std::string> seen;
  for (const auto& e : s->Journal()) {
    if (e.command == "isMaster" || e.command == "hello") continue;  // heartbeats come and go
    seen.push_back(e.op + " " + e.db + " " + e.command + " " + e.user);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OP_MSG admin saslStart ", "OP_MSG admin saslContinue ",
                                            "OP_MSG admin serverStatus admin@admin",
                                            "OP_MSG test noSuchThing admin@admin",
                                            "OP_MSG admin endSessions admin@admin"}));
  auto status = s->Journal("serverStatus");
  ASSERT_EQ(status.size(), 1u);
  s->Stop();

  std::ifstream in(path);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find("\"command\":\"serverStatus\"") != std::string::npos) found = line;
  }
  EXPECT_EQ(found, status[0].ToJsonLine());
  auto parsed = ms::BsonFromJson(found);
  ASSERT_TRUE(parsed.ok()) << found;
  EXPECT_EQ(ms::GetString(parsed->get(), "user"), "admin@admin");
  EXPECT_EQ(ms::GetString(parsed->get(), "db"), "admin");
}

TEST(MongoServerTest, FindsReturnTheScenarioDocumentsFilteredAndInNaturalOrder) {
  auto s = StartScenario("configsvr.json");
  auto c = Connect(Uri(*s));
  auto find = [&](const char* db, const char* coll, const char* filter, const char* opts) {
    mongoc_collection_t* col = mongoc_client_get_collection(c.get(), db, coll);
    auto f = ms::BsonFromJson(filter);
    auto o = ms::BsonFromJson(opts);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(col, f->get(), o->get(), nullptr);
    std::vector<std::string> docs;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) docs.push_back(ms::CanonicalJson(doc));
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(col);
    return docs;
  };
  auto balancer = find("config", "settings", R"({"_id": "balancer"})", "{}");
  ASSERT_EQ(balancer.size(), 1u);
  EXPECT_NE(balancer[0].find("\"stopped\" : false"), std::string::npos);
  EXPECT_TRUE(find("config", "settings", R"({"_id": "chunksize"})", "{}").empty());

  auto version = find("config", "version", "{}", R"({"limit": 1})");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_NE(version[0].find("5f75a2a9c2a1e3b1d4f0a1c2"), std::string::npos);

  auto oldest = find("local", "oplog.rs", "{}", R"({"sort": {"$natural": 1}, "limit": 1})");
  auto newest = find("local", "oplog.rs", "{}", R"({"sort": {"$natural": -1}, "limit": 1})");
  ASSERT_EQ(oldest.size(), 1u);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_NE(oldest[0].find("\"t\" : 1603358777"), std::string::npos) << oldest[0];
  EXPECT_NE(newest[0].find("\"t\" : 1603376668"), std::string::npos) << newest[0];
}

// Each committed scenario serves its role to a real client.
TEST(MongoServerTest, CommittedScenariosPresentTheirRoles) {
  struct Case {
    const char* file;
    const char* hello_fields;  // fields of the hello reply, as relaxed JSON fragments
    const char* command;
    const char* expect;  // a fragment of the reply, or the error code in decimal
  };
  const Case cases[] = {
      {"mongod-standalone.json", R"("isWritablePrimary" : true)", R"({"replSetGetStatus": 1})", "76"},
      {"rs-primary.json", R"("setName" : "rs1")", R"({"replSetGetStatus": 1})", R"("myState" : 1,)"},
      {"rs-secondary.json", R"("secondary" : true)", R"({"replSetGetStatus": 1})", R"("myState" : 2,)"},
      {"configsvr.json", R"("configsvr" : 2)", R"({"replSetGetStatus": 1})", R"("configsvr" : true)"},
      {"mongos.json", R"("msg" : "isdbgrid")", R"({"connPoolStats": 1})", R"("totalCreated" : 692,)"},
      {"mongos.json", R"("maxWireVersion" : 9)", R"({"replSetGetStatus": 1})", "59"},
      {"mongod-2.6.json", R"("maxWireVersion" : 6)", R"({"serverStatus": 1})", R"("version" : "2.6.7")"},
      {"mongod-3.0-mmapv1.json", R"("maxWireVersion" : 6)", R"({"serverStatus": 1})", R"("MMAPV1Journal" : {)"},
      {"mongod-7.0.json", R"("maxWireVersion" : 21)", R"({"serverStatus": 1})", R"("FeatureCompatibilityVersion" : {)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file + std::string(" ") + k.command);
    auto s = StartScenario(k.file);
    ASSERT_NE(s, nullptr);
    auto c = Connect(Uri(*s));
    Outcome hello = Command(c.get(), "admin", R"({"hello": 1})");
    ASSERT_TRUE(hello.ok) << hello.message;
    EXPECT_NE(ms::RelaxedJson(hello.reply.get()).find(k.hello_fields), std::string::npos)
        << ms::RelaxedJson(hello.reply.get());
    Outcome out = Command(c.get(), "admin", k.command);
    if (std::isdigit(static_cast<unsigned char>(k.expect[0]))) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(std::to_string(out.code), k.expect);
    } else {
      ASSERT_TRUE(out.ok) << out.message;
      EXPECT_NE(ms::RelaxedJson(out.reply.get()).find(k.expect), std::string::npos)
          << ms::RelaxedJson(out.reply.get()).substr(0, 400);
    }
  }
}

TEST(MongoServerTest, ServesManyConcurrentClientsAndStopsCleanly) {
  auto s = StartScenario("rs-primary.json");
  mongoc_uri_t* uri = mongoc_uri_new(Uri(*s, kAdmin, "&maxPoolSize=16").c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      mongoc_client_t* c = mongoc_client_pool_pop(pool);
      for (int i = 0; i < kEach; i++) {
        if (Command(c, "admin", R"({"serverStatus": 1})").ok) ok++;
      }
      mongoc_client_pool_push(pool, c);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(s->Journal("serverStatus").size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_GT(s->OpenConnections(), 1u);
  // Stopping while the pool still holds its connections closes them all: it
  // does not wait for the clients to go first.
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  const bool stopped_alone = stopped.wait_for(bm::testing::kPatience) == std::future_status::ready;
  mongoc_client_pool_destroy(pool);  // lets a stop that waits for the clients end, so that the test ends
  stopped.get();
  EXPECT_TRUE(stopped_alone) << "the stop waited for the clients to close their connections";
  EXPECT_EQ(s->OpenConnections(), 0u);
  mongoc_uri_destroy(uri);
}

TEST(MongoServerTest, FaultModesFailTheClientAndEndCleanly) {
  auto s = StartScenario("mongod-standalone.json");
  // A short socket timeout, for the silent server below. A slow machine may
  // make an answered command run into it too: such a try is made again.
  Client c;
  ASSERT_TRUE(bm::testing::WaitUntil([&] {
    c = Connect(Uri(*s, kAdmin, "&socketTimeoutMS=300"));
    return Command(c.get(), "admin", R"({"serverStatus": 1})").ok;
  }));

  ASSERT_FALSE(s->SetFault({ms::FaultMode::kSilent, "serverStatus"}));
  Outcome silent = Command(c.get(), "admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.domain, MONGOC_ERROR_STREAM) << silent.message;

  ASSERT_FALSE(s->SetFault({ms::FaultMode::kCloseMidReply, "serverStatus"}));
  auto c2 = Connect(Uri(*s));
  EXPECT_TRUE(Command(c2.get(), "admin", R"({"ping": 1})").ok);  // other commands are still answered
  Outcome cut = Command(c2.get(), "admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.domain, MONGOC_ERROR_STREAM) << cut.message;

  ASSERT_FALSE(s->SetFault({ms::FaultMode::kRefuse, ""}));
  uint16_t port = s->port();
  auto c3 = Connect(Uri(*s));
  Outcome refused = Command(c3.get(), "admin", R"({"ping": 1})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("refused"), std::string::npos) << refused.message;

  ASSERT_FALSE(s->SetFault({}));
  EXPECT_EQ(s->port(), port);
  auto c4 = Connect(Uri(*s));
  EXPECT_TRUE(Command(c4.get(), "admin", R"({"serverStatus": 1})").ok);
}

// A raw socket for what no client library would send.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{bm::testing::kPatience.count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { close(fd_); }
  void Send(const std::vector<uint8_t>& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // The next message, or an empty vector when the server closed the connection.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> msg(16);
    if (!ReadAll(msg.data(), 16)) return {};
    int32_t len;
    std::memcpy(&len, msg.data(), 4);
    if (len < 16 || len > (1 << 24)) return {};
    msg.resize(static_cast<size_t>(len));
    if (!ReadAll(msg.data() + 16, msg.size() - 16)) return {};
    return msg;
  }

 private:
  // False when the server closed the connection; a failure of the test when
  // nothing came within the patience.
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "the server neither answered nor closed the connection";
        return false;
      }
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

TEST(MongoServerTest, DropsAConnectionThatSendsGarbageAndServesTheOthers) {
  auto s = StartScenario("mongod-standalone.json");
  RawConn good(s->port());
  RawConn bad(s->port());
  auto ping = ms::BsonFromJson(R"({"ping": 1})");
  bad.Send({0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0, 0, 0, 0, 0, 0xdd, 0x07, 0, 0});  // 2 GB message
  EXPECT_TRUE(bad.Receive().empty());

  good.Send(ms::wire::EncodeOpQuery(7, "admin.$cmd", ping->get()));
  auto reply = good.Receive();
  ASSERT_FALSE(reply.empty());
  auto doc = ms::wire::DecodeReplyDocument(reply);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(ms::RelaxedJson(doc->get()), R"({ "ok" : 1.0 })");
}

TEST(MongoServerTest, StopEndsConnectionsThatWaitForAnAnswer) {
  auto s = StartScenario("mongod-standalone.json");
  ASSERT_FALSE(s->SetFault({ms::FaultMode::kSilent, ""}));
  RawConn waiting(s->port());
  auto hello = ms::BsonFromJson(R"({"isMaster": 1})");
  waiting.Send(ms::wire::EncodeOpQuery(1, "admin.$cmd", hello->get()));
  ASSERT_TRUE(bm::testing::WaitUntil([&] { return !s->Journal("isMaster").empty(); }));
  s->Stop();
  EXPECT_TRUE(waiting.Receive().empty());
}

// A made-up listing goes out in batches through getMore; a client that stops
// early closes its cursor, and nothing more is asked for.
TEST(MongoServerTest, MadeUpListingsComeInBatchesThroughACursor) {
  auto s = StartJson(R"({"description": "made up by hand", "profile": {"role": "standalone", "maxWireVersion": 8},
      "users": [{"user": "admin", "db": "admin", "pwd": "stand-in-admin", "roles": [{"role": "root", "db": "admin"}]}],
      "commands": [{"name": "listCollections", "db": "*", "listing": {"count": 250, "prefix": "t", "batchSize": 100}}]})");
  ASSERT_NE(s, nullptr);
  auto c = Connect(Uri(*s));
  // Reads at most `most` names of the listing of `db`.
  auto list = [&](const char* db, size_t most) {
    mongoc_database_t* d = mongoc_client_get_database(c.get(), db);
    mongoc_cursor_t* cur = mongoc_database_find_collections_with_opts(d, nullptr);
    std::vector<std::string> names;
    const bson_t* doc;
    while (names.size() < most && mongoc_cursor_next(cur, &doc)) {
      bson_iter_t it;
      EXPECT_TRUE(bson_iter_init_find(&it, doc, "name"));
      names.push_back(bson_iter_utf8(&it, nullptr));
    }
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    mongoc_database_destroy(d);
    return names;
  };
  auto all = list("big", 1000);
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(all.front(), "t0");
  EXPECT_EQ(all.back(), "t249");
  auto more = s->Journal("getMore");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].db, "big");
  EXPECT_NE(more[0].body.find(R"("collection" : "$cmd.listCollections")"), std::string::npos) << more[0].body;
  EXPECT_TRUE(s->Journal("killCursors").empty());  // a finished cursor is closed by the server

  s->ClearJournal();
  EXPECT_EQ(list("big", 150).size(), 150u);
  EXPECT_EQ(s->Journal("getMore").size(), 1u);
  auto killed = s->Journal("killCursors");
  ASSERT_EQ(killed.size(), 1u);
  // The cursor is gone: a getMore on it is refused as on a real server.
  const std::string id = R"({ "$numberLong" : "7000000002" })";
  EXPECT_NE(killed[0].body.find(R"("cursors" : [ )" + id + " ]"), std::string::npos) << killed[0].body;
  auto after = Command(c.get(), "big", R"({"getMore": )" + id + R"(, "collection": "$cmd.listCollections"})");
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.code, 43u);
}

// A delay on a test's clock holds the answer until the clock passes it.
TEST(MongoServerTest, DelaysFollowTheGivenClock) {
  bm::kit::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ms::Options options;
  options.clock = &clock;
  auto s = ms::Server::StartFromJson(
      R"({"description": "made up by hand", "profile": {"role": "standalone", "maxWireVersion": 8}, "auth": false,
          "commands": [{"name": "ping", "delayMs": 1500, "reply": {"ok": 1.0}}]})",
      kDir, options);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto c = Connect(Uri(**s, ""));
  std::atomic<bool> answered{false};
  std::thread pinger([&] {
    EXPECT_TRUE(Command(c.get(), "admin", R"({"ping": 1})").ok);
    answered = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::milliseconds(1499));
  EXPECT_FALSE(answered);
  clock.Advance(std::chrono::milliseconds(1));
  pinger.join();
  EXPECT_TRUE(answered);

  // Stopping the server ends an answer still held back.
  RawConn waiting((*s)->port());
  auto ping = ms::BsonFromJson(R"({"ping": 1})");
  waiting.Send(ms::wire::EncodeOpQuery(1, "admin.$cmd", ping->get()));
  ASSERT_TRUE(clock.WaitForTimers(1));
  (*s)->Stop();
  EXPECT_TRUE(waiting.Receive().empty());
}

TEST(MongoServerTest, ProgramServesAScenarioUntilTerminated) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  bm::testing::Child program(MONGO_STAND_IN_PATH, {"--scenario", ms::ScenarioPath("mongos.json")}, env);
  unsigned port = 0;
  ASSERT_TRUE(bm::testing::WaitUntil([&] {
    const std::string out = program.Out();  // the port, on a line of its own
    return (out.find('\n') != std::string::npos && std::sscanf(out.c_str(), "%u", &port) == 1) || program.Ended();
  }));
  ASSERT_NE(port, 0u) << program.Err();

  Client c = Connect("mongodb://admin:stand-in-admin@127.0.0.1:" + std::to_string(port) +
                     "/?directConnection=true&serverSelectionTimeoutMS=" + kPatienceMs +
                     "&connectTimeoutMS=" + kPatienceMs + "&socketTimeoutMS=" + kPatienceMs);
  Outcome hello = Command(c.get(), "admin", R"({"isMaster": 1})");
  EXPECT_TRUE(hello.ok) << hello.message;
  EXPECT_EQ(ms::GetString(hello.reply.get(), "msg"), "isdbgrid");
  c.reset();

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(bm::testing::kPatience).exit_code, 0);
}

}  // namespace
