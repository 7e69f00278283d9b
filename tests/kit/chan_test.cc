#include "kit/chan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (ch.Blocked() < n) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "fewer than " << n << " tasks ever blocked on the channel";
      return;
    }
    std::this_thread::yield();
  }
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
  // A send case on a hand-over channel goes ahead once a receiver takes the
  // value: here a receiver that comes only once the select registered with
  // every channel (the send case is the last one). The handler that throws
  // runs after the operation.
  Chan<int> a(0), b(1);
  std::thread r([&] {
    UntilBlocked(a, 1);
    EXPECT_EQ(a.Recv(), 1);
  });
  EXPECT_THROW(
      {
        Select sel;
        sel.Recv<int>(b);
        sel.Send<int>(a, 1, [] { throw std::runtime_error("panic in a handler"); });
        sel.Wait();
      },
      std::runtime_error);
  r.join();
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

TEST(SelectTest, AHandOverIsReportedSentExactlyWhenTheReceivingSelectTookIt) {
  // Each round a receiver waits on a hand-over channel and on another channel;
  // the other channel becomes ready just before a value is offered on the
  // first, so that the receiver, woken, may perform either case. Whichever it
  // performs, the sender must agree: with a select send (that otherwise gives
  // up when told to) and with TrySend.
  const struct {
    const char* name;
    bool with_select;
  } senders[] = {{"select", true}, {"TrySend", false}};
  for (const auto& how : senders) {
    SCOPED_TRACE(how.name);
    for (int round = 0; round < 100; round++) {
      Chan<int> out(0), other(1);
      Chan<Unit> give_up(0);
      std::optional<int> received;
      std::thread receiver([&] {
        Select sel;
        sel.Recv<int>(other);
        sel.Recv<int>(out, [&](std::optional<int> v) { received = v; });
        EXPECT_GE(sel.WaitFor(testing::kPatience), 0);
      });
      UntilBlocked(out, 1);
      EXPECT_TRUE(other.TrySend(0));
      bool sent = false;
      if (how.with_select) {
        Select sel;
        sel.Send<int>(out, round, [&] { sent = true; });
        sel.Recv<Unit>(give_up);
        std::thread closer([&] {
          receiver.join();
          give_up.Close();
        });
        EXPECT_GE(sel.WaitFor(testing::kPatience), 0);
        closer.join();
      } else {
        sent = out.TrySend(round);
        receiver.join();
      }
      ASSERT_EQ(sent, received.has_value()) << "round " << round;
      if (received) {
        EXPECT_EQ(*received, round);
      }
      EXPECT_EQ(out.Blocked(), 0);
    }
  }
}

