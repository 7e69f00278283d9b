/*
 * Checks mode names, offset reset, device texts and the sharing of addresses with loopbacks on
 * hand-built Netdevice values, without opening a device. AddAddressesToLoopbacks changes the
 * vector in place, so its test reads the results from the same entries.
 */
#include "proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bm::proto::tcp::sniffer {
namespace {

// Dereferenced unchecked: pass only text that parses, with IPv6 addresses in brackets.
xnet::IPPort Addr(const char* text) { return *xnet::GetIPandPort(text); }

TEST(SnifferTest, NamesOffsetsAndDeviceTexts) {
  EXPECT_EQ(CapSyncModeNames().at(kSync), "sync");
  EXPECT_EQ(CapSyncModeNames().at(kAsync), "async");
  EXPECT_EQ(CapSyncModeNames().at(kAuto), "auto");
  Offset o{3, 9};
  o.Reset();
  EXPECT_EQ(o.packetIx, 0u);
  EXPECT_EQ(o.packetOffset, 0u);

  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((Netdevice{"eth0", {}, false, {}}).String(), "eth0()");
  EXPECT_EQ((Netdevice{"lo", {}, true, kit::Error("down")}).String(), "lo(Error IsLoopback )");
  EXPECT_EQ((Netdevice{"lo", {Addr("127.0.0.1:27017"), Addr("[::1]:27017")}, true, {}}).String(),
            "lo(IsLoopback 127.0.0.1:27017 | [::1]:27017)");
}

TEST(SnifferTest, LoopbacksLearnTheOutsideAddressesTheyLack) {
  std::vector<Netdevice> devices = {
      {"eth0", {Addr("10.0.0.5:27017"), Addr("127.0.0.1:27017")}, false, {}},
      {"eth1", {Addr("10.0.0.5:27017"), Addr("10.1.0.5:27018")}, false, {}},
      {"bad0", {Addr("10.9.9.9:1")}, false, kit::Error("no permission")},
      {"lo", {Addr("127.0.0.1:27017")}, true, {}},
      {"lo-down", {}, true, kit::Error("down")},
  };
  AddAddressesToLoopbacks(devices);
  std::vector<std::string> lo;
  for (const auto& a : devices[3].Binds) lo.push_back(Netdevice{"", {a}, false, {}}.String());
  // Sorted so that the order in which addresses were added does not matter.
  std::sort(lo.begin(), lo.end());
  EXPECT_EQ(lo, (std::vector<std::string>{"(10.0.0.5:27017)", "(10.1.0.5:27018)", "(127.0.0.1:27017)"}));
  EXPECT_TRUE(devices[4].Binds.empty());  // an unusable loopback gets nothing
  EXPECT_EQ(devices[0].Binds.size(), 2u);
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer
