/*
 * Checks how ParseBindings reads a list of listening addresses, with or without a network
 * namespace around it, and how the result prints back. The second argument decides whether host
 * names are resolved or rejected. A last case covers switching to the default network namespace
 * and back.
 */
#include "sys/ps/ps.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bm::sys::ps {
namespace {

TEST(BindingsTest, LiteralAddressesKeepTheirOrder) {
  auto b = ParseBindings("[::1]:27017,127.0.0.1:27017", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bind, (std::vector<std::string>{"[::1]:27017", "127.0.0.1:27017"}));
  EXPECT_EQ(b->ns, "");
  EXPECT_EQ(b->GetBinds(), "[::1]:27017,127.0.0.1:27017");
  EXPECT_EQ(b->String(), b->GetBinds());
}

// "0" becomes the IPv6 wildcard "[::]", and an IPv4-mapped IPv6 address becomes plain IPv4.
TEST(BindingsTest, NamespaceFormRoundTripsWithNormalisedAddresses) {
  auto b = ParseBindings("blue@(0:27017,::ffff:10.1.2.3:27018)", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ns, "blue");
  EXPECT_EQ(b->bind, (std::vector<std::string>{"[::]:27017", "10.1.2.3:27018"}));
  EXPECT_EQ(b->String(), "blue@([::]:27017,10.1.2.3:27018)");
  // Parsing the printed form again must change nothing, so normalised text is stable.
  EXPECT_EQ(ParseBindings(b->String(), false)->String(), b->String());
}

TEST(BindingsTest, BadFormsGiveNone) {
  for (const char* bad : {
           "",                                  // no address
           "ns@127.0.0.1:1",                    // "@" without "@("
           "@(127.0.0.1:1)",                    // empty namespace
           "ns@()",                             // nothing between "@(" and ")"
           "ns@(127.0.0.1:1",                   // no closing ")"
           "a@(127.0.0.1:1)@(127.0.0.1:2)",     // two "@("
           "127.0.0.1:1,localhost:2",           // one invalid item spoils the list
           "127.0.0.1:1,",                      // an empty item
           " 127.0.0.1:1",                      // items are not trimmed
       }) {
    EXPECT_FALSE(ParseBindings(bad, false)) << bad;
  }
}

// Only membership and order are checked, since localhost may resolve to more than one address. The
// order is that of text, not of numbers.
TEST(BindingsTest, ResolvingTakesNamesAndSorts) {
  auto b = ParseBindings("localhost:27017,10.0.0.9:1", true);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end()));
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "127.0.0.1:27017"), b->bind.end());
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "10.0.0.9:1"), b->bind.end());
  EXPECT_FALSE(ParseBindings("localhost:27017", false));
  // One name that cannot be resolved fails the whole list, although localhost alone would pass.
  EXPECT_FALSE(ParseBindings("localhost:27017,bad host:1", true));
}

TEST(BindingsTest, DefaultNamespaceSwitchIsANoOp) {
  // The returned callable must be non-empty, and calling it undoes the switch.
  auto restore = SetDefaultNetNamespace();
  ASSERT_TRUE(restore);
  restore();
}

}  // namespace
}  // namespace bm::sys::ps
