#include "npipe/npipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "npipe/peer_process.h"
#include "support/wait_until.h"

namespace bm::npipe {
namespace {

using namespace std::chrono_literals;

// A pipe name no other test (or test process) uses.
std::string UniqueName() {
  static std::atomic<int> n{0};
  return std::string(kPipePrefix) + "bm_npipe_test_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A clock whose monotonic reading moves on by `step` each time it is read.
// An operation with a deadline reads it once as it starts and once before
// each wait, so it meets a deadline `n` steps ahead after a fixed number of
// waits however long each of them takes: no real time decides the outcome.
class SteppingClock : public kit::Clock {
 public:
  explicit SteppingClock(kit::Duration step) : step_(step) {}
  kit::WallTime Now() override { return kit::SystemClock().Now(); }
  kit::MonoTime Mono() override {
    std::lock_guard<std::mutex> g(mu_);
    mono_ += step_;
    return mono_;
  }
  std::shared_ptr<kit::Timer> NewTimer(kit::Duration d) override { return kit::SystemClock().NewTimer(d); }

 private:
  const kit::Duration step_;
  std::mutex mu_;
  kit::MonoTime mono_ = kit::MonoTime() + std::chrono::hours(1);
};

// A listener and one connection in each direction of it.
struct Pair {
  std::unique_ptr<PipeListener> listener;
  std::shared_ptr<PipeConn> server;
  std::shared_ptr<PipeConn> client;
};

// The client end is dialled with `clock`, which then reads its deadlines.
Pair Connect(kit::Clock& clock = kit::SystemClock()) {
  Pair p;
  std::string name = UniqueName();
  auto l = Listen(name);
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(*l);
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  auto c = DialTimeout(name, testing::kPatience, clock);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = *c;
  auto s = accepted.get();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = *s;
  return p;
}

std::string ReadString(PipeConn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read({reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got});
    if (r.err) break;
    got += r.n;
  }
  out.resize(got);
  return out;
}

TEST(NpipeTest, ASecondListenerOnANameInUseFailsUntilItIsFreed) {
  std::string name = UniqueName();
  auto first = Listen(name);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Addr().String(), name);
  EXPECT_EQ((*first)->Addr().Network(), "pipe");
  auto second = Listen(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), EADDRINUSE) << second.error().message();
  (void)(*first)->Close();
  EXPECT_TRUE(Listen(name).ok());
}

TEST(NpipeTest, NamesThatCannotBePipesAreRefused) {
  const std::string names[] = {"", "plain", std::string(kPipePrefix), "/tmp/sock",
                               std::string(kPipePrefix) + std::string("a\0b", 3)};
  for (const std::string& name : names) {
    auto l = Listen(name);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), "Invalid pipe address '" + name + "'.");
    auto d = DialTimeout(name, 10ms);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code(), kCodeBadAddress);
  }
}

TEST(NpipeTest, LongNamesAreServedAndTellApartEvenWhenTheyShareTheirStart) {
  // Longer than a socket address, and alike up to their last byte.
  const std::string base = UniqueName() + "_" + std::string(300, 'a');
  for (const std::string& name : {base + "1", base + "2", UniqueName() + std::string(98 - 20, 'b')}) {
    SCOPED_TRACE(name.size());
    auto l = Listen(name);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ((*l)->Addr().String(), name);
    EXPECT_EQ(Listen(name).error().code(), EADDRINUSE);
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = DialTimeout(name, testing::kPatience);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->RemoteAddr().String(), name);
    ASSERT_TRUE(accepted.get().ok());
  }
  // Both long names are still served side by side: dialling one reaches its
  // own listener, never the other's.
  auto one = Listen(base + "1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(DialTimeout(base + "2", 50ms).error().code(), kCodeTimeout);
}

TEST(NpipeTest, BytesFlowBothWaysAndLargeWritesArriveWhole) {
  Pair p = Connect();
  EXPECT_EQ(p.server->PeerUid(), geteuid());
  EXPECT_EQ(p.server->PeerPid(), getpid());
  ASSERT_FALSE(p.client->Write(AsBytes("ping")).err);
  EXPECT_EQ(ReadString(*p.server, 4), "ping");

  // Far more than the socket buffers hold: the write completes as the
  // reader drains.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  auto reader = std::async(std::launch::async, [&] { return ReadString(*p.client, big.size()); });
  IoResult w = p.server->Write(AsBytes(big));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, big.size());
  EXPECT_TRUE(reader.get() == big);
}

TEST(NpipeTest, ThePeerClosingReadsAsEndOfStream) {
  Pair p = Connect();
  ASSERT_FALSE(p.client->Write(AsBytes("last")).err);
  (void)p.client->Close();
  EXPECT_EQ(ReadString(*p.server, 4), "last");
  std::uint8_t b[8];
  IoResult r = p.server->Read(b);
  EXPECT_TRUE(IsEof(r.err)) << r.err.message();
  EXPECT_EQ(r.err.message(), "EOF");
}

