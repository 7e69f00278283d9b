// The connection loop against a scripted driver, the service stand-in and
// the injected clock.
#include "metricagent/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "service_stub/service_stub.h"
#include "support/closed_port.h"
#include "support/log_capture.h"
#include "xnet/netsetup.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace bm::metricagent {
namespace {

using namespace std::chrono_literals;
using features::ServiceState;

// The 42 is the host_id set in SetUp; change both together.
const std::string kCredentialsPath = "/api/v2/hosts/42/credentials";

// A driver whose answers the test scripts; it records what it was given.
class ScriptedConnector : public Connector {
 public:
  // Unless a test replaces them, a try fails like a refused connection and a set-up returns an
  // error, so the loop stays on its failure path.
  std::function<ConnectResult(const Credentials&)> try_connecting = [](const Credentials&) {
    return ConnectResult{nullptr, kit::Error("connection refused"), {}};
  };
  std::function<kit::Result<Credentials>(const Credentials&)> setup_user = [](const Credentials&) {
    return kit::Result<Credentials>(kit::Error("not expected"));
  };

  std::string HostType() const override { return "mongo"; }
  // Runs on the loop's thread. The script is called with the mutex still held, so it must not call
  // Tries(), which would lock the same mutex again.
  kit::Result<Credentials> SetupUser(const Credentials& admin, const std::string& binding) override {
    std::lock_guard<std::mutex> g(mu);
    setups.push_back(admin);
    bindings.push_back(binding);
    return setup_user(admin);
  }
  ConnectResult TryConnecting(const Credentials& creds, const std::string& binding) override {
    std::lock_guard<std::mutex> g(mu);
    tries.push_back(creds);
    bindings.push_back(binding);
    return try_connecting(creds);
  }
  // Because TryConnecting holds the mutex through the script, a count of n seen here means that
  // the nth script call has also returned, and what it wrote can be read.
  size_t Tries() {
    std::lock_guard<std::mutex> g(mu);
    return tries.size();
  }

  std::mutex mu;
  std::vector<Credentials> tries;
  std::vector<Credentials> setups;
  std::vector<std::string> bindings;
};

// A session value the loop only tests for presence.
Session SomeSession() {
  // The handle is not null but points at an int, so nothing may use it as a real session.
  auto owner = std::make_shared<int>(0);
  return Session(owner, reinterpret_cast<mongoclient::Session*>(owner.get()));
}

// Runs ConnectToDB on a second thread between a scripted driver and a local HTTP service, with
// time that moves only through clock_. A test first scripts the answers and adjusts env_, then
// calls StartLoop, and from there steps the loop with PassWait and TriedTimes. It ends with
// Cancel, or by taking the result when the loop connects.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    api_client::SetBaseURL(stub_.BaseURL() + "/api");
    api_ = api_client::NewClient("tok");
    // Unscripted requests succeed with an empty object, while the credentials path answers 404: by
    // default the service is up but has no credentials for this host.
    stub_.OnOther({.status = 200, .body = "{}"});
    stub_.On("GET", kCredentialsPath, {.status = 404, .body = "{}"});
    feature_ = registry_.Register("DB Connection", "DB Connection");
    feature_->SetState(ServiceState::Initializing);

