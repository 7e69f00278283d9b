#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "service_stub/service_stub.h"
#include "support/env_guard.h"
#include "xnet/proxy/proxy.h"
#include "support/wait_until.h"

namespace bm::xnet::proxy {
namespace {

using testing::EnvGuard;
using testing::ServiceStub;
using testing::Socks5Stub;

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

EnvGuard ProxyEnv(std::string socks, std::string all, std::string no_proxy = "", std::string no_proxy_lower = "") {
  return EnvGuard({{"SOCKS_SERVER", socks},
                   {"ALL_PROXY", all},
                   {"all_proxy", ""},
                   {"NO_PROXY", no_proxy},
                   {"no_proxy", no_proxy_lower}});
}

// A dialer that only notes where it was asked to go.
class Recorder : public Dialer {
 public:
  kit::Result<Conn> Dial(std::string_view, std::string_view address) override {
    last = std::string(address);
    return kit::Error("recorded");
  }
  std::string last;
};

kit::Result<std::shared_ptr<Dialer>> Socks(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  return FromURL(*u, Direct());
}

// A request over a dialled connection reaches the plain HTTP stand-in.
void ExpectHttpThrough(Conn& conn) {
  ASSERT_FALSE(conn.WriteAll("GET /through HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[12];
  ASSERT_FALSE(conn.ReadFull(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "HTTP/1.1 200");
}

TEST(Socks5Test, HandshakeOffersPasswordAndSendsTheNameUnresolved) {
  ServiceStub dest({.tls = false});
  Socks5Stub socks({.user = "u", .password = "p"});
  socks.Map("service.invalid:8443", "127.0.0.1:" + std::to_string(dest.port()));
  auto dialer = Socks("socks5://u:p@" + socks.Address());
  ASSERT_TRUE(dialer) << dialer.error().message();
  auto conn = (*dialer)->Dial("tcp", "service.invalid:8443");
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectHttpThrough(*conn);
  EXPECT_EQ(Hex(socks.Handshakes().at(0)),
            "05 02 00 02 "                                            // greeting: no auth, user/password
            "01 01 75 01 70 "                                         // RFC 1929: u / p
            "05 01 00 03 0f 73 65 72 76 69 63 65 2e 69 6e 76 61 6c 69 64 20 fb");  // CONNECT name:8443
  EXPECT_TRUE(dest.WaitForRequests(1, testing::kPatience));
}

TEST(Socks5Test, AddressLiteralsUseTheirAddressTypes) {
  ServiceStub dest({.tls = false});
  Socks5Stub socks;
  auto dialer = Socks("socks5://" + socks.Address());
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->Dial("tcp", "127.0.0.1:" + std::to_string(dest.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  std::string hs = socks.Handshakes().at(0);
  EXPECT_EQ(Hex(hs.substr(0, 8)), "05 01 00 05 01 00 01 7f");
  auto v6 = (*dialer)->Dial("tcp", "[::1]:9");
  ASSERT_FALSE(v6);  // nothing listens there; the request still went out as type 4
  EXPECT_EQ(Hex(socks.Handshakes().at(1).substr(3, 5)), "05 01 00 04 00");
}

TEST(Socks5Test, LongUserNameOffersOnlyNoAuthentication) {
  Socks5Stub socks({.force_method = 0, .reply_code = 5});
  auto dialer = Socks("socks5://" + std::string(256, 'u') + ":p@" + socks.Address());
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->Dial("tcp", "a.invalid:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(Hex(socks.Handshakes().at(0).substr(0, 3)), "05 01 00");
  EXPECT_EQ(conn.error().message(), "proxy: SOCKS5 proxy at " + socks.Address() + " failed to connect: connection refused");
}

TEST(Socks5Test, DestinationNameLimitIs255Bytes) {
  Socks5Stub socks({.reply_code = 4});
  auto dialer = Socks("socks://" + socks.Address());
  ASSERT_TRUE(dialer);
  auto ok = (*dialer)->Dial("tcp", std::string(255, 'a') + ":80");
  EXPECT_EQ(ok.error().message(), "proxy: SOCKS5 proxy at " + socks.Address() + " failed to connect: host unreachable");
  EXPECT_EQ(socks.Handshakes().at(0).size(), 3u + 5 + 255 + 2);
  auto too_long = (*dialer)->Dial("tcp", std::string(256, 'a') + ":80");
  EXPECT_EQ(too_long.error().message(), "proxy: destination hostname too long: " + std::string(256, 'a'));
  EXPECT_EQ(socks.Handshakes().at(1).size(), 3u);  // greeting only
}

TEST(Socks5Test, ReplyFailuresAndBoundAddresses) {
  struct Case {
    Socks5Stub::Options options;
    std::string want;  // error suffix after the proxy address, "" for success
  };
  std::vector<Case> cases = {
      {{.reply_code = 9}, " failed to connect: unknown error"},
      {{.reply_code = 2}, " failed to connect: connection forbidden"},
      {{.force_method = 0xff}, " requires authentication"},
      {{.bound_type = 7}, ""},
      {{.bound_type = 3, .bound_domain = ""}, "ok"},
      {{.bound_type = 4}, "ok"},
  };
  for (auto& c : cases) {
    ServiceStub dest({.tls = false});
    Socks5Stub socks(c.options);
    auto dialer = Socks("socks5://" + socks.Address());
    ASSERT_TRUE(dialer);
    auto conn = (*dialer)->Dial("tcp", "127.0.0.1:" + std::to_string(dest.port()));
    if (c.want == "ok") {
      ASSERT_TRUE(conn) << conn.error().message();
      ExpectHttpThrough(*conn);
    } else if (c.want.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), "proxy: got unknown address type 7 from SOCKS5 proxy at " + socks.Address());
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), "proxy: SOCKS5 proxy at " + socks.Address() + c.want);
    }
  }
}

TEST(Socks5Test, WrongPasswordIsRejected) {
  Socks5Stub socks({.user = "u", .password = "right"});
  auto dialer = Socks("socks5://u:wrong@" + socks.Address());
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->Dial("tcp", "a.invalid:1");
  EXPECT_EQ(conn.error().message(), "proxy: SOCKS5 proxy at " + socks.Address() + " rejected username/password");
}

TEST(Socks5Test, PasswordMethodThatWasNotOfferedIsRefused) {
  Socks5Stub socks({.force_method = 2});
  auto dialer = Socks("socks5://" + socks.Address());
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->Dial("tcp", "a.invalid:1");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("not offered"), std::string::npos);
}

TEST(Socks5Test, UdpAndBadPortsFailBeforeAnyConnection) {
  Socks5Stub socks;
  auto dialer = Socks("socks5://" + socks.Address());
  ASSERT_TRUE(dialer);
  EXPECT_EQ((*dialer)->Dial("udp", "a:1").error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(socks.ConnectionCount(), 0u);
  EXPECT_EQ((*dialer)->Dial("tcp", "a:http").error().message(), "proxy: failed to parse port number: http");
  EXPECT_EQ((*dialer)->Dial("tcp", "a:70000").error().message(), "proxy: port number out of range: 70000");
}

TEST(Socks5Test, SilentProxyRunsIntoTheHandshakeDeadline) {
  // Accepts into the backlog and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Socks5 dialer(at, std::nullopt, Direct(), std::chrono::milliseconds(100));
  auto conn = dialer.Dial("tcp", "a.invalid:1");
  ::close(fd);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "proxy: failed to read greeting from SOCKS5 proxy at " + at + ": i/o timeout");
}

TEST(FromURLTest, PortsAndSchemes) {
  struct Case {
    std::string url;
    std::string error;  // "" when it must succeed
    std::string addr;
  };
  std::vector<Case> cases = {
      {"socks5://h:0", "proxy: invalid port in h:0", ""},
      {"socks5://h:65536", "proxy: invalid port in h:65536", ""},
      {"socks5://h:1x", "", ""},  // the URL reader refuses it first
      {"http://h:8080", "proxy: unknown scheme: http", ""},
      {"socks5://h", "", "h:1080"},
      {"SOCKS://h:99", "", "h:99"},
      {"socks5://[::1]", "", "[::1]:1080"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    if (!u) {
      EXPECT_TRUE(c.error.empty() && c.addr.empty()) << c.url;
      continue;
    }
    auto d = FromURL(*u, Direct());
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      ASSERT_TRUE(d) << c.url << ": " << d.error().message();
      auto* s = dynamic_cast<Socks5*>(d->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->addr(), c.addr);
    }
  }
  EXPECT_EQ(FromURL(URL{}, Direct()).error().message(), "proxy: invalid URL");
}

TEST(FromEnvironmentTest, PicksTheFirstUsableVariable) {
  {
    auto env = ProxyEnv("proxy.example:2000", "");
    auto d = FromEnvironment();
    auto* s = dynamic_cast<Socks5*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "proxy.example:2000");
  }
  {
    auto env = ProxyEnv("proxy.example", "");
    auto d = FromEnvironment();
    auto* s = dynamic_cast<Socks5*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "proxy.example:1080");
  }
  {
    auto env = ProxyEnv("socks5://bad:port:x", "socks5://second:3000");
    auto d = FromEnvironment();
    auto* s = dynamic_cast<Socks5*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "second:3000");
  }
  {
    auto env = ProxyEnv("", "http://web-proxy:3128");
    EXPECT_EQ(FromEnvironment(), Direct());
  }
}

