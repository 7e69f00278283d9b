/*
 * Exercises the driver against a scripted MongoDB server on 127.0.0.1. A test typically builds a
 * JSON scenario, starts a server from it, hands credentials to SetupUser or TryConnecting, and
 * then checks what came back. Two further records back this up: the server's journal shows which
 * commands arrived and as which user, and the captured log shows what an operator would read. A
 * capture sees the lines logged while it exists, so where it is created relative to the driver
 * calls decides which lines a test can assert. Passwords are looked for in the log text as well,
 * and must not appear there.
 */
#include "bm-mongo-metrics/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/fmt.h"
#include "password/password.h"
#include "support/closed_port.h"
#include "support/legacy_mongo_server.h"
#include "support/log_capture.h"
#include "support/mongo_server/mongo_server.h"

namespace bm::bm_mongo_metrics {
namespace {

namespace ms = bm::testing::mongo_server;
using common::CredValue;
using mongoclient::Document;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kDir = std::string(BM_SOURCE_DIR) + "/tests/support/mongo_server";
// Shared by Scenario, which gives it to the server's administrator, and by the credentials the
// tests log in with, so the two sides agree. It is also searched for in the log, so it has to be
// text that no log line would contain by chance.
const std::string kAdminPass = "stand-in-admin";

// A server of the given wire version with an administrator; `users` and
// `commands` add JSON array items.
std::string Scenario(int wire, const std::string& users = "", const std::string& commands = "") {
  // The arguments follow the order of the placeholders: wire version, password, extra users, extra
  // commands. An extra item brings its own leading comma, and an empty string adds nothing,
  // because a dangling comma would make the JSON invalid. With no users the array holds just the
  // administrator; with one it becomes the administrator, a comma, then that user. getCmdLineOpts
  // gets a scripted reply because the driver issues it when it tries a connection.
  return kit::Sprintf(R"({
    "profile": {"role": "standalone", "maxWireVersion": %d},
    "users": [{"user": "admin", "pwd": "%s", "roles": [{"role": "root", "db": "admin"}]}%s],
    "commands": [{"name": "getCmdLineOpts", "replyFile": "synthetic/getCmdLineOpts-standalone.json"}%s]
  })",
                      wire, kAdminPass, users.empty() ? "" : "," + users,
                      commands.empty() ? "" : "," + commands);
}

// A failed start is recorded with EXPECT, since the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller gets null instead and must ASSERT_TRUE on the pointer
// before using it.
std::unique_ptr<ms::Server> Start(const std::string& json) {
  auto s = ms::Server::StartFromJson(json, kDir);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// The port is read from the running server, so these credentials fit only the server passed in.
// The db, root, source and source_db entries are input to SetupUser; the monitoring credentials it
// returns no longer carry them.
Credentials AdminCreds(const ms::Server& s) {
  return {{"host", "127.0.0.1"}, {"port", std::to_string(s.port())}, {"user", "admin"}, {"pass", kAdminPass},
          {"db", "admin"},       {"root", "true"},                    {"source", "api"}, {"source_db", "admin"}};
}

// Unparsable JSON fails the test and yields an empty document, so the caller's remaining checks
// still run and report their own mismatches.
Document Body(const ms::JournalEntry& e) {
  auto d = Document::FromJson(e.body);
  EXPECT_TRUE(d.ok()) << e.body;
  return d.ok() ? *d : Document();
}

// Keeps the order of the document, which matters for commands: MongoDB takes the first key as the
// command's name.
std::vector<std::string> Keys(const Document& d) {
  std::vector<std::string> out;
  for (const auto& e : d.view()) out.emplace_back(e.key);
  return out;
}

// A value that is not an array gives an empty list. An element that is not text becomes a marker
// instead of being dropped, so a comparison with the expected names fails visibly.
std::vector<std::string> Strings(const mongoclient::Value& v) {
  std::vector<std::string> out;
  if (auto a = v.AsArray()) {
    for (const auto& e : *a) out.push_back(e.value.StringOr("<not text>"));
  }
  return out;
}

// Gives one entry per saslStart in the journal, so repeated logins show up as repeated mechanisms
// and a connection without login adds nothing.
std::vector<std::string> Mechanisms(const ms::Server& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Journal("saslStart")) out.push_back(Body(e)["mechanism"].StringOr());
  return out;
}


