#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "kit/clock.h"
#include "log/log.h"
#include "service_stub/service_stub.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "xnet/netsetup.h"
#include "xnet/transport.h"
#include "support/wait_until.h"

namespace bm::xnet {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxyStub;
using testing::ServiceStub;
using testing::EnvGuard;
using testing::LogCapture;
using testing::Socks5Stub;
using testing::StubReply;

EnvGuard ProxyEnv(std::vector<std::pair<std::string, std::string>> set = {}) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"SOCKS_SERVER", ""}, {"ALL_PROXY", ""},  {"all_proxy", ""}, {"HTTPS_PROXY", ""}, {"https_proxy", ""},
      {"HTTP_PROXY", ""},   {"http_proxy", ""}, {"NO_PROXY", ""},  {"no_proxy", ""}};
  for (auto& [k, v] : set) {
    for (auto& slot : all) {
      if (slot.first == k) slot.second = v;
    }
  }
  return EnvGuard(all);
}

NetSettings Carrying(const std::string& pem) {
  NetSettings s;
  s.builtin_roots_pem = pem;
  return s;
}

HttpResult Fetch(const std::string& url, kit::Clock* clock = nullptr) {
  HttpRequest r;
  r.url = url;
  r.body = "{}";
  HttpClient client = DefaultClient();
  client.clock = clock;
  return client.Do(r);
}

TEST(NetSetupTest, GetCarriesBodyAndGzipReplyIsDecompressed) {
  ServiceStub stub;
  stub.On("GET", "/x", {.body = R"({"a":"b"})"});
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  HttpRequest req;
  req.url = stub.BaseURL() + "/x?k=v";
  req.body = "hello";
  HttpResult r = DefaultClient().Do(req);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(r.response->body, R"({"a":"b"})");
  EXPECT_TRUE(r.response->uncompressed);
  EXPECT_EQ(r.response->content_length, -1);
  EXPECT_FALSE(r.response->headers.Has("Content-Encoding"));
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "k=v");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
}

TEST(NetSetupTest, KeptAliveConnectionIsReused) {
  ServiceStub stub;
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Fetch(stub.BaseURL() + "/again").error);
  EXPECT_EQ(stub.RequestCount(), 3u);
  EXPECT_EQ(stub.ConnectionCount(), 1u);
}

TEST(NetSetupTest, CertificateVerificationFollowsTheSwitches) {
  ServiceStub stub;
  testing::TestCA other("other CA");
  auto env = ProxyEnv();
  // System roots do not know the test CA.
  ASSERT_FALSE(NetSetup("", false, false));
  auto untrusted = Fetch(stub.BaseURL() + "/v");
  ASSERT_TRUE(untrusted.error);
  EXPECT_NE(untrusted.error.message().find("certificate"), std::string::npos) << untrusted.error.message();
  // skip-certs accepts it, with and without the carried bundle.
  ASSERT_FALSE(NetSetup("", false, true));
  EXPECT_FALSE(Fetch(stub.BaseURL() + "/v").error);
  ASSERT_FALSE(NetSetup("", true, true, Carrying(other.cert_pem())));
  EXPECT_FALSE(Fetch(stub.BaseURL() + "/v").error);
  // The carried bundle alone decides: the system's store trusting the test CA does not help.
  NetSettings s = Carrying(other.cert_pem());
  s.system_roots_file = stub.ca().cert_file();
  ASSERT_FALSE(NetSetup("", false, false, s));
  EXPECT_FALSE(Fetch(stub.BaseURL() + "/v").error);  // system store in use
  ASSERT_FALSE(NetSetup("", true, false, s));
  auto carried = Fetch(stub.BaseURL() + "/v");
  ASSERT_TRUE(carried.error);
  EXPECT_NE(carried.error.message().find("certificate"), std::string::npos);
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  EXPECT_FALSE(Fetch(stub.BaseURL() + "/v").error);
}

TEST(NetSetupTest, BuiltInBundleHoldsCertificates) {
  EXPECT_GT(CountPemCertificates(BuiltinRootsPem()), 100);
  EXPECT_EQ(CountPemCertificates("no PEM here"), 0);
}

