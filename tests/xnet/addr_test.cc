#include "xnet/xnet.h"

#include <gtest/gtest.h>

namespace bm::xnet {
namespace {

TEST(AddrTest, GetIPStrNormalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},       // IPv4-mapped gives the 4-byte form
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longest run
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // one zero group stays
      {"::", "::"},
      {"::2:3", "::2:3"},
      {"0.0.0.0", "0.0.0.0"},
      {"1", ""},
      {"", ""},
      {"[::1", ""},
      {"1.2.3", ""},
      {"1.2.3.256", ""},
      {"01.2.3.4", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
      {std::string(100, '1'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetIPStr(in), want) << in;
  EXPECT_EQ(GetIP("::ffff:10.0.0.1")->len, 4);
  EXPECT_EQ(GetIP("::1")->len, 16);
}

TEST(AddrTest, GetBindStrNormalisesListenAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:27017", "127.0.0.1:27017"},
      {"0:27017", "[::]:27017"},
      {"0:1", "[::]:1"},
      {"fe80::1:8080", "[fe80::1]:8080"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"[::1]:27017", "[::1]:27017"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.0.0.1:065535", "10.0.0.1:65535"},
      {"localhost:27017", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3:80", ""},            // first part shorter than 7
      {"[::1]27017", ""},
      {"[::1]:", ""},
      {"[x]:80", ""},               // address part shorter than 2
      {"[::1]:80]:81", ""},
      {"0:", ""},
      {"::1", ""},                  // port 1 of ":", which is no address
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetBindStr(in), want) << in;
}

TEST(AddrTest, GetIPandPortHasNoAnyAddressShortcut) {
  EXPECT_FALSE(GetIPandPort("0:1"));
  EXPECT_FALSE(GetIPandPort("0:27017"));
  auto ipp = GetIPandPortStr("[2001:DB8::1]:443");
  EXPECT_EQ(ipp.ip, "2001:db8::1");
  EXPECT_EQ(ipp.port, 443);
  ipp = GetIPandPortStr("192.168.1.10:27018");
  EXPECT_EQ(ipp.ip, "192.168.1.10");
  EXPECT_EQ(ipp.port, 27018);
  ipp = GetIPandPortStr("bad:1");
  EXPECT_EQ(ipp.ip, "");
  EXPECT_EQ(ipp.port, 0);
}

TEST(AddrTest, SplitHostAndPortTakesNames) {
  struct Case {
    std::string in, host;
    uint16_t port;
  };
  const Case cases[] = {
      {"[db1]:27017", "db1", 27017},
      {"db1.example.com:27017", "db1.example.com", 27017},
      {"[::1]:5", "::1", 5},
      {"db1:", "", 0},
      {":27017", "", 0},
      {"a,b:1", "", 0},
      {"a b:1", "", 0},
      {"user@db:1", "", 0},
      {"db!:1", "", 0},
      {"[]:1", "", 0},
      {"[a]b]:1", "", 0},
      {"db:70000", "", 0},
      {"db", "", 0},
  };
  for (const auto& c : cases) {
    HostPort hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(AddrTest, GetOrResolveBindStrResolvesNames) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:80"), std::vector<std::string>{"127.0.0.1:80"});
  auto addrs = GetOrResolveBindStr("localhost:27017");
  ASSERT_FALSE(addrs.empty());
  bool has_v4 = false;
  for (const auto& a : addrs) {
    if (a == "127.0.0.1:27017") has_v4 = true;
    if (a.find("::") != std::string::npos) {
      EXPECT_EQ(a.front(), '[') << a;
    }
    EXPECT_EQ(GetBindStr(a), a);  // each one is a normalised bind string
  }
  EXPECT_TRUE(has_v4);
  EXPECT_TRUE(GetOrResolveBindStr("bad host:1").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
}

}  // namespace
}  // namespace bm::xnet
