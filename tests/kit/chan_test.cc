#include "kit/chan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace bm::kit {
namespace {

using namespace std::chrono_literals;

// Returns once `n` tasks are blocked on the channel: the proof that another
// thread waits, where a sleep would only hope so.
template <class T>
void UntilBlocked(Chan<T>& ch, int n) {
  while (ch.Blocked() < n) std::this_thread::yield();
}

TEST(ChanTest, BufferedSendReceiveCloseAndDrain) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.Recv(), 2);
  RecvStatus st;
  EXPECT_FALSE(ch.TryRecv(&st));
  EXPECT_EQ(st, RecvStatus::kClosed);
  EXPECT_FALSE(ch.Recv());
}

TEST(ChanTest, CloseWakesBlockedReceiverAndSender) {
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  std::thread r([&] { EXPECT_FALSE(empty.Recv()); });
  std::thread s([&] { EXPECT_FALSE(full.Send(1)); });
  UntilBlocked(empty, 1);
  UntilBlocked(full, 1);
  empty.Close();
  full.Close();
  r.join();
  s.join();
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> ch(1);
  RecvStatus st;
  EXPECT_FALSE(ch.RecvFor(5ms, &st));
  EXPECT_EQ(st, RecvStatus::kTimeout);
}

TEST(ChanTest, HandOverWaitsForTheReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::atomic<bool> sent{false};
  std::thread s([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  UntilBlocked(ch, 1);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Recv(), 7);
  s.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; c++) {
    threads.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        count++;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; i++) ch.Send(i);
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kProducers * kPerProducer);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(SelectTest, PicksTheReadyCaseAndReportsClosed) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(b.TrySend(5));
  int got = 0;
  Select sel;
  sel.Recv<int>(a, [&](std::optional<int> v) { got = v ? *v : -1; });
  sel.Recv<int>(b, [&](std::optional<int> v) { got = v ? *v : -1; });
  EXPECT_EQ(sel.Wait(), 1);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(sel.Poll(), -1);
  a.Close();
  EXPECT_EQ(sel.Wait(), 0);
  EXPECT_EQ(got, -1);
}

TEST(SelectTest, WakesOnLaterSendAndTimesOut) {
  Chan<int> a(1);
  Chan<Unit> stop(0);
  {
    Select sel;
    sel.Recv<int>(a);
    EXPECT_EQ(sel.WaitFor(5ms), -1);
  }
  std::thread t([&] {
    UntilBlocked(stop, 1);
    stop.Close();
  });
  Select sel;
  sel.Recv<int>(a);
  sel.Recv<Unit>(stop);
  EXPECT_EQ(sel.Wait(), 1);
  t.join();
}

TEST(SelectTest, SendCaseDeliversToABlockedReceiver) {
  Chan<int> out(0);
  std::thread r([&] { EXPECT_EQ(out.RecvFor(testing::kPatience), 9); });
  Select sel;
  bool sent = false;
  sel.Send<int>(out, 9, [&] { sent = true; });
  EXPECT_EQ(sel.WaitFor(testing::kPatience), 0);
  EXPECT_TRUE(sent);
  r.join();
}

TEST(SelectTest, AHandlerThatThrowsLeavesNoWaiterOnTheChannels) {
  // A send case on a hand-over channel goes ahead once a receiver waits: here
  // the select's own receive case, counted when the select registers. So the
  // operation is done only after the select registered with every channel,
  // and the handler that throws runs after it.
  Chan<int> a(0), b(1);
  EXPECT_THROW(
      {
        Select sel;
        sel.Recv<int>(a);
        sel.Recv<int>(b);
        sel.Send<int>(a, 1, [] { throw std::runtime_error("panic in a handler"); });
        sel.Wait();
      },
      std::runtime_error);
  EXPECT_EQ(a.Blocked(), 0);
  EXPECT_EQ(b.Blocked(), 0);
  // Closing notifies every registered waiter; none may be left of the select.
  a.Close();
  b.Close();
}

TEST(SelectTest, ConcurrentSelectorsShareTwoChannels) {
  Chan<int> a(4), b(4);
  std::atomic<int> received{0};
  std::vector<std::thread> rs;
  for (int i = 0; i < 4; i++) {
    rs.emplace_back([&] {
      for (;;) {
        bool closed = false;
        Select sel;
        sel.Recv<int>(a, [&](std::optional<int> v) { v ? void(received++) : void(closed = true); });
        sel.Recv<int>(b, [&](std::optional<int> v) { v ? void(received++) : void(closed = true); });
        sel.Wait();
        if (closed) return;
      }
    });
  }
  for (int i = 0; i < 5000; i++) (i % 2 ? a : b).Send(i);
  EXPECT_TRUE(testing::WaitUntil([&] { return received >= 5000; })) << received;
  a.Close();
  b.Close();
  for (auto& t : rs) t.join();
  EXPECT_EQ(received, 5000);
}

TEST(SelectTest, SelectorsWaitingOnOneHandOverChannelSleep) {
  // Three selectors receive on one hand-over channel: each one's
  // registration must not wake the others, or they wake each other for ever.
  Chan<Unit> stop(0);
  std::vector<long> switches(3);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < switches.size(); i++) {
    ts.emplace_back([&, i] {
      rusage before{};
      getrusage(RUSAGE_THREAD, &before);
      Chan<int> own(1);
      Select sel;
      sel.Recv<Unit>(stop);
      sel.Recv<int>(own);
      sel.Wait();
      rusage after{};
      getrusage(RUSAGE_THREAD, &after);
      switches[i] = after.ru_nvcsw - before.ru_nvcsw;
    });
  }
  // All three wait; then they are given a while in which selectors that wake
  // each other would show it. Asleep, they stay as they are however long
  // that while lasts: how busy the machine is decides only how many wake-ups
  // a fault would show, never whether a sound build passes.
  UntilBlocked(stop, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.Close();
  for (auto& t : ts) t.join();
  // Asleep, a selector is woken a handful of times at most; awake it would
  // have been woken thousands of times by now.
  for (long n : switches) EXPECT_LT(n, 50);
}

}  // namespace
}  // namespace bm::kit