TEST(NetSetupTest, SocksProxyResolvesTheServiceNameRemotely) {
  ServiceStub stub({.names = {"service.invalid"}});
  Socks5Stub socks({.user = "u", .password = "p"});
  socks.Map("service.invalid:" + std::to_string(stub.port()), "127.0.0.1:" + std::to_string(stub.port()));
  ASSERT_FALSE(NetSetup("socks5://u:p@" + socks.Address(), true, false, Carrying(stub.ca_pem())));
  auto r = Fetch(stub.BaseURL("service.invalid") + "/through-socks");
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(stub.RequestCount(), 1u);
  EXPECT_EQ(stub.Requests()[0].path, "/through-socks");
  std::string hs = socks.Handshakes().at(0);
  std::string name = "service.invalid";
  std::string connect = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name;
  EXPECT_EQ(hs.substr(0, 4), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(hs.substr(4, 5), std::string("\x01\x01u\x01p", 5));
  EXPECT_EQ(hs.substr(9, connect.size()), connect);
}

TEST(NetSetupTest, ProxyUriErrors) {
  EXPECT_EQ(NetSetup("ftp://proxy:21", false, false).message(), "unknown scheme ftp");
  EXPECT_EQ(NetSetup("socks5://proxy:0", false, false).message(), "proxy: invalid port in proxy:0");
  kit::Error bad = NetSetup("socks5://user:hunter2@proxy:port", false, false);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message().find("hunter2"), std::string::npos) << bad.message();
}

TEST(NetSetupTest, HttpProxyTunnelsWithConnect) {
  ServiceStub stub({.names = {"service.invalid"}});
  ConnectProxyStub proxy;
  std::string target = "service.invalid:" + std::to_string(stub.port());
  proxy.Map(target, "127.0.0.1:" + std::to_string(stub.port()));
  // The scheme is read case-insensitively.
  ASSERT_FALSE(NetSetup("HTTP://127.0.0.1:" + std::to_string(proxy.port()), true, false, Carrying(stub.ca_pem())));
  auto r = Fetch(stub.BaseURL("service.invalid") + "/tunnelled");
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(stub.Requests().at(0).path, "/tunnelled");
}

TEST(NetSetupTest, AutoPrefersSocksFromTheEnvironment) {
  ServiceStub stub({.names = {"service.invalid"}});
  Socks5Stub socks;
  ConnectProxyStub http_proxy;
  socks.Map("service.invalid:" + std::to_string(stub.port()), "127.0.0.1:" + std::to_string(stub.port()));
  auto env = ProxyEnv({{"SOCKS_SERVER", socks.Address()}, {"HTTPS_PROXY", http_proxy.URL()}});
  ASSERT_FALSE(NetSetup("auto", true, false, Carrying(stub.ca_pem())));
  ASSERT_FALSE(Fetch(stub.BaseURL("service.invalid") + "/auto").error);
  EXPECT_EQ(socks.ConnectionCount(), 1u);
  EXPECT_TRUE(http_proxy.Requests().empty());
}

TEST(NetSetupTest, AutoWithoutSocksUsesHttpsProxy) {
  ServiceStub stub({.names = {"service.invalid"}});
  ConnectProxyStub http_proxy;
  std::string target = "service.invalid:" + std::to_string(stub.port());
  http_proxy.Map(target, "127.0.0.1:" + std::to_string(stub.port()));
  auto env = ProxyEnv({{"HTTPS_PROXY", http_proxy.URL()}});
  ASSERT_FALSE(NetSetup("auto", true, false, Carrying(stub.ca_pem())));
  ASSERT_FALSE(Fetch(stub.BaseURL("service.invalid") + "/auto").error);
  ASSERT_EQ(http_proxy.Requests().size(), 1u);
  EXPECT_EQ(http_proxy.Requests()[0].rfind("CONNECT " + target, 0), 0u);
}

TEST(NetSetupTest, EmptyProxyUriIgnoresProxyVariables) {
  ServiceStub stub;
  ConnectProxyStub http_proxy;
  auto env = ProxyEnv({{"HTTPS_PROXY", http_proxy.URL()}, {"SOCKS_SERVER", "127.0.0.1:1"}});
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  ASSERT_FALSE(Fetch(stub.BaseURL() + "/direct").error);
  EXPECT_TRUE(http_proxy.Requests().empty());
}