struct WireCase {
  int wire;
  const char* mechanism;
  // GoogleTest finds this through argument-dependent lookup and prints the readable text in
  // failure messages in place of the struct's raw bytes.
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << "wire " << c.wire; }
};

class MonitoringUserTest : public ::testing::TestWithParam<WireCase> {};

// Follows the whole path at each wire version: administrator credentials go into SetupUser, the
// user it creates is inspected in the journal, and the returned credentials then have to log in by
// themselves.
TEST_P(MonitoringUserTest, AdministratorCredentialsBecomeAWorkingMonitoringUser) {
  auto server = Start(Scenario(GetParam().wire));
  ASSERT_TRUE(server);
  testing::LogCapture log(log::SOURCE);
  Driver driver;
  EXPECT_EQ(driver.HostType(), "mongo");

  auto monitoring = driver.SetupUser(AdminCreds(*server), "");
  ASSERT_TRUE(monitoring.ok()) << monitoring.error().message();
  // The password is generated, so no fixed value can be expected. Its length and alphabet are
  // checked, and the value itself is then reused in the expected map and in the log search at the
  // end.
  const std::string pass = CredValue(*monitoring, "pass");
  EXPECT_EQ(pass.size(), 16u);
  EXPECT_EQ(pass.find_first_not_of(password::kAlphabet), std::string::npos);
  EXPECT_EQ(*monitoring, (Credentials{{"user", "brackenmoor"},
                                      {"pass", pass},
                                      {"host", "127.0.0.1"},
                                      {"port", std::to_string(server->port())}}));

  auto created = server->Journal("createUser");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].db, "admin");
  EXPECT_EQ(created[0].user, "admin@admin");
  Document body = Body(created[0]);
  std::vector<std::string> keys = Keys(body);
  // Only the leading keys are pinned; whatever follows them in the command is ignored. Should
  // there be fewer than three, resize pads with empty strings and the comparison below still
  // fails.
  keys.resize(3);
  EXPECT_THAT(keys, ElementsAre("createUser", "pwd", "roles"));
  EXPECT_EQ(body["createUser"].AsString(), "brackenmoor");
  EXPECT_THAT(Strings(body["roles"]), ElementsAre("clusterMonitor", "readAnyDatabase"));

  // Drops the administrator's own login and commands from the journal. Without this, the checks
  // below on mechanisms and on the user behind getCmdLineOpts would also see the traffic of
  // SetupUser.
  server->ClearJournal();
  auto result = driver.TryConnecting(*monitoring, "");
  ASSERT_TRUE(result.session) << result.error.message();
  EXPECT_EQ(result.creds, *monitoring);
  // Contains is needed beside Each, because Each also holds for an empty list and would pass if no
  // login had taken place.
  EXPECT_THAT(Mechanisms(*server), Contains(GetParam().mechanism));
  EXPECT_THAT(Mechanisms(*server), ::testing::Each(GetParam().mechanism));
  for (const auto& e : server->Journal("getCmdLineOpts")) EXPECT_EQ(e.user, "brackenmoor@admin");

  // Has to run before the lines are copied out of the capture, since its privileges line is among
  // those expected below.
  logPrivileges(*result.session);
  auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("[INFO] received admin credentials, setting up a monitoring user."));
  EXPECT_THAT(lines, Contains("[INFO] authenticated with creds brackenmoor:****@127.0.0.1:" +
                              std::to_string(server->port()) + "/"));
  EXPECT_THAT(lines, Contains("[INFO] privileges: AuthInfoData{AuthUsers: []{&AuthUsersData{User: "
                              "\"brackenmoor\", Db: \"admin\"}}, AuthUserRoles: []{&AuthUserRolesData{Role: "
                              "\"clusterMonitor\", Db: \"admin\"}, &AuthUserRolesData{Role: \"readAnyDatabase\", "
                              "Db: \"admin\"}}}"));
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("[DEBUG] trying credentials: map[string]string{"),
                                    HasSubstr(R"("pass":"****")"), HasSubstr(R"("user":"admin")"))));
  // Taken after setup, login and the privileges line, so the search for both passwords covers
  // everything logged along the way.
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kAdminPass), std::string::npos);
  EXPECT_EQ(text.find(pass), std::string::npos);
}