    // env_ holds plain pointers into the fixture, so the loop has to end before these members are
    // destroyed.
    env_.clock = &clock_;
    env_.api = api_.get();
    env_.checkins = &checkins_;
    env_.db_feature = feature_.get();
    env_.first_checkin = &first_checkin_;
    env_.uptime = [this] { return uptime_.load(); };
    env_.host_id = 42;
    env_.binding = "127.0.0.1:27017";
  }
  void TearDown() override {
    // A loop parked on the fake clock would never wake by itself, so the channel is closed before
    // waiting. After Cancel() this closes it a second time, and the future is no longer valid,
    // which skips the wait.
    cancel_->Close();
    if (loop_.valid()) loop_.wait();
  }

  void StartLoop() {
    loop_ = std::async(std::launch::async, [this] { return ConnectToDB(driver_, nullptr, *cancel_, env_); });
  }
  // The loop waits `seconds` before its next fetch: nothing happens a
  // millisecond early, the fetch follows once the time is up.
  void PassWait(int seconds) {
    // The loop must have set its timer before time moves; an earlier advance would be over before
    // the wait began, and the wait would then start from the later time.
    ASSERT_TRUE(clock_.WaitForTimers(1)) << "no wait of " << seconds << " s";
    clock_.Advance(std::chrono::seconds(seconds) - 1ms);
    // One pending timer shows that the loop is still in the same wait 1 ms before its end; a
    // shorter wait would have fired already.
    ASSERT_EQ(clock_.PendingTimers(), 1u) << "the wait was shorter than " << seconds << " s";
    clock_.Advance(1ms);
  }
  // Waits (real time, bounded) until the driver has been tried n times.
  void TriedTimes(size_t n) {
    // Waits for at least n tries, then demands exactly n, so a surplus try fails as well as a
    // missing one.
    testing::WaitUntil([&] { return driver_.Tries() >= n; });
    ASSERT_EQ(driver_.Tries(), n);
  }
  std::vector<testing::RecordedRequest> RequestsTo(const std::string& method, const std::string& path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : stub_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<nlohmann::json> Asserts() {
    std::vector<nlohmann::json> out;
    for (auto& r : RequestsTo("POST", "/api/v2/asserts/asserts")) {
      auto list = nlohmann::json::parse(r.body);
      // Each post carries a list with a single assert, so the result has one entry per request.
      EXPECT_EQ(list.size(), 1u);
      out.push_back(list.at(0));
    }
    return out;
  }
  api_client::AgentFeature Feature() {
    for (auto& f : registry_.Published()) {
      if (f.name == "DB Connection") return f;
    }
    // Without a published feature the result is a default one, and a comparison with an expected
    // state then fails.
    return {};
  }
  ConnectResult Cancel() {
    cancel_->Close();
    // Bounded by the wait, so a loop that ignores the cancel is reported here. get() empties the
    // future, so a test can take the result only once.
    EXPECT_EQ(loop_.wait_for(testing::kPatience), std::future_status::ready);
    return loop_.get();
  }

  kit::FakeClock clock_{kit::WallTime(std::chrono::seconds(1700000000))};
  testing::ServiceStub stub_{testing::ServiceStub::Options{.tls = false}};
  std::shared_ptr<api_client::Client> api_;
  checkin::Table checkins_{clock_};
  features::Registry registry_{clock_};
  std::shared_ptr<features::Feature> feature_;
  ScriptedConnector driver_;
  kit::ChanPtr<int> cancel_ = kit::MakeChan<int>(0);
  // Atomic because the test changes it while the loop's thread may read it. Ten seconds keeps a
  // test within the quiet first five minutes until it raises the value.
  std::atomic<uint32_t> uptime_{10};
  std::atomic<int> extra_checkins_{0};
  // Ends its task before the count it writes goes.
  FirstConnectionCheckin first_checkin_{[this] { extra_checkins_++; }};
  ConnectEnv env_;
  std::future<ConnectResult> loop_;
};