TEST(EnvProxyTest, NoProxyRules) {
  EnvProxy env{"http://hp:1", "http://sp:2", "internal.example, .sub.example, 10.0.0.0/8, 192.0.2.7, api.example:8443"};
  auto proxy_for = [&](const std::string& url) { return env.ProxyFor(*proxy::ParseURL(url)); };
  EXPECT_EQ(proxy_for("https://api.service.example/x"), "http://sp:2");
  EXPECT_EQ(proxy_for("http://api.service.example/x"), "http://hp:1");
  for (const char* direct : {"https://internal.example/", "https://a.internal.example/", "https://x.sub.example/",
                             "https://10.2.3.4/", "https://192.0.2.7/", "https://api.example:8443/",
                             "https://127.0.0.1:9/", "https://localhost/"}) {
    EXPECT_EQ(proxy_for(direct), std::nullopt) << direct;
  }
  for (const char* proxied : {"https://sub.example/", "https://api.example/", "https://192.0.2.8/"}) {
    EXPECT_TRUE(proxy_for(proxied)) << proxied;
  }
  EnvProxy bare{"", "sp:3128", ""};
  EXPECT_EQ(bare.ProxyFor(*proxy::ParseURL("https://a.example/")), "http://sp:3128");
}

TEST(TransportTest, RedirectIsRefusedAndReturned) {
  ServiceStub stub;
  stub.On("GET", "/moved", {.status = 302, .body = "{}", .headers = {{"Location", "https://elsewhere.invalid/x"}}});
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  HttpClient client = DefaultClient();
  client.redirect_refusal = "no redirects here";
  HttpRequest req;
  req.url = stub.BaseURL() + "/moved";
  auto r = client.Do(req);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 302);
  EXPECT_EQ(r.error.message(), "Get \"https://elsewhere.invalid/x\": no redirects here");
  EXPECT_EQ(stub.RequestCount(), 1u);
}

TEST(TransportTest, TimeoutCancelsTheRequestThroughTheTransport) {
  ServiceStub stub;
  stub.On("GET", "/slow", {.hold = true});
  // The wait for the reply headers outlasts the client's limit here.
  NetSettings settings = Carrying(stub.ca_pem());
  settings.response_header_timeout = 2h;
  ASSERT_FALSE(NetSetup("", true, false, settings));
  kit::FakeClock clock(kit::WallTime{} + 1000h);
  LogCapture logs;
  HttpResult r;
  std::thread t([&] { r = Fetch(stub.BaseURL() + "/slow?q=1", &clock); });
  ASSERT_TRUE(stub.WaitForRequests(1, testing::kPatience));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60s);
  t.join();
  stub.ReleaseHeld();
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error.message(), "Get \"" + stub.BaseURL() + "/slow?q=1\": net/http: request canceled");
  std::string text = logs.Text();
  EXPECT_NE(text.find("Cancelling request with uri \"/slow?q=1\""), std::string::npos) << text;
  EXPECT_NE(text.find("Request with uri \"/slow?q=1\" successfully cancelled after"), std::string::npos) << text;
}

TEST(TransportTest, ReplyHeadersMustArriveInTime) {
  ServiceStub stub;
  stub.On("GET", "/silent", {.hold = true});
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  kit::FakeClock clock(kit::WallTime{} + 1000h);
  HttpResult r;
  std::thread t([&] { r = Fetch(stub.BaseURL() + "/silent", &clock); });
  ASSERT_TRUE(stub.WaitForRequests(1, testing::kPatience));
  // The client's own time limit, then the wait for the headers, which starts
  // once the transport has seen the request sent in full.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(30s);
  t.join();
  stub.ReleaseHeld();
  EXPECT_EQ(r.error.message(), "Get \"" + stub.BaseURL() + "/silent\": net/http: timeout awaiting response headers");
}

TEST(TransportTest, BrokenGzipReplyIsAnErrorWithTheReply) {
  ServiceStub stub;
  std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!";
  stub.On("GET", "/broken", {.raw = raw});
  ASSERT_FALSE(NetSetup("", true, false, Carrying(stub.ca_pem())));
  auto r = Fetch(stub.BaseURL() + "/broken");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.message().find("not valid gzip"), std::string::npos) << r.error.message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 200);
}

TEST(DialTest, FailureIsLoggedAtDebug) {
  LogCapture logs(log::DEBUG);
  TimeoutCapableDialer dialer(30s);
  EXPECT_FALSE(dialer.Dial("tcp", "127.0.0.1:1"));
  EXPECT_NE(logs.Text().find("Dial(false, tcp, 127.0.0.1:1, 30s, 0s) failed: dial tcp 127.0.0.1:1: connect:"),
            std::string::npos)
      << logs.Text();
}

}  // namespace
}  // namespace bm::xnet