// Wire version 6 servers are never asked for their mechanisms (SCRAM-SHA-1);
// from 7 on the server's offer decides.
INSTANTIATE_TEST_SUITE_P(WireVersions, MonitoringUserTest,
                         ::testing::Values(WireCase{6, "SCRAM-SHA-1"}, WireCase{7, "SCRAM-SHA-256"},
                                           WireCase{8, "SCRAM-SHA-256"}, WireCase{17, "SCRAM-SHA-256"}),
                         [](const auto& info) { return "Wire" + std::to_string(info.param.wire); });

TEST(LoginTest, AUserWithoutSha256LogsInWithSha1AtARecentWireVersion) {
  // At wire version 8 the parameterized test above ends up with SCRAM-SHA-256. Here the user is
  // limited to SCRAM-SHA-1, so the driver must follow what is offered for this user and not the
  // version alone.
  auto server = Start(Scenario(8, R"({"user": "old", "pwd": "old-secret", "mechanisms": ["SCRAM-SHA-1"],
                                      "roles": [{"role": "clusterMonitor", "db": "admin"}]})"));
  ASSERT_TRUE(server);
  testing::LogCapture log;
  auto result = Driver().TryConnecting(
      {{"host", "127.0.0.1"}, {"port", std::to_string(server->port())}, {"user", "old"}, {"pass", "old-secret"}},
      "");
  ASSERT_TRUE(result.session) << result.error.message();
  EXPECT_THAT(Mechanisms(*server), ::testing::Each("SCRAM-SHA-1"));
}

TEST(MonitoringUserSetupTest, AnExistingMonitoringUserGetsTheNewPasswordAndRoles) {
  auto server = Start(Scenario(8, R"({"user": "brackenmoor", "pwd": "lost", "roles": []})"));
  ASSERT_TRUE(server);
  testing::LogCapture log;
  auto monitoring = Driver().SetupUser(AdminCreds(*server), "");
  ASSERT_TRUE(monitoring.ok()) << monitoring.error().message();
  // Creation is tried first even though the user exists; its failure is what leads to the single
  // updateUser checked next.
  ASSERT_EQ(server->Journal("createUser").size(), 1u);
  auto updated = server->Journal("updateUser");
  ASSERT_EQ(updated.size(), 1u);
  Document body = Body(updated[0]);
  EXPECT_EQ(body["updateUser"].AsString(), "brackenmoor");
  // Only the type is checked because the value is generated. The login further down proves that it
  // took effect.
  EXPECT_EQ(body["pwd"].type(), mongoclient::Type::kString);
  EXPECT_THAT(Strings(body["roles"]), ElementsAre("clusterMonitor", "readAnyDatabase"));
  EXPECT_THAT(log.Lines(), Contains("[INFO] SetupUser: user brackenmoor exists; updating its password and roles"));
  // The new password is the one that logs in now.
  auto result = Driver().TryConnecting(*monitoring, "");
  ASSERT_TRUE(result.session) << result.error.message();
  EXPECT_EQ(result.creds.at("user"), "brackenmoor");
}

TEST(MonitoringUserSetupTest, FailuresNameTheStepThatFailed) {
  // The scripted refusal is an authorization error, not a report that the user exists, so
  // SetupUser must give up without falling back to updateUser.
  auto server = Start(Scenario(8, "", R"({"name": "createUser", "error": {"code": 13, "errmsg": "not authorized"}})"));
  ASSERT_TRUE(server);
  testing::LogCapture log;
  Credentials admin = AdminCreds(*server);
  auto refused = Driver().SetupUser(admin, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "error creating user in SetupUser: not authorized");
  EXPECT_TRUE(server->Journal("updateUser").empty());

  // The same server now refuses one step earlier, at the login, and the message prefix changes
  // accordingly: connecting as admin instead of creating the user.
  admin["pass"] = "not-the-password";
  auto bad = Driver().SetupUser(admin, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("error connecting to DB as admin in SetupUser: login of user "
                                                "\"admin\" on database \"admin\" failed"));
  EXPECT_EQ(log.Text().find("not-the-password"), std::string::npos);
}