TEST_F(ConnectTest, NoCredentialsAtTheServiceMeansOneRequestPerPassWithGrowingWaits) {
  // What the feature and the check-in state read while each pass tries.
  std::vector<std::string> seen;
  // Called on the loop's thread in the middle of a pass, so it captures the states before this
  // pass's own failure is recorded.
  driver_.try_connecting = [&](const Credentials&) {
    seen.push_back(Feature().state + "/" + checkins_.Get("connectToDB"));
    return ConnectResult{nullptr, kit::Error("connection refused"), {}};
  };
  StartLoop();
  TriedTimes(1);  // the first pass fetches at once
  int passes = 1;
  // The waits before passes two to six. They grow over the first four and then stay at 61 seconds.
  for (int wait : {5, 10, 30, 61, 61}) {
    PassWait(wait);
    TriedTimes(++passes);
    // A 404 is a final answer for the pass: it goes on to the try after one request and does not
    // fetch again.
    EXPECT_EQ(RequestsTo("GET", kCredentialsPath).size(), static_cast<size_t>(passes));
  }
  for (const auto& r : RequestsTo("GET", kCredentialsPath)) EXPECT_EQ(r.query, "type=mongo");
  // Nothing fetched, nothing to try but the (absent) defaults; quiet in the first five minutes.
  for (const auto& creds : driver_.tries) EXPECT_TRUE(creds.empty());
  EXPECT_TRUE(Asserts().empty());
  // The first try sees the state from SetUp. Later ones see what the failed pass before them left
  // behind.
  EXPECT_EQ(seen.front(), "Initializing/Started");
  EXPECT_EQ(seen.back(), "SetupRequired/Unfinished");
  EXPECT_EQ(Feature().state, "SetupRequired");
  EXPECT_EQ(Feature().severity, "error");
  EXPECT_EQ(Feature().state_extra, "Can't connect to DB; check credentials");
  EXPECT_EQ(checkins_.Get("connectToDB"), "Unfinished");

  // Just past five minutes of uptime, so the next failure is no longer kept quiet.
  uptime_ = 301;
  PassWait(61);
  TriedTimes(++passes);
  // The assert goes out after the try that TriedTimes counted, so it needs a wait of its own.
  testing::WaitUntil([&] { return !Asserts().empty(); });
  auto asserts = Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["message"], "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(asserts[0]["passed"], false);
  EXPECT_EQ(asserts[0]["condition"], "agent.db.connection");
  EXPECT_EQ(asserts[0]["severity"], "warn");
  EXPECT_EQ(asserts[0]["host"], 42);
  // The fake start time plus every wait so far, 228 seconds in all, which shows that the timestamp
  // comes from the injected clock.
  EXPECT_EQ(asserts[0]["checkTs"], 1700000000 + 5 + 10 + 30 + 61 + 61 + 61);

  // Cancelled in the middle of its next wait, it returns at once with nothing.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto result = Cancel();
  EXPECT_EQ(result.session, nullptr);
  EXPECT_EQ(checkins_.Get("connectToDB"), "Exited");
  EXPECT_EQ(extra_checkins_, 0);
}

TEST_F(ConnectTest, FailedRequestsAreRepeatedAfterEachWaitAndLoggedOnce) {
  testing::LogCapture log;
  // Nothing listens on this port, so a request gets no answer at all. Unlike a 404, that keeps the
  // pass fetching: five waits go by and the driver is still untried.
  api_client::SetBaseURL("http://127.0.0.1:" + testing::ClosedPort() + "/api");

  StartLoop();
  for (int wait : {5, 10, 30, 61, 61}) PassWait(wait);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(driver_.Tries(), 0u) << "a pass ended without credentials";
  Cancel();
  size_t warnings = 0;
  // Six requests have failed by now, the first at once and one after each wait, but only the first
  // failure may be logged.
  for (const auto& line : log.Lines()) warnings += line.starts_with("[WARN] ConnectToDB: ") ? 1 : 0;
  EXPECT_EQ(warnings, 1u) << log.Text();
}

TEST_F(ConnectTest, RootCredentialsFromTheFileBecomeAStoredMonitoringUser) {
  testing::LogCapture log;
  testing::TempDir dir("connect-test");
  auto file = dir.Write("creds.json", "{}");
  env_.credentials_file = file;
  // Builds the monitoring user from the administrator's host and port, so the test can tell whose
  // login is used afterwards.
  driver_.setup_user = [](const Credentials& admin) {
    return kit::Result<Credentials>(
        Credentials{{"host", admin.at("host")}, {"port", admin.at("port")}, {"user", "brackenmoor"}, {"pass", "x"}});
  };
  driver_.try_connecting = [](const Credentials& c) {
    return ConnectResult{SomeSession(), {}, c};
  };

  StartLoop();
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the empty file is read again after the next wait
  EXPECT_NE(log.Text().find("error reading from json credentials file \"" + file + "\": empty"), std::string::npos)
      << log.Text();
  // Written while the loop is parked on the clock, so it cannot read a half-written file. The
  // temporary stream closes at the end of the statement, before time moves.
  std::ofstream(file) << R"({"host": "db1", "port": "27017", "user": "admin", "pass": "root-pw", "root": "true"})";
  PassWait(5);

  ASSERT_EQ(loop_.wait_for(testing::kPatience), std::future_status::ready);
  auto result = loop_.get();
  ASSERT_NE(result.session, nullptr);
  EXPECT_EQ(result.creds.at("user"), "brackenmoor");
  ASSERT_EQ(driver_.setups.size(), 1u);
  // The file has no "source" key; the loop adds it to record where the credentials came from.
  EXPECT_EQ(driver_.setups[0].at("source"), "file");
  EXPECT_EQ(driver_.setups[0].at("pass"), "root-pw");
  ASSERT_EQ(driver_.tries.size(), 1u);
  // The connection is tried with the user that SetupUser returned, never with the root login from
  // the file.
  EXPECT_EQ(driver_.tries[0], (Credentials{{"host", "db1"}, {"port", "27017"}, {"user", "brackenmoor"}, {"pass", "x"}}));
  EXPECT_EQ(driver_.bindings[0], "127.0.0.1:27017");

  // The new user is stored at the service. Since the file supplied the credentials, no fetch was
  // needed.
  auto stored = RequestsTo("PUT", kCredentialsPath);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].query, "type=mongo");
  EXPECT_EQ(nlohmann::json::parse(stored[0].body)["user"], "brackenmoor");
  EXPECT_TRUE(RequestsTo("GET", kCredentialsPath).empty());

  auto asserts = Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["message"], "Connected to the database successfully.");
  EXPECT_EQ(asserts[0]["passed"], true);
  EXPECT_EQ(Feature().state, "Ok");
  EXPECT_EQ(checkins_.Get("connectToDB"), "ExitedOK");
  // The extra check-in runs as a separate task, so its count can be read only after Wait().
  first_checkin_.Wait();
  EXPECT_EQ(extra_checkins_, 1);
}

