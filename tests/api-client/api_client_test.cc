/*
 * Drives a client against a stub service and checks both directions: what the operations put on
 * the wire and how replies turn into values or errors. The fixture trusts the stub's CA, points
 * the base URL at it and only then makes the client, so a test starts with fresh counters. A
 * typical test scripts a reply with On, calls an operation, then inspects the result, the recorded
 * requests, the captured log or the traffic counters. The test of the time limit swaps in a fake
 * clock and its own client.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <thread>

#include "api-client/api-client.h"
#include "kit/clock.h"
#include "log/log.h"
#include "service_stub/service_stub.h"
#include "support/log_capture.h"
#include "xnet/netsetup.h"
#include "support/wait_until.h"

namespace bm::api_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::ServiceStub;
using testing::StubReply;

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xnet::NetSettings s;
    s.builtin_roots_pem = stub_.ca_pem();
    // NetSetup returns an error value, so ASSERT_FALSE means it succeeded. These settings and the
    // base URL outlive a single client, and some tests change them, so both are redone before each
    // test of this fixture.
    ASSERT_FALSE(xnet::NetSetup("", true, false, s));
    SetBaseURL(stub_.BaseURL() + "/api");
    client_ = NewClient("tok");
  }
  // Expects exactly one recorded request and returns it. A function with a return value cannot use
  // ASSERT, so a wrong count is only reported, and with no request at all an empty record comes
  // back instead of an out-of-range read.
  RecordedRequest Only() {
    auto reqs = stub_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs[0];
  }

  ServiceStub stub_;
  std::shared_ptr<Client> client_;
};

TEST_F(ApiClientTest, EveryOperationSendsItsMethodPathHeadersAndBody) {
  struct Case {
    std::string name, method, target, body;
    std::function<ApiResult(Client&)> call;
  };
  // The digest is a number here, but the expected body carries it as the string "99", and the
  // group left empty arrives as "system".
  Event event{.start = 7, .uuid = "u-1", .host = 42, .type = "Agent Startup", .level = "info", .digest = 99};
  // Hosts.List merges its maps with later ones winning, so id 1 then id 42 gives id=42, and the
  // space in "a b" becomes a plus. The GET rows still carry a body of {}. SendProfile's bytes 0,
  // 1, 2 need an explicit length because of the leading zero, and travel as the base64 text AAEC.
  // SetCluster trims the blanks around rs0, and the largest 64-bit query id is sent as a string so
  // that no digit is lost.
  std::vector<Case> cases = {
      {"CheckIn", "POST", "/api/v2/hosts/42/agents/bm-mongo-metrics/checkin",
       R"({"pid":5,"version":"1.0","started":1,"sha":"abc","ts":2,"tasks":[{"name":"t","status":"OK","event":"","ts":3}]})",
       [](Client& c) {
         return c.Agents.CheckIn(42, "bm-mongo-metrics",
                                 {.pid = 5, .version = "1.0", .started = 1, .sha = "abc", .ts = 2,
                                  .tasks = {{.name = "t", .status = "OK", .event = "", .ts = 3}}});
       }},
      {"PublishFeatures", "POST", "/api/v2/hosts/42/agents/bm-mongo-metrics/features",
       R"([{"name":"DB Connection","description":"d","state":"Ok","severity":"","extra":"","attributes":{"a":"b"},"ts":9}])",
       [](Client& c) {
         return c.Agents.PublishFeatures(42, "bm-mongo-metrics",
                                         {{.name = "DB Connection", .description = "d", .state = "Ok",
                                           .attributes = {{"a", "b"}}, .ts = 9}});
       }},
      {"GetConfig", "GET", "/api/v2/hosts/42/agents/bm-mongo-metrics/config", "{}",
       [](Client& c) { return c.Agents.GetConfig(42, "bm-mongo-metrics"); }},
      {"ReportConfig", "PUT", "/api/v2/hosts/42/agents/bm-mongo-metrics/config/current?version=1",
       R"({"Elems":{"api-uri":{"value":"https://x/api","source":"default"}}})",
       [](Client& c) {
         return c.Agents.ReportConfig(42, "bm-mongo-metrics", {{"api-uri", {.value = "https://x/api", .source = "default"}}});
       }},
      {"SendProfile", "POST", "/api/v2/hosts/42/agents/bm-mongo-metrics/profiles/cpu", R"("AAEC")",
       [](Client& c) { return c.Agents.SendProfile(42, "bm-mongo-metrics", "cpu", std::string("\0\1\2", 3)); }},
      {"Asserts.Create", "POST", "/api/v2/asserts/asserts",
       R"([{"id":0,"host":42,"assertType":0,"checkTs":3,"lastSeen":0,"passed":true,"suppressed":0,"userSuppressed":0,"condition":"agent.db.connection","message":"m","severity":"warn","objects":{"k":[1]}}])",
       [](Client& c) {
         // The objects field is given as JSON text and must be embedded as a JSON value,
         // {"k":[1]}, not as a quoted string. Unset numbers such as id and lastSeen go out as 0.
         return c.Asserts.Create({{.host = 42, .check_ts = 3, .passed = true, .condition = "agent.db.connection",
                                   .message = "m", .severity = "warn", .objects = R"({"k":[1]})"}});
       }},
      {"Events.Create", "POST", "/api/v2/events",
       R"({"start":7,"uuid":"u-1","host":42,"type":"Agent Startup","group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"99","message":"","meta":""})",
       [event](Client& c) mutable { return c.Events.Create(event); }},
      {"Hosts.List", "GET", "/api/v2/hosts?id=42&name=a+b", "{}",
       [](Client& c) { return c.Hosts.List({{{"id", "1"}, {"name", "a b"}}, {{"id", "42"}}}); }},
      {"Hosts.PutConfig", "PUT", "/api/v2/hosts/42/config", R"({"role":"mongod"})",
       [](Client& c) { return c.Hosts.PutConfig(42, {{"role", "mongod"}}); }},
      {"Hosts.GetCredentials", "GET", "/api/v2/hosts/42/credentials?type=mongo", "{}",
       [](Client& c) { return c.Hosts.GetCredentials(42, "mongo"); }},
      {"Hosts.SetCredentials", "PUT", "/api/v2/hosts/42/credentials?type=mongo", R"({"user":"u"})",
       [](Client& c) { return c.Hosts.SetCredentials(42, "mongo", {{"user", "u"}}); }},
      {"Hosts.ModifyProperties", "PUT", "/api/v2/hosts/42", R"({"Tags":["a=b"]})",
       [](Client& c) { return c.Hosts.ModifyProperties(42, {.tags = std::vector<std::string>{"a=b"}}); }},
      {"Hosts.ReportVariables", "PUT", "/api/v2/hosts/42/variables", R"({"v":"1"})",
       [](Client& c) { return c.Hosts.ReportVariables(42, {{"v", "1"}}); }},
      {"Hosts.SetCluster", "PUT", "/api/v2/hosts/42/cluster", R"({"name":"rs0"})",
       [](Client& c) { return c.Hosts.SetCluster(42, "  rs0 "); }},
      {"Queries.BulkCreate", "PUT", "/api/v2/queries", R"([{"id":"18446744073709551615","created":5,"type":"find","digest":"d"}])",
       [](Client& c) { return c.Queries.BulkCreate({{.id = UINT64_MAX, .created = 5, .type = "find", .digest = "d"}}); }},
      {"Queries.AddSamples", "POST", "/api/v2/queries/samples",
       R"([{"query":"1","db":"d","user":"","origin":"","applicationName":"","host":42,"ts":0,"latency":0.5,"text":"eyJhIjoxfQ==","truncated":false,"FailedRules":null}])",
       [](Client& c) { return c.Queries.AddSamples({{.query = 1, .database = "d", .host = 42, .latency = 0.5, .text = R"({"a":1})"}}); }},
  };
  // SetCluster reports an error when the reply holds no valid cluster field, so it needs this
  // reply to pass the no-error check. It is set once, outside the loop, since ClearRequests drops
  // recorded requests but not scripted replies.
  stub_.On("PUT", "/api/v2/hosts/42/cluster", {.body = R"({"cluster":3})"});
  for (const auto& c : cases) {
    stub_.ClearRequests();
    ApiResult r = c.call(*client_);
    EXPECT_FALSE(r.error) << c.name << ": " << r.error.message();
    ASSERT_EQ(stub_.RequestCount(), 1u) << c.name;
    RecordedRequest req = Only();
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.target, c.target) << c.name;
    EXPECT_TRUE(req.body_was_gzip) << c.name;
    EXPECT_EQ(json::parse(req.body), json::parse(c.body)) << c.name << ": " << req.body;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok") << c.name;
    EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(req.Header("Pragma"), "no-cache");
    EXPECT_EQ(req.Header("User-Agent"), "bm-api-client/v0.2.4");
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.wire_body_size));
  }
}

TEST_F(ApiClientTest, EventWithoutGroupGoesOutAsSystem) {
  Event e{.host = 42, .type = "Agent Startup"};
  // Create takes the event by reference and fills in the group before encoding, so the default
  // shows up in the caller's object as well as in the body.
  ASSERT_TRUE(client_->Events.Create(e).ok());
  EXPECT_EQ(e.group, "system");
  json body = json::parse(Only().body);
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["host"], 42);
}

TEST_F(ApiClientTest, ReportConfigMasksSecrets) {
  std::map<std::string, ConfigElem> config = {
      {"api-token", {.value = "tok-123", .source = "cmdline", .sensitive = true}},
      {"secret-key", {.value = "k"}},
      {"secret-empty", {.value = ""}},
      {"secret", {.value = "plain"}},
      {"proxy-uri", {.value = "socks5://user:pw@proxy:1080", .source = "env"}},
      {"log-level", {.value = "info"}},
  };
  ASSERT_TRUE(client_->Agents.ReportConfig(42, "bm-mongo-metrics", config).ok());
  EXPECT_EQ(config["api-token"].value, "tok-123");  // the caller's map is untouched
  RecordedRequest req = Only();
  json elems = json::parse(req.body)["Elems"];
  EXPECT_EQ(elems["api-token"], json::parse(R"({"value":"secret","source":"cmdline","sensitive":true})"));
  EXPECT_EQ(elems["secret-key"]["value"], "secret");
  EXPECT_EQ(elems["secret-empty"]["value"], "");
  EXPECT_EQ(elems["secret"]["value"], "plain");
  EXPECT_EQ(elems["proxy-uri"]["value"], "socks5://secret@proxy:1080");
  // An empty source and a false sensitive flag are left out of the element, so only value remains.
  EXPECT_EQ(elems["log-level"], json::parse(R"({"value":"info"})"));
  EXPECT_EQ(req.body.find("tok-123"), std::string::npos);
  EXPECT_EQ(req.body.find("pw"), std::string::npos);
}

TEST_F(ApiClientTest, DryRunMutesWritesButNotReads) {
  // From here on a write is answered locally: the result looks like a 200 reply but is marked
  // dry_run, nothing reaches the stub and the counters stand still.
  client_->SetReadOnly(true);
  LogCapture logs;
  auto before = client_->GetStats().requests;
  ApiResult put = client_->Hosts.PutConfig(42, {{"role", "mongod"}});
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put.response->status_code, 200);
  EXPECT_EQ(put.response->status, "200 OK");
  EXPECT_TRUE(put.response->dry_run);
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats().requests, before);

  // The made-up reply carries no cluster id, so SetCluster fails in a dry run even though nobody
  // refused it.
  EXPECT_EQ(client_->Hosts.SetCluster(42, "rs0").error.message(), "cluster field invalid or not present");

  ApiResult set = client_->Hosts.SetCredentials(42, "mongo", {{"user", "bm"}, {"password", "pw-1"}});
  EXPECT_TRUE(set.ok());
  std::string text = logs.Text();
  EXPECT_NE(text.find("monitoring user credentials for host 42 were NOT stored"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-1"), std::string::npos);

  EXPECT_TRUE(client_->Agents.GetConfig(42, "a").ok());
  EXPECT_EQ(stub_.RequestCount(), 1u);
  EXPECT_EQ(client_->GetStats().requests, before + 1);
}

TEST_F(ApiClientTest, StatusAbove299IsAnErrorAndTheBodyIsStillDecoded) {
  stub_.On("GET", "/api/v2/hosts/42/agents/a/config", {.status = 404, .body = R"({"k":"v"})"});
  // The last check needs a logger to mean something: without one an unexpected payload is dropped
  // silently, as UnaskedReplyIsLoggedOncePerCall shows.
  client_->SetLog(log::Logger{});
  LogCapture logs;
  auto r = client_->Agents.GetConfig(42, "a");
  // The error text quotes the compressed size, so the expected number is taken from the recorded
  // wire size.
  size_t sent = Only().wire_body_size;
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 404 Not Found [sending " + std::to_string(sent) + " bytes]");
  EXPECT_EQ(r.status_code(), 404);
  EXPECT_EQ(r.value, (StringMap{{"k", "v"}}));
  EXPECT_EQ(logs.Text().find("unexpected payload"), std::string::npos);
}

TEST_F(ApiClientTest, UnaskedReplyIsLoggedOncePerCall) {
  std::string body = "{\"x\":\"\x01\xff" + std::string(60, 'z') + "\"}";
  stub_.On("POST", "/api/v2/events", {.body = body});
  Event e;
  {
    LogCapture logs;
    ASSERT_TRUE(client_->Events.Create(e).ok());  // no logger yet: drained silently
    EXPECT_EQ(logs.Text().find("unexpected payload"), std::string::npos);
  }
  client_->SetLog(log::Logger{});
  LogCapture logs;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  // The number in brackets is the full body: 6 bytes of opening JSON, 2 unprintable bytes, 60 z
  // and 2 closing bytes make 70. The quoted preview stops at 50: the same 6, a dot for each
  // unprintable byte and 42 z. The logged path lacks the /api/v2 prefix.
  std::string want = R"(POST /events unexpected payload[70] "{\"x\":\"..)" + std::string(42, 'z') + "\"";
  EXPECT_NE(logs.Text().find(want), std::string::npos) << logs.Text() << "\nwant: " << want;
}

TEST_F(ApiClientTest, EmptyRepliesLeaveTheResultAlone) {
  stub_.On("GET", "/api/v2/hosts/1/credentials", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  auto declared_zero = client_->Hosts.GetCredentials(1, "mongo");
  EXPECT_TRUE(declared_zero.ok()) << declared_zero.error.message();
  EXPECT_TRUE(declared_zero.value.empty());
  // A chunked reply declares no length, so that it is empty is only found out by reading to the
  // end.
  stub_.On("GET", "/api/v2/hosts/2/credentials", {.chunked = true});
  auto undeclared = client_->Hosts.GetCredentials(2, "mongo");
  EXPECT_TRUE(undeclared.ok()) << undeclared.error.message();
  // Decoding stops after the first JSON value, so the trailing text is ignored. The header is sent
  // in mixed case and looked up in lower case, so the lookup must ignore case.
  stub_.On("GET", "/api/v2/hosts/3/credentials",
           {.body = R"({"user":"u"} trailing)", .headers = {{"X-Bm-Meta-Credential-Type", "root"}}});
  auto found = client_->Hosts.GetCredentials(3, "mongo");
  EXPECT_TRUE(found.ok()) << found.error.message();
  EXPECT_EQ(found.value, (StringMap{{"user", "u"}}));
  EXPECT_EQ(found.response->headers.Get("x-bm-meta-credential-type"), "root");
}

TEST_F(ApiClientTest, BadReplyBodiesAreClearErrors) {
  stub_.On("GET", "/api/v2/hosts/1/credentials", {.body = "<html>oops</html>"});
  auto not_json = client_->Hosts.GetCredentials(1, "mongo");
  EXPECT_NE(not_json.error.message().find("invalid JSON reply"), std::string::npos) << not_json.error.message();
  EXPECT_EQ(not_json.status_code(), 200);
  // Four bytes that look like the start of a gzip header and eight of junk make up the declared
  // 12, so the failure comes from decompression and not from a short read.
  stub_.On("GET", "/api/v2/hosts/2/credentials",
           {.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n\x1f\x8b\x08\x01garbage!"});
  auto not_gzip = client_->Hosts.GetCredentials(2, "mongo");
  EXPECT_NE(not_gzip.error.message().find("gzip"), std::string::npos) << "[" << not_gzip.error.message() << "]";
  stub_.On("GET", "/api/v2/hosts/3/agents/a/config", {.body = R"({"n":5})"});
  auto number = client_->Agents.GetConfig(3, "a");
  EXPECT_NE(number.error.message().find("cannot unmarshal number"), std::string::npos) << number.error.message();
  stub_.On("GET", "/api/v2/hosts/4/credentials", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{\"a\":"});
  EXPECT_TRUE(client_->Hosts.GetCredentials(4, "mongo").error);
}

TEST_F(ApiClientTest, RedirectIsNotFollowed) {
  stub_.On("PUT", "/api/v2/hosts/42/variables", {.status = 302, .headers = {{"Location", "/elsewhere"}}});
  auto r = client_->Hosts.ReportVariables(42, {{"a", "b"}});
  EXPECT_NE(r.error.message().find("api-client does not follow HTTP redirects"), std::string::npos) << r.error.message();
  EXPECT_EQ(r.status_code(), 302);
  EXPECT_EQ(stub_.RequestCount(), 1u);
}

TEST_F(ApiClientTest, SetClusterReadsTheClusterId) {
  struct Case {
    StubReply reply;
    int64_t id;
    std::string error;
  };
  // Zero is a valid id, while -1 counts as missing. The 201 is refused although its body is well
  // formed, and the value stays 0 in each failing row.
  std::vector<Case> cases = {
      {{.body = R"({"cluster":0})"}, 0, ""},
      {{.body = R"({"cluster":17,"other":1})"}, 17, ""},
      {{.body = R"({"cluster":-1})"}, 0, "cluster field invalid or not present"},
      {{.body = R"({})"}, 0, "cluster field invalid or not present"},
      {{.status = 201, .body = R"({"cluster":5})"}, 0, "unexpected http status"},
      {{.body = R"({"cluster":"x"})"}, 0, "cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    stub_.On("PUT", "/api/v2/hosts/42/cluster", c.reply);
    auto r = client_->Hosts.SetCluster(42, "   ");
    EXPECT_EQ(r.value, c.id) << c.reply.body;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error.message();
    } else {
      EXPECT_NE(r.error.message().find(c.error), std::string::npos) << r.error.message();
    }
  }
  EXPECT_EQ(json::parse(stub_.Requests().back().body), json::parse(R"({"name":""})"));
}

TEST_F(ApiClientTest, HostListDecodesHosts) {
  stub_.On("GET", "/api/v2/hosts",
           {.body = R"({"data":[{"id":42,"name":"db1","description":"primary","tags":["a",{"k":1}],"cluster":3,"unknown":true}]})"});
  auto r = client_->Hosts.List({{{"id", "42"}}});
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].id, 42u);
  EXPECT_EQ(r.value[0].name, "db1");
  EXPECT_EQ(r.value[0].description, "primary");
  EXPECT_EQ(r.value[0].cluster, 3u);
  // Tags are kept as the raw JSON text of each element, so the string a keeps its quotes and the
  // object stays {"k":1}. The unknown key in the reply is skipped without an error.
  EXPECT_EQ(r.value[0].tags, (std::vector<std::string>{"\"a\"", R"({"k":1})"}));
}

// Encoding runs before the request is counted or sent: objects that are not JSON, or a NaN score,
// which JSON cannot express, fail the call and leave both counts at 0.
TEST_F(ApiClientTest, RecordThatCannotBeEncodedIsNotSent) {
  EXPECT_TRUE(client_->Asserts.Create({{.objects = "{not json"}}).error);
  Event e{.score = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_TRUE(client_->Events.Create(e).error);
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

TEST_F(ApiClientTest, EmptyHostTypeSendsNothing) {
  auto get = client_->Hosts.GetCredentials(42, "");
  EXPECT_EQ(get.error.message(), "empty host type");
  EXPECT_FALSE(get.response);
  EXPECT_EQ(client_->Hosts.SetCredentials(42, "", {}).error.message(), "empty host type");
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ApiClientTest, TrafficIsCountedPerFirstPathSegment) {
  // The free GetStats counts across clients, so earlier tests in the same process may have raised
  // it and only differences are compared. The client's own counters start at zero.
  auto before = GetStats();
  Event e;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  ASSERT_TRUE(client_->Hosts.ReportVariables(1, {{"a", "b"}}).ok());
  // A path without its leading slash is glued to the version prefix, giving /api/v2odd, and its
  // bytes are booked under "_".
  ASSERT_TRUE(client_->pipeline().MakeRequest("POST", "odd", {}, std::string("{}"), nullptr).ok());
  auto reqs = stub_.Requests();
  auto stats = client_->GetStats();
  EXPECT_EQ(stats.requests, 3u);
  EXPECT_EQ(stats.bytes_per_segment["events"], reqs[0].wire_body_size);
  EXPECT_EQ(stats.bytes_per_segment["hosts"], reqs[1].wire_body_size);
  EXPECT_EQ(stats.bytes_per_segment["_"], reqs[2].wire_body_size);
  EXPECT_EQ(reqs[2].path, "/api/v2odd");
  auto after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 3u);
  EXPECT_EQ(after.bytes - before.bytes, stats.bytes);
}

TEST_F(ApiClientTest, FailedSendIsStillCounted) {
  // The base URL is read when a request is sent, so this change reaches the client already made in
  // SetUp. Nothing is expected to listen on port 1, so the connection fails.
  SetBaseURL("https://127.0.0.1:1/api");
  Event e;
  auto r = client_->Events.Create(e);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  auto stats = client_->GetStats();
  EXPECT_EQ(stats.requests, 1u);
  EXPECT_GT(stats.bytes_per_segment["events"], 0u);
}

TEST_F(ApiClientTest, RequestsAreCancelledAfterTheClientTimeout) {
  kit::FakeClock clock(kit::WallTime{} + 1000h);
  // The wait for the reply headers outlasts the client's limit here.
  xnet::NetSettings s;
  s.builtin_roots_pem = stub_.ca_pem();
  s.response_header_timeout = std::chrono::hours(2);
  ASSERT_FALSE(xnet::NetSetup("", true, false, s));
  auto client = NewClient("tok", clock);
  stub_.On("POST", "/api/v2/events", {.hold = true});
  ApiResult r;
  std::thread t([&] {
    Event e;
    r = client->Events.Create(e);
  });
  // The order matters: the request must have reached the stub and the client's timer must be
  // registered before the clock moves, or the 60 seconds would pass unnoticed and join would wait
  // on a request that nothing cancels.
  ASSERT_TRUE(stub_.WaitForRequests(1, testing::kPatience));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60s);
  t.join();
  stub_.ReleaseHeld();
  EXPECT_NE(r.error.message().find("request canceled"), std::string::npos) << r.error.message();
  EXPECT_EQ(client->GetStats().requests, 1u);
}

TEST_F(ApiClientTest, UncompressedBodiesEndWithANewline) {
  client_->pipeline().SetGzip(false);
  ASSERT_TRUE(client_->Hosts.PutConfig(1, {{"a", "b"}}).ok());
  RecordedRequest req = Only();
  EXPECT_EQ(req.body, "{\"a\":\"b\"}\n");
  EXPECT_FALSE(req.Header("Content-Encoding"));
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST(QueryStringTest, SortedAndEscaped) {
  EXPECT_EQ(BuildQueryString({}), "");
  // Pairs are sorted by the bytes of the key, so é (C3 A9) comes after the ASCII keys. The
  // ampersand in a value becomes %26 and so cannot start a new pair. An empty map gives no
  // question mark.
  EXPECT_EQ(BuildQueryString({{"b", "x y"}, {"a", "1&2"}, {"é", "/"}}), "?a=1%262&b=x+y&%C3%A9=%2F");
}

}  // namespace
}  // namespace bm::api_client
