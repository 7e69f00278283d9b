/*
 * Writes small capture files, opens them with OpenOffline and runs Loop over them with one of two
 * handlers, checking which segments reach the callback and how the handle's counters account for
 * the rest. The loop tests share the six frames of Mixed(), so their expected counts, payloads and
 * ports must change together with it. The remaining tests cover binding the library and files that
 * cannot be opened.
 */
#include "proto/pcap/pcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "support/frames.h"

namespace bm::proto::pcap {
namespace {

namespace fr = bm::testing::frames;
using fr::Bytes;

// A capture file the test writes, removed afterwards.
class CaptureFile {
 public:
  // The process id keeps parallel test processes apart, and the counter keeps files within one
  // process apart.
  CaptureFile(uint32_t link_type, const std::vector<fr::Record>& records)
      : path_(::testing::TempDir() + "pcap_test_" + std::to_string(getpid()) + "_" + std::to_string(next_++) +
              ".pcap") {
    // EXPECT, since a fatal ASSERT cannot be used in a constructor; after a failed write the test
    // still runs on.
    EXPECT_TRUE(fr::WriteFile(path_, fr::CaptureFile(link_type, records)));
  }
  ~CaptureFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int next_ = 0;
  std::string path_;
};

// Three segments, and one frame of each of three refusals.
std::vector<fr::Record> Mixed() {
  fr::V4 udp;
  udp.protocol = 17;
  Bytes short_frame = fr::EthTcp4(Bytes{1, 2});
  // In order: decodes, kEth (ARP), decodes, kInvIP4 (UDP), kShort, decodes. The fifth record
  // claims 100 bytes more on the wire than it stores, as if cut by a snap length.
  return {
      {.frame = fr::EthTcp4(Bytes{'a'})},
      {.frame = fr::Ethernet(0x0806, Bytes(28, 0))},
      {.frame = fr::EthTcp4(Bytes{'b', 'b'})},
      {.frame = fr::Ethernet(0x0800, fr::IPv4(udp, Bytes(12, 0)))},
      {.frame = short_frame, .orig_len = int64_t(short_frame.size()) + 100},
      {.frame = fr::EthTcp4(Bytes{'c', 'c', 'c'}, 27017, 50000)},
  };
}

TEST(PcapTest, TheLibraryBinds) {
  auto lib = Bind();
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  EXPECT_NE(std::string((*lib)->lib_version()).find("libpcap"), std::string::npos);
  EXPECT_EQ(Bind().ok(), true);  // once, then the same answer
}

TEST(PcapTest, AllocationFreeHandlerCountsEachRefusalUnderItsStatus) {
  CaptureFile file(1, Mixed());
  std::vector<Bytes> payloads;
  std::vector<uint16_t> sources;
  // The callback holds references to the vectors, so they are declared before the handle and
  // outlive it. Returning false lets the loop go on.
  auto p = OpenOffline(file.path(), [&](pkt::TcpPacket& s) {
    // Copied during the call, because a Payload decoded without allocation is a view into the
    // frame.
    payloads.emplace_back(s.Payload.begin(), s.Payload.end());
    sources.push_back(s.Source);
    return false;
  });
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->datalinkType, 1);
  EXPECT_EQ((*p)->Snaplen, 262144);
  ASSERT_FALSE(Loop(**p, 0, CallbackLoopAlloclessHandler()));
  // Refused frames count too: 3 delivered + 3 refused = 6.
  EXPECT_EQ((*p)->pktCnt.load(), 6u);
  EXPECT_EQ((*p)->pktErr[pkt::kEth].load(), 1u);
  EXPECT_EQ((*p)->pktErr[pkt::kInvIP4].load(), 1u);
  EXPECT_EQ((*p)->pktErr[pkt::kShort].load(), 1u);
  EXPECT_EQ((*p)->pktErr[pkt::kUnknown].load(), 0u);
  EXPECT_EQ(payloads, (std::vector<Bytes>{{'a'}, {'b', 'b'}, {'c', 'c', 'c'}}));
  // Only the last frame sets its ports, with 27017 as the source.
  EXPECT_EQ(sources, (std::vector<uint16_t>{50000, 50000, 27017}));
}

TEST(PcapTest, AllocatingHandlerKeepsPayloadsAndCountsRefusalsAsUnknown) {
  CaptureFile file(1, Mixed());
  std::vector<pkt::TcpPacket> kept;
  auto p = OpenOffline(file.path(), [&](pkt::TcpPacket& s) {
    kept.push_back(s);
    return false;
  });
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_FALSE(Loop(**p, 0, CallbackLoopHandler()));
  EXPECT_EQ((*p)->pktCnt.load(), 6u);
  // This handler does not tell the three refusals apart, so the ARP frame leaves kEth at 0.
  EXPECT_EQ((*p)->pktErr[pkt::kUnknown].load(), 3u);
  EXPECT_EQ((*p)->pktErr[pkt::kEth].load(), 0u);
  (*p)->Close();
  (*p)->Close();  // a second close does nothing
  // The library's buffers are gone; the kept payloads are the segments' own.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(Bytes(kept[2].Payload.begin(), kept[2].Payload.end()), (Bytes{'c', 'c', 'c'}));
  EXPECT_EQ(Loop(**p, 0, CallbackLoopHandler()).message(), "capture is closed");
}

TEST(PcapTest, LoopStopsOnRequestAndOnAThrowingCallback) {
  CaptureFile file(1, Mixed());
  int calls = 0;
  auto p = OpenOffline(file.path(), [&](pkt::TcpPacket&) -> bool { throw std::runtime_error("consumer failed " + std::to_string(++calls)); });
  ASSERT_TRUE(p.ok());
  // EXPECT_THROW checks only the type, so the inner catch compares the message and rethrows. The
  // number 1 in it shows that the first exception is the one that came through Loop.
  EXPECT_THROW(
      {
        try {
          (void)Loop(**p, 0, CallbackLoopAlloclessHandler());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "consumer failed 1");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(calls, 1);

  // A stop request breaks the loop from another task; frames may still
  // come until the library sees it, but the loop ends without an error.
  int seen = 0;
  // True from the first segment on, so each further delivery repeats the request; seen may end
  // anywhere from 1 to 3.
  auto q = OpenOffline(file.path(), [&](pkt::TcpPacket&) { return ++seen >= 1; });
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(Loop(**q, 0, CallbackLoopAlloclessHandler()));
  EXPECT_GE(seen, 1);
}

TEST(PcapTest, OpeningAMissingOrDamagedFileNamesIt) {
  auto p = OpenOffline("/nonexistent/x.pcap", [](pkt::TcpPacket&) { return false; });
  ASSERT_FALSE(p.ok());
  // Only the prefix is compared; the reason after the colon is left open.
  EXPECT_NE(p.error().message().find("cannot open capture /nonexistent/x.pcap: "), std::string::npos);

  std::string path = ::testing::TempDir() + "pcap_test_garbage_" + std::to_string(getpid());
  // The file exists but starts with 5a5a5a5a, which is no capture magic number, so opening fails
  // on content.
  ASSERT_TRUE(fr::WriteFile(path, Bytes(64, 0x5a)));
  auto g = OpenOffline(path, [](pkt::TcpPacket&) { return false; });
  unlink(path.c_str());
  EXPECT_FALSE(g.ok());
}

}  // namespace
}  // namespace bm::proto::pcap