TEST_F(ConnectTest, EnvironmentCredentialsAreTriedUnchangedAndReportedOnlyAfterFiveMinutes) {
  stub_.On("GET", kCredentialsPath,
           {.status = 200,
            .body = R"({"host": "db1", "user": "u", "pass": "p", "db": "admin", "root": "true"})",
            .headers = {{"X-Bm-Meta-Credential-Type", "environment"}}});
  StartLoop();
  TriedTimes(1);
  // These credentials say root, but those of type "environment" do not lead to a new monitoring
  // user; they go to the driver with their root flag kept.
  EXPECT_TRUE(driver_.setups.empty());
  EXPECT_EQ(driver_.tries[0].at("source"), "environment");
  // The service's "db" value reaches the driver as "source_db".
  EXPECT_EQ(driver_.tries[0].at("source_db"), "admin");
  EXPECT_EQ(driver_.tries[0].at("root"), "true");
  // A 200 ends the fetching of a pass: one request, then the next pass's wait.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(Asserts().empty());
  EXPECT_EQ(RequestsTo("GET", kCredentialsPath).size(), 1u);

  // The same failure as in the first pass, now past the five minutes, so this time it is posted.
  uptime_ = 400;
  PassWait(5);
  TriedTimes(2);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto asserts = Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["message"],
            "Could not connect to database using provided environment credentials: connection refused");
  Cancel();
}

TEST_F(ConnectTest, AMonitoringUserThatCannotBeMadeIsReportedAndThePassEnds) {
  testing::LogCapture log;
  stub_.On("GET", kCredentialsPath, {.status = 200, .body = R"({"host": "db1", "root": "true"})"});
  driver_.setup_user = [](const Credentials&) { return kit::Result<Credentials>(kit::Error("not authorized")); };
  StartLoop();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(driver_.Tries(), 0u);
  // Uptime is still 10 seconds: a failed set-up is reported at once, whereas a failed connection
  // is held back for five minutes.
  auto asserts = Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["message"], "Could not setup monitoring-user using provided root credentials: not authorized");
  EXPECT_EQ(asserts[0]["passed"], false);
  EXPECT_THAT(log.Lines(), ::testing::Contains("[WARN] not authorized")) << log.Text();
  Cancel();
}

