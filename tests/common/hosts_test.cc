/*
 * Checks which host texts count as wildcard or loopback, how an address is split into host and
 * port, and the fixed id of the empty query.
 */
#include "common/hosts.h"

#include <gtest/gtest.h>

#include "common/queryid.h"
#include "core/ident/ident.h"

namespace bm::common {
namespace {

TEST(HostsTest, WildcardAndLoopbackSets) {
  for (const char* h : {"localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"}) {
    EXPECT_TRUE(IsWildcardHost(h)) << h;
  }
  // The match is exact, including case: "LOCALHOST" and "00" are not in the set.
  for (const char* h : {"", "127.0.0.2", "LOCALHOST", "db1", "00"}) EXPECT_FALSE(IsWildcardHost(h)) << h;
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "[::1]", "%"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
  EXPECT_EQ(LoopbackList(), (std::vector<std::string>{"127.0.0.1", "::1", "localhost"}));
}

TEST(HostsTest, HostPortMatchTakesTheLongestHostBeforeDigits) {
  struct Case {
    std::string in, host, port;
  };
  // The split is at the last colon that a digit follows, so "::1:27017" gives "::1", while "a:1:b"
  // falls back to the first colon. The port's range is not checked, the host may be empty, and a
  // leading space stays in the host.
  const Case cases[] = {
      {"127.0.0.1:27017", "127.0.0.1", "27017"},
      {"::1:27017", "::1", "27017"},
      {"[::1]:27017", "[::1]", "27017"},
      {" db:1 ", " db", "1"},
      {"a:1:b", "a", "1"},
      {"h:99999", "h", "99999"},
      {":5", "", "5"},
  };
  for (const auto& c : cases) {
    auto m = MatchHostPort(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(m->host, c.host) << c.in;
    EXPECT_EQ(m->port, c.port) << c.in;
  }
  EXPECT_FALSE(MatchHostPort("db"));
  EXPECT_FALSE(MatchHostPort("db:"));
  EXPECT_FALSE(MatchHostPort("db:x"));
}

TEST(HostsTest, EmptyQueryIdIsTheIdOfTheEmptyText) { EXPECT_EQ(kEmptyQueryID, core::ident::IDFromString("")); }

}  // namespace
}  // namespace bm::common