TEST(SelectTest, SelectsHandingOverBothWaysLoseAndDuplicateNothing) {
  // Senders offer values on `out` while ready to take one from `back`;
  // receivers take from `out` while offering on `back`. Two selects can pair
  // on either channel at the same moment, and each performs one case only:
  // every value reported sent is received exactly once, on both channels.
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 1500;
  Chan<int> out(0), back(0);
  Chan<Unit> quit(0);
  std::mutex mu;
  std::vector<int> sent, received, sent_back, got_back;
  std::atomic<bool> stuck{false};
  std::vector<std::thread> senders, receivers;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      for (int k = 0; k < kPerSender;) {
        const int v = s * kPerSender + k;
        Select sel;
        sel.Send<int>(out, v, [&] {
          std::lock_guard<std::mutex> g(mu);
          sent.push_back(v);
          k++;
        });
        sel.Recv<int>(back, [&](std::optional<int> b) {
          std::lock_guard<std::mutex> g(mu);
          got_back.push_back(b.value_or(-1));
        });
        if (sel.WaitFor(testing::kPatience) < 0) {
          stuck = true;
          return;
        }
      }
    });
  }
  for (int r = 0; r < kReceivers; r++) {
    receivers.emplace_back([&, r] {
      int next = (r + 1) * 1000000;
      for (bool leave = false; !leave;) {
        Select sel;
        sel.Recv<Unit>(quit, [&](std::optional<Unit>) { leave = true; });
        sel.Recv<int>(out, [&](std::optional<int> v) {
          std::lock_guard<std::mutex> g(mu);
          received.push_back(v.value_or(-1));
        });
        sel.Send<int>(back, next, [&] {
          std::lock_guard<std::mutex> g(mu);
          sent_back.push_back(next++);
        });
        if (sel.WaitFor(testing::kPatience) < 0) {
          stuck = true;
          return;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  quit.Close();
  for (auto& t : receivers) t.join();
  ASSERT_FALSE(stuck);
  for (auto* v : {&sent, &received, &sent_back, &got_back}) std::sort(v->begin(), v->end());
  EXPECT_EQ(sent.size(), static_cast<size_t>(kSenders * kPerSender));
  EXPECT_EQ(received, sent);
  EXPECT_EQ(got_back, sent_back);
  EXPECT_EQ(out.Blocked() + back.Blocked(), 0);
}

TEST(SelectTest, ASelectNeverHandsAValueToItself) {
  Chan<int> a(0);
  Select sel;
  sel.Recv<int>(a);
  const int send = sel.Send<int>(a, 1);
  EXPECT_EQ(sel.WaitFor(20ms), -1);
  // The value not sent stays with the select: the next receiver takes it.
  std::thread r([&] {
    UntilBlocked(a, 2);
    EXPECT_EQ(a.RecvFor(testing::kPatience), 1);
  });
  EXPECT_EQ(sel.WaitFor(testing::kPatience), send);
  r.join();
}

TEST(ChanTest, AHandOverSendEndedByTheCloseIsTakenByNobody) {
  Chan<int> ch(0);
  std::thread s([&] { EXPECT_FALSE(ch.Send(1)); });
  UntilBlocked(ch, 1);
  ch.Close();
  s.join();
  RecvStatus st;
  EXPECT_EQ(ch.TryRecv(&st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::kClosed);
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(ChanTest, AHandOverGoesOnlyToAReceiverThatWaits) {
  Chan<int> ch(0);
  RecvStatus st;
  EXPECT_EQ(ch.RecvFor(5ms, &st), std::nullopt);  // no sender
  EXPECT_EQ(st, RecvStatus::kTimeout);
  EXPECT_EQ(ch.Blocked(), 0);
  // A waiting receiver is given the value by TrySend.
  std::thread r([&] { EXPECT_EQ(ch.RecvFor(testing::kPatience, &st), 4); });
  UntilBlocked(ch, 1);
  EXPECT_TRUE(ch.TrySend(4));
  r.join();
  EXPECT_EQ(st, RecvStatus::kValue);
  // A waiting sender is left to a receiver that waits: TryRecv and a select's
  // Poll take nothing from it.
  std::thread s([&] { EXPECT_TRUE(ch.Send(3)); });
  UntilBlocked(ch, 1);
  EXPECT_EQ(ch.TryRecv(&st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::kEmpty);
  Select poll;
  poll.Recv<int>(ch);
  EXPECT_EQ(poll.Poll(), -1);
  EXPECT_EQ(ch.Recv(), 3);
  s.join();
}

TEST(SelectTest, ACaseReadyWhenTheSelectLooksGoesBeforeAWaitingHandOver) {
  // The value is queued before the sender waits on the hand-over channel, and
  // the hand-over case comes first: the queued value is taken first all the
  // same, and the hand-over on the next wait.
  Chan<int> handover(0), queue(1);
  ASSERT_TRUE(queue.TrySend(1));
  std::thread s([&] { EXPECT_TRUE(handover.Send(2)); });
  UntilBlocked(handover, 1);
  std::vector<int> got;
  Select sel;
  sel.Recv<int>(handover, [&](std::optional<int> v) { got.push_back(v.value_or(-1)); });
  sel.Recv<int>(queue, [&](std::optional<int> v) { got.push_back(v.value_or(-1)); });
  EXPECT_EQ(sel.WaitFor(testing::kPatience), 1);
  EXPECT_EQ(sel.WaitFor(testing::kPatience), 0);
  s.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(SelectTest, AWokenSelectTakesTheCaseThatWokeItBeforeALaterHandOver) {
  // A select waits on a queue (first case) and a hand-over channel. A value
  // queued wakes it; a hand-over offered just after must not complete it
  // between its waking and its looking again at its cases in order. The
  // offer comes after a spin of varying length, so that over the rounds it
  // meets every stage of the select's waking.
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; round++) {
    Chan<int> queue(1), handover(0);
    std::vector<int> got;
    std::thread s([&] {
      Select sel;
      sel.Recv<int>(queue, [&](std::optional<int> v) { got.push_back(v.value_or(-1)); });
      sel.Recv<int>(handover, [&](std::optional<int> v) { got.push_back(v.value_or(-1)); });
      sel.Wait();
      sel.Wait();
    });
    UntilBlocked(queue, 1);
    ASSERT_TRUE(queue.TrySend(1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
    while (std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(handover.Send(2));
    s.join();
    ASSERT_EQ(got, (std::vector<int>{1, 2})) << "round " << round;
  }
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