TEST_F(ConnectTest, WithoutRemoteConfigurationOneTryWithoutWaitOrRequest) {
  env_.fetch_config = false;
  // A file that does not exist must not make this mode wait for one.
  env_.credentials_file = "/nonexistent/creds.json";
  driver_.try_connecting = [](const Credentials& c) { return ConnectResult{SomeSession(), {}, c}; };
  StartLoop();
  ASSERT_EQ(loop_.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_NE(loop_.get().session, nullptr);
  // No time has been advanced, so a loop that waited would not have finished above.
  EXPECT_EQ(clock_.Now(), kit::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(RequestsTo("GET", kCredentialsPath).empty());
}

TEST(FirstConnectionCheckinTest, OnlyTheFirstSuccessSendsAndTheOwnerEndsTheTask) {
  // The check-in blocks until released, as a slow service would; the owner
  // going away must wait for it rather than leave it writing into freed state.
  auto release = kit::MakeChan<kit::Unit>(0);
  // Room for one, so the task can signal its start without a receiver being ready.
  auto started = kit::MakeChan<kit::Unit>(1);
  // On the heap, so it can be freed after the owner: a task that outlived its owner would write to
  // freed memory.
  auto sends = std::make_unique<int>(0);
  auto owner = std::make_unique<FirstConnectionCheckin>([&] {
    started->Send({});
    release->Recv();
    ++*sends;
  });
  owner->Connected();
  owner->Connected();
  ASSERT_TRUE(started->RecvFor(testing::kPatience)) << "the check-in did not start";
  // Must come before the reset, whose destructor waits for the task; the other order would hang.
  release->Close();
  owner.reset();
  EXPECT_EQ(*sends, 1);
  sends.reset();

  // A new owner is a new process's worth of first connections.
  int more = 0;
  {
    FirstConnectionCheckin next([&] { ++more; });
    // The end of the scope waits for the task, so the plain int can be read right after it.
    next.Connected();
  }
  EXPECT_EQ(more, 1);
}

TEST_F(ConnectTest, WithoutRemoteConfigurationAFailedTryEndsTheProcessWithStatusTwo) {
  // This style runs the death test in a freshly started process. A plain fork would carry over
  // only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env_.fetch_config = false;
  Credentials defaults{{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}};
  // Calls the loop directly, as the exit status is the result. The expected line shows user, host,
  // port and database, but four asterisks in place of the password.
  EXPECT_EXIT(ConnectToDB(driver_, &defaults, *cancel_, env_), ::testing::ExitedWithCode(2),
              R"(\[FATAL\] pid\[[0-9]+\] cannot connect to db @ \{u:\*\*\*\*@h:1/d\} \+ \{127\.0\.0\.1:27017\} : connection refused)");
}

TEST_F(ConnectTest, WithoutRemoteConfigurationAFailedSetUpEndsTheProcessInsteadOfLoggingInAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env_.fetch_config = false;
  Credentials admin{{"user", "root"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}, {"root", "true"}};
  // Nothing waits before a pass without remote configuration: a second
  // administrator login would come at once, and then thousands a second.
  int logins = 0;
  // Ends the child with status 42 at a second login, so a loop that retries fails the check for
  // status 2 at once instead of running on.
  auto once = [&logins] {
    if (++logins > 1) std::_Exit(42);
  };
  driver_.setup_user = [&](const Credentials&) {
    once();
    return kit::Result<Credentials>(kit::Error("error creating user in SetupUser: user exists"));
  };
  EXPECT_EXIT(ConnectToDB(driver_, &admin, *cancel_, env_), ::testing::ExitedWithCode(2),
              R"(cannot connect to db @ \{root:\*\*\*\*@h:1/\} \+ \{127\.0\.0\.1:27017\} : error creating user)");

  // The same when the service does not take the monitoring user's credentials.
  stub_.On("PUT", kCredentialsPath, {.status = 500, .body = "{}"});
  driver_.setup_user = [&](const Credentials&) {
    once();
    return kit::Result<Credentials>(Credentials{{"user", "brackenmoor"}, {"pass", "x"}});
  };
  // The first death test counted its login in a child process, so logins is still 0 here. Set-up
  // now succeeds, and the 500 on storing the user has to end the process.
  EXPECT_EXIT(ConnectToDB(driver_, &admin, *cancel_, env_), ::testing::ExitedWithCode(2),
              R"(cannot connect to db @ \{root:\*\*\*\*@h:1/\} .* : .*500)");
}

TEST(ConnectRulesTest, WaitsBeforeCredentialFetchesGrowAndStayAtTheLast) {
  const int want[] = {0, 5, 10, 30, 61, 61, 61};
  // Attempt -1 stands for the very first fetch, which does not wait, so the table is read one
  // place on: attempt 2 gives want[3], 30 seconds, and from attempt 3 on it stays at 61.
  for (int attempt = -1; attempt < 6; ++attempt) {
    EXPECT_EQ(CredentialWait(attempt), std::chrono::seconds(want[attempt + 1])) << attempt;
  }
}

}  // namespace
}  // namespace bm::metricagent