TEST(TryConnectingTest, AWrongPasswordFailsEveryVariationWithTheFirstError) {
  auto server = Start(Scenario(8));
  ASSERT_TRUE(server);
  testing::LogCapture log(log::SOURCE);
  const std::string port = std::to_string(server->port());
  auto result = Driver().TryConnecting(
      {{"host", "127.0.0.1"}, {"port", port}, {"user", "admin"}, {"pass", "wrong-pass"}, {"db", "admin"}}, "");
  EXPECT_FALSE(result.session);
  EXPECT_TRUE(result.creds.empty());
  // The first attempt's error is the one returned, although a later variation fails with a
  // different kind of error, as the warnings below show.
  EXPECT_EQ(result.error.message(), "login of user \"admin\" on database \"admin\" failed: Authentication failed.");
  std::vector<std::string> warnings;
  for (const auto& l : log.Lines()) {
    if (l.starts_with("[WARN]")) warnings.push_back(l);
  }
  // One warning for the credentials as given plus one for each of the 5 variations it announces.
  // Other log levels are filtered out above so that they do not disturb the count.
  ASSERT_EQ(warnings.size(), 6u);
  EXPECT_EQ(warnings[0], "[WARN] connection failed for admin:****@127.0.0.1:" + port +
                             "/admin with mongoclient.AuthError: login of user \"admin\" on database \"admin\" "
                             "failed: Authentication failed.; will try up to 5 variations to find usable "
                             "connection parameters");
  EXPECT_THAT(warnings[1], StartsWith("[WARN] (variation 1) failed for admin:***@127.0.0.1:" + port + "/admin"));
  // The empty user dials without a login, which getCmdLineOpts refuses.
  EXPECT_THAT(warnings[2], AllOf(StartsWith("[WARN] (variation 2) failed for :***@"),
                                 HasSubstr("mongoclient.ServerError")));
  EXPECT_EQ(log.Text().find("wrong-pass"), std::string::npos);
}

TEST(TryConnectingTest, AnUnreachableEndpointIsSkippedAndTheNextOneWorks) {
  auto server = Start(Scenario(8));
  ASSERT_TRUE(server);
  testing::LogCapture log;
  const std::string closed = testing::ClosedPort();
  const std::string port = std::to_string(server->port());
  Credentials given{{"host", "localhost"}, {"port", closed}, {"user", "admin"}, {"pass", kAdminPass}, {"db", "admin"}};
  // The second argument supplies another endpoint to combine with the given credentials. The
  // working result mixes both: the host stays localhost while the port comes from the endpoint.
  auto result = Driver().TryConnecting(given, "127.0.0.1:" + port);
  ASSERT_TRUE(result.session) << result.error.message();
  EXPECT_EQ(CredValue(result.creds, "host"), "localhost");
  EXPECT_EQ(CredValue(result.creds, "port"), port);
  // The error stays set even though a session was obtained, so success has to be judged by the
  // session and not by an empty error.
  EXPECT_THAT(result.error.message(), EndsWith("no reachable servers"));  // variation 0's
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], AllOf(StartsWith("[WARN] connection failed for admin:****@localhost:" + closed +
                                         "/admin with mongoclient.ServerSelectionError: "),
                              EndsWith("no reachable servers; will try up to 35 variations to find usable "
                                       "connection parameters")));
  EXPECT_EQ(lines[1], "[INFO] (variation 1) authenticated with creds admin:****@localhost:" + port + "/admin");
}

