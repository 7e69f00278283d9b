#include "xnet/lookup.h"

#include <gtest/gtest.h>

namespace bm::xnet {
namespace {


// Only names every machine's hosts file has: no test may depend on DNS.
TEST(LookupTest, ReverseLookupNeedsAnAddressAndGivesItsName) {
  auto names = LookupAddr("127.0.0.1");
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_FALSE(names->empty());
  auto not_an_address = LookupAddr("localhost");
  ASSERT_FALSE(not_an_address.ok());
  EXPECT_EQ(not_an_address.error().message(), "lookup localhost: unrecognized address");
}

TEST(LookupTest, CanonicalNameOfAHostsFileName) {
  auto canonical = LookupCNAME("localhost");
  ASSERT_TRUE(canonical.ok()) << canonical.error().message();
  EXPECT_EQ(*canonical, "localhost");
}

TEST(LookupTest, AddressesInTextForm) {
  for (const char* a : {"127.0.0.1", "::1", "fe80::1", "0.0.0.0"}) EXPECT_TRUE(IsIPAddress(a)) << a;
  for (const char* a : {"localhost", "[::1]", "127.0.0.1:27017", "", "1.2.3"}) EXPECT_FALSE(IsIPAddress(a)) << a;
}

}  // namespace
}  // namespace bm::xnet