TEST(NpipeTest, ClosingTheListenerWakesAWaitingAccept) {
  auto l = Listen(UniqueName());
  ASSERT_TRUE(l.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE((*l)->Close());
  auto r = accepted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Pipe has been closed.");
  EXPECT_FALSE(IsTimeout(r.error()));
  EXPECT_FALSE((*l)->Close());
  auto later = (*l)->Accept();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code(), EINVAL);
}

TEST(NpipeTest, ClosingAConnectionWakesAReadInAnotherTask) {
  Pair p = Connect();
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t b[8];
    return p.server->Read(b);
  });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  (void)p.server->Close();
  IoResult r = reading.get();
  EXPECT_TRUE(IsClosed(r.err)) << r.err.message();
  // The other end sees the connection end.
  std::uint8_t b[8];
  EXPECT_TRUE(IsEof(p.client->Read(b).err));
  EXPECT_TRUE(IsClosed(p.server->Write(AsBytes("x")).err));
}

TEST(NpipeTest, AReadDeadlineTimesOutWithoutLosingBytes) {
  // Three steps ahead: the read starts before it and waits twice.
  SteppingClock clock(10ms);
  Pair p = Connect(clock);
  EXPECT_FALSE(p.client->SetReadDeadline(clock.Mono() + 30ms));
  std::uint8_t b[8];
  IoResult r = p.client->Read(b);
  ASSERT_TRUE(IsTimeout(r.err)) << r.err.message();
  EXPECT_EQ(r.err.message(), "Pipe IO timed out waiting for '" + p.client->LocalAddr().String() + "'");
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(p.server->Write(AsBytes("kept")).err);
  EXPECT_EQ(ReadString(*p.client, 4), "kept");

  // A deadline in the past, or the zero time, sets no limit. The write comes
  // a while later, giving a read that wrongly took it as a limit time to fail.
  for (kit::MonoTime t : {kit::MonoTime{}, clock.Mono() - 1s}) {
    (void)p.client->SetDeadline(t);
    auto late = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(40ms);
      return p.server->Write(AsBytes("ok"));
    });
    EXPECT_EQ(ReadString(*p.client, 2), "ok");
    EXPECT_FALSE(late.get().err);
  }
}

TEST(NpipeTest, AWriteDeadlineTimesOutWhileThePeerDoesNotRead) {
  SteppingClock clock(10ms);
  Pair p = Connect(clock);
  std::string big(16 << 20, 'y');
  (void)p.client->SetWriteDeadline(clock.Mono() + 30ms);
  IoResult w = p.client->Write(AsBytes(big));
  EXPECT_TRUE(IsTimeout(w.err)) << w.err.message();
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
}

TEST(NpipeTest, DialRetriesUntilThePipeIsServedAndGivesUpAtItsTimeout) {
  kit::FakeClock clock(kit::WallTime(1000s));
  std::string name = UniqueName();
  const kit::MonoTime start = clock.Mono();
  auto gives_up = std::async(std::launch::async, [&] { return DialTimeout(name, 350ms, clock); });
  // Retries come at most 100 ms apart; the dial ends when its time is up.
  int waits = 0;
  while (gives_up.wait_for(0s) != std::future_status::ready) {
    if (clock.WaitForTimers(1, 20ms)) {
      clock.Advance(100ms);
      waits++;
    }
  }
  auto r = gives_up.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().message(), "Timed out waiting for pipe '" + name + "' to come available");
  EXPECT_GE(clock.Mono() - start, 350ms);
  EXPECT_GE(waits, 4);

  auto served = std::async(std::launch::async, [&] { return DialTimeout(name, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto l = Listen(name);
  ASSERT_TRUE(l.ok());
  clock.Advance(100ms);
  auto c = served.get();
  ASSERT_TRUE(c.ok()) << c.error().message();
}

TEST(NpipeTest, AClientOfAnotherUserIsDisconnectedUnserved) {
  if (std::string why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string name = UniqueName();
  auto l = Listen(name);
  ASSERT_TRUE(l.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  testing::PeerProcess nobody("dial", name);
  EXPECT_EQ(nobody.Finish(), "read 0 bytes: EOF\n");
  // The refused client never reached Accept, which still serves this user.
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout);
  auto mine = DialTimeout(name, testing::kPatience);
  ASSERT_TRUE(mine.ok());
  auto r = accepted.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->PeerUid(), geteuid());
}

TEST(NpipeTest, DialRefusesAPipeServedByAnotherUser) {
  if (std::string why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string name = UniqueName();
  testing::PeerProcess nobody("listen", name);
  auto c = DialTimeout(name, testing::kPatience);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), kCodeForeignPeer);
  EXPECT_EQ(c.error().message(), "pipe '" + name + "' is served by another user (uid 65534)");
}

}  // namespace
}  // namespace bm::npipe