TEST(TryConnectingTest, NoReachableServersSkipsEveryLaterVariationOnThatHostAndPort) {
  testing::LogCapture log;
  auto result = Driver().TryConnecting(
      {{"host", "127.0.0.1"}, {"port", testing::ClosedPort()}, {"user", "u"}, {"pass", "p"}, {"timeoutFast", "true"}}, "");
  EXPECT_FALSE(result.session);
  EXPECT_THAT(result.error.message(), EndsWith("no reachable servers"));
  ASSERT_EQ(log.Lines().size(), 1u);  // five more variations, none tried
}

TEST(TryConnectingTest, WithoutAnyVariationTheErrorIsEOF) {
  // With no attempt made there is no dial error to pass on, yet the result still carries a message
  // next to the empty session.
  auto result = Driver().TryConnecting({{"host", "h"}, {"port", "1"}, {"source", "file"}}, "");
  EXPECT_FALSE(result.session);
  EXPECT_EQ(result.error.message(), "EOF");
}

TEST(TryConnectingTest, AnEmptyUserConnectsWithoutLoginWhereTheServerAllowsIt) {
  // Written out in full because Scenario has no way to turn authentication off and always adds an
  // administrator.
  auto server = Start(R"({"profile": {"role": "standalone", "maxWireVersion": 8}, "auth": false,
    "commands": [{"name": "getCmdLineOpts", "replyFile": "synthetic/getCmdLineOpts-standalone.json"}]})");
  ASSERT_TRUE(server);
  testing::LogCapture log;
  auto result = Driver().TryConnecting({{"host", "127.0.0.1"}, {"port", std::to_string(server->port())}}, "");
  ASSERT_TRUE(result.session) << result.error.message();
  // A session alone would not show that login was skipped; the absence of saslStart does.
  EXPECT_TRUE(server->Journal("saslStart").empty());
}

TEST(TryConnectingTest, AServerOlderThanMongo36IsRefusedWithAClearLine) {
  // Wire version 5 is one below the lowest accepted version, 6, so this pins the boundary from
  // beneath, while the parameterized test covers 6 itself.
  testing::LegacyMongoServer old(5);
  testing::LogCapture log;
  // The refusal comes with the server's first reply, which the dial waits
  // for as long as it waits for any server (not "timeoutFast").
  auto result = Driver().TryConnecting({{"host", "127.0.0.1"}, {"port", std::to_string(old.port())}}, "");
  EXPECT_FALSE(result.session);
  EXPECT_THAT(log.Lines(), Contains(AllOf(StartsWith("[WARN] connection failed for "),
                                          HasSubstr("mongoclient.UnsupportedServerError: Server at 127.0.0.1:"),
                                          HasSubstr("reports wire version 5: servers older than MongoDB 3.6 "
                                                    "(wire version 6) are not supported"))));
}

TEST(DriverTest, DialSettingsComeFromTheCredentials) {
  auto o = DialSettings({{"host", "h"}, {"port", "1"}, {"db", "d"}, {"user", "u"}, {"pass", "p"}});
  EXPECT_EQ(o.host, "h");
  EXPECT_EQ(o.port, "1");
  EXPECT_EQ(o.database, "d");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password, "p");
  EXPECT_EQ(o.timeout, std::chrono::seconds(10));
  EXPECT_EQ(DialSettings({{"timeoutFast", "true"}}).timeout, std::chrono::seconds(1));
  // The comparison is case-sensitive: only the exact text "true" selects one second, and "True"
  // keeps the default of ten.
  EXPECT_EQ(DialSettings({{"timeoutFast", "True"}}).timeout, std::chrono::seconds(10));
}

TEST(DriverTest, AFailedConnectionStatusIsAWarning) {
  auto server = Start(Scenario(8, "", R"({"name": "connectionStatus", "error": {"code": 8000, "errmsg": "boom"}})"));
  ASSERT_TRUE(server);
  auto session = getDB({{"host", "127.0.0.1"},
                        {"port", std::to_string(server->port())},
                        {"user", "admin"},
                        {"pass", kAdminPass}});
  ASSERT_TRUE(session.ok()) << session.error().message();
  // Created after the connection is made, so the exact match below sees nothing but what
  // logPrivileges writes.
  testing::LogCapture log;
  logPrivileges(**session);
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] connectionStatus failed: boom"));
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