TEST(FromEnvironmentTest, NoProxyListChoosesDirectOrProxyPerHost) {
  auto env = ProxyEnv("proxy.example:2000", "", "10.0.0.0/8, 192.168.1.5, *.corp., build-host");
  auto dialer = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(dialer, nullptr);
  ASSERT_NE(dynamic_cast<Socks5*>(dialer->def().get()), nullptr);
  for (const char* direct : {"10.1.2.3", "192.168.1.5", "corp", "a.b.corp", "build-host"}) {
    EXPECT_EQ(dialer->DialerFor(direct), Direct()) << direct;
  }
  for (const char* proxied : {"192.168.1.6", "Build-Host", "corporate.example", "acorp"}) {
    EXPECT_EQ(dialer->DialerFor(proxied), dialer->def()) << proxied;
  }
}

TEST(FromEnvironmentTest, LowerCaseNoProxyIsUsedWhenUpperIsEmpty) {
  {
    auto env = ProxyEnv("proxy.example:2000", "", "", "skip.me");
    auto dialer = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
    ASSERT_NE(dialer, nullptr);
    EXPECT_EQ(dialer->DialerFor("skip.me"), Direct());
  }
  {
    auto env = ProxyEnv("proxy.example:2000", "");
    auto d = FromEnvironment();
    EXPECT_NE(dynamic_cast<Socks5*>(d.get()), nullptr);
  }
}

