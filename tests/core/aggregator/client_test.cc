#include "core/aggregator/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/panic.h"
#include "support/aggregator/records.h"

namespace bm::core::aggregator {
namespace {

using ::testing::HasSubstr;

TEST(ClientTest, UdpClientDeliversEachWriteAsOneDatagram) {
  testsupport::UdpListener l;
  for (const char* network : {"auto", "udp", "udp4"}) {
    SCOPED_TRACE(network);
    auto c = NewClient(network, l.Address());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_TRUE((*c)->IsPacketOriented());
    const uint8_t bytes[] = {1, 2, 3};
    WriteResult w = (*c)->Write(bytes);
    EXPECT_TRUE(w.err.ok()) << w.err.message();
    EXPECT_EQ(w.n, 3u);
    EXPECT_EQ(l.Recv(), std::vector<uint8_t>({1, 2, 3}));
    // The probe: an empty write is an empty datagram.
    w = (*c)->Write({});
    EXPECT_TRUE(w.err.ok());
    EXPECT_EQ(l.Recv(), std::vector<uint8_t>());
    EXPECT_TRUE((*c)->Close().ok());
    EXPECT_FALSE((*c)->Write(bytes).err.ok());
  }
}

TEST(ClientTest, LocalSocketAddressesAreRefusedRecognisably) {
  for (const char* network : {"auto", "unix"}) {
    auto c = NewClient(network, "/var/run/brackenmoor/bm-aggregator/aggr.sock");
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(IsSocketTypeNotSupported(c.error()));
    EXPECT_EQ(c.error().message(), "socket type not supported by OS");
  }
  EXPECT_FALSE(IsSocketTypeNotSupported(kit::Error("socket type not supported by OS")));
}

TEST(ClientTest, BadAddressesFailWithTheirCause) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"localhost", "missing port in address"},
      {"::1:8034", "too many colons in address"},
      {"[::1", "missing ']'"},
      {"127.0.0.1:", "missing port in address"},
      // An empty label makes the resolver refuse the name without asking a
      // name server, so this stays hermetic.
      {"bad..host:8034", "lookup bad..host:"},
      // No in-memory sink hides behind a magic address: it is an address
      // like any other, and a bad one.
      {"STA_test_dummy", "missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = NewClient("auto", c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.address;
    EXPECT_FALSE(IsSocketTypeNotSupported(r.error()));
  }
}

TEST(ClientTest, UnknownNetworkIsAProgrammingError) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
}

}  // namespace
}  // namespace bm::core::aggregator