TEST(PerHostTest, DialSplitsTheAddressAndPassesItOnUnchanged) {
  auto proxy = std::make_shared<Recorder>();
  auto direct = std::make_shared<Recorder>();
  PerHost ph(proxy, direct);
  ph.AddFromString("db.local");
  EXPECT_FALSE(ph.Dial("tcp", "db.local:27017"));
  EXPECT_EQ(direct->last, "db.local:27017");
  EXPECT_FALSE(ph.Dial("tcp", "api.example:443"));
  EXPECT_EQ(proxy->last, "api.example:443");
  EXPECT_EQ(ph.Dial("tcp", "no-port").error().message(), "address no-port: missing port in address");
}

TEST(URLTest, ParsesAndMasksUserInformation) {
  auto u = ParseURL("SOCKS5://us%40er:p%3Ass@proxy:1080/x?y=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user->username, "us@er");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_EQ(u->host, "proxy:1080");
  EXPECT_EQ(u->Hostname(), "proxy");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->Redacted(), "socks5://secret@proxy:1080/x?y=1");

  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"socks5://u:p@h:1", "socks5://secret@h:1"},
                                         {"http://token@h/p@q", "http://secret@h/p@q"},
                                         {"https://h:443/api", "https://h:443/api"},
                                         {"not a url", "not a url"}}) {
    EXPECT_EQ(RedactURL(c.in), c.out);
  }
  auto bad = ParseURL("socks5://u:hunter2@h:port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos);
  EXPECT_NE(bad.error().message().find("invalid port"), std::string::npos);
  EXPECT_FALSE(ParseURL(":nothing"));
}

TEST(DialTCPTest, ReportsRefusedConnectionsAndLookupFailures) {
  auto refused = DialTCP("tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("dial tcp 127.0.0.1:1: connect: ", 0), 0u) << refused.error().message();
  auto unknown = DialTCP("tcp", "name.invalid:80");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("dial tcp: lookup name.invalid: ", 0), 0u);
  EXPECT_EQ(DialTCP("udp", "a:1").error().message(), "dial udp a:1: unknown network udp");
}

}  // namespace
}  // namespace bm::xnet::proxy
