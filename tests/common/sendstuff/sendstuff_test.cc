#include "common/sendstuff/sendstuff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/chan_within.h"
#include "support/log_capture.h"
#include "support/stub_service.h"

namespace bm::common::sendstuff {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const kit::WallTime kBase{seconds(1700000000)};
constexpr std::string_view kVarsPath = "/api/v2/hosts/42/variables";

// Records each request; fails while told to.
class RecordingClient final : public VariablesClient {
 public:
  api_client::ApiResult ReportVariables(uint64_t host, const Vars& vars) override {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_EQ(host, 42u);
    sent_.push_back(vars);
    if (failing_) return {std::nullopt, kit::Error("service down")};
    return {};
  }
  std::vector<Vars> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  void SetFailing(bool f) {
    std::lock_guard<std::mutex> g(mu_);
    failing_ = f;
  }

 private:
  std::mutex mu_;
  std::vector<Vars> sent_;
  bool failing_ = false;
};

// Runs the sender on a one-second ticker of a fake clock; each step returns
// once the sender has handled what it brought.
class SendVarsTest : public ::testing::Test {
 protected:
  void Start(VariablesClient& client, bool only_changes = true) {
    auto t = core::polytick::Ticker::New(seconds(1), kit::Duration(-1), clock_);
    ASSERT_TRUE(t.ok());
    ticker_ = *t;
    ASSERT_TRUE(clock_.WaitForTimers(1));
    worker_ = std::thread(
        [this, &client, only_changes] { SendVarsToAPI(vars_, client, 42, *ticker_, only_changes, table_, 7); });
    Sync();
  }
  // Two empty batches: the second is taken only once the sender has handled
  // everything that came before the first.
  void Sync() {
    ASSERT_TRUE(testing::SendWithin(vars_, Vars{}));
    ASSERT_TRUE(testing::SendWithin(vars_, Vars{}));
  }
  void Batch(Vars v) {
    ASSERT_TRUE(testing::SendWithin(vars_, std::move(v)));
    Sync();
  }
  void Tick() {
    clock_.Advance(seconds(1));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    Sync();
  }
  // Ticks until `count` reports `n` requests, at most `max` ticks; the ticks taken.
  template <class F>
  int TicksUntil(F count, size_t n, int max) {
    for (int i = 1; i <= max; i++) {
      Tick();
      if (count() >= n) return i;
    }
    return -1;
  }
  void Stop() {
    if (ticker_) ticker_->Stop();
    if (worker_.joinable()) worker_.join();
  }
  void TearDown() override { Stop(); }

  kit::FakeClock clock_{kBase + milliseconds(300)};
  checkin::Table table_{clock_};
  kit::Chan<Vars> vars_{0};
  std::shared_ptr<core::polytick::Ticker> ticker_;
  std::thread worker_;
};

Vars Numbered(int n, std::string_view value) {
  Vars v;
  for (int i = 0; i < n; i++) v["var" + std::to_string(i)] = std::string(value);
  return v;
}

TEST_F(SendVarsTest, BatchArrivesAsOnePutOnTheFifthTickAndRepeatsAreNotSent) {
  testing::StubService svc;
  ServiceClient client(svc.client);
  Start(client);
  Batch(Numbered(30, "on"));
  EXPECT_EQ(TicksUntil([&] { return svc.RequestsTo("PUT", kVarsPath).size(); }, 1, 20), 5);
  auto reqs = svc.RequestsTo("PUT", kVarsPath);
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0].body);
  EXPECT_EQ(body.size(), 30u);
  EXPECT_EQ(body["var7"], "on");
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "OK");
  EXPECT_TRUE(ticker_->IsSubscribed("SendVarsToAPI"));

  Batch(Numbered(30, "on"));  // nothing new: stays paused
  for (int i = 0; i < 20; i++) Tick();
  EXPECT_EQ(svc.RequestsTo("PUT", kVarsPath).size(), 1u);
  Stop();
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "ExitedOK");
  EXPECT_FALSE(ticker_->IsSubscribed("SendVarsToAPI"));
}

TEST_F(SendVarsTest, FailedPutIsRetriedAfterTheLongPause) {
  testing::StubService svc;
  svc.stub.On("PUT", std::string(kVarsPath), {.status = 500, .body = "{}"});
  ServiceClient client(svc.client);
  Start(client);
  Batch({{"version", "7.0.1"}});
  auto count = [&] { return svc.RequestsTo("PUT", kVarsPath).size(); };
  EXPECT_EQ(TicksUntil(count, 1, 10), 5);
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "Error");
  svc.stub.On("PUT", std::string(kVarsPath), {.status = 200, .body = "{}"});
  int pause = TicksUntil(count, 2, 1000);
  EXPECT_GE(pause, 300);
  EXPECT_LE(pause, 899);
  auto reqs = svc.RequestsTo("PUT", kVarsPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1].body), json({{"version", "7.0.1"}}));
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "OK");
  Stop();  // before the stand-in goes
}

TEST_F(SendVarsTest, ChangeAfterAFailureBringsTheAttemptForward) {
  RecordingClient c;
  c.SetFailing(true);
  Start(c);
  Batch({{"a", "1"}});
  EXPECT_EQ(TicksUntil([&] { return c.Sent().size(); }, 1, 10), 5);
  c.SetFailing(false);
  for (int i = 0; i < 10; i++) Tick();
  Batch({{"b", "2"}});
  EXPECT_EQ(TicksUntil([&] { return c.Sent().size(); }, 2, 10), 5);
  EXPECT_EQ(c.Sent()[1], (Vars{{"a", "1"}, {"b", "2"}}));
}

TEST_F(SendVarsTest, OnlyChangesSkipsValuesEqualToTheLastSeen) {
  struct Case {
    bool only_changes;
    size_t requests;
  };
  for (Case tc : {Case{true, 0}, Case{false, 1}}) {
    RecordingClient c;
    Start(c, tc.only_changes);
    Batch({{"empty", ""}});  // a name never seen counts as ""
    for (int i = 0; i < 10; i++) Tick();
    EXPECT_EQ(c.Sent().size(), tc.requests) << tc.only_changes;
    Stop();
    ticker_.reset();
  }
}

TEST_F(SendVarsTest, HammeringStopsPushingTheSendOutAfterTenReschedules) {
  testing::LogCapture logs;
  RecordingClient c;
  Start(c);
  for (int i = 1; i <= 12; i++) {
    Batch({{"v" + std::to_string(i), "x"}});
    Tick();
  }
  // The tenth batch armed the fifth tick after it; three have passed since.
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_EQ(TicksUntil([&] { return c.Sent().size(); }, 1, 10), 2);
  ASSERT_EQ(c.Sent().size(), 1u);
  EXPECT_EQ(c.Sent()[0].size(), 12u);
  auto text = logs.Lines();
  EXPECT_THAT(text, ::testing::Contains(
                        ::testing::HasSubstr("[INFO] SendVarsToAPI hammered by map[v1:x v10:x v2:x v3:x v4:x v5:x v6:x "
                                             "v7:x v8:x v9:x]")));
  EXPECT_EQ(std::count_if(text.begin(), text.end(),
                          [](const std::string& l) { return l.find("hammered") != std::string::npos; }),
            1);
}

TEST_F(SendVarsTest, EndOfTicksDropsPendingWithWarning) {
  testing::LogCapture logs;
  RecordingClient c;
  Start(c);
  Batch({{"a", "1"}});
  Stop();
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(::testing::HasSubstr("[WARN] exiting SendVarsToAPI with 1 unsent variables")));
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "ExitedOK");
}

TEST_F(SendVarsTest, ClosedVariablesChannelEndsOnceNothingIsPending) {
  RecordingClient c;
  Start(c);
  Batch({{"a", "1"}});
  vars_.Close();
  for (int i = 0; i < 5; i++) {
    clock_.Advance(seconds(1));
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  worker_.join();  // returns after the send on the fifth tick
  EXPECT_EQ(c.Sent().size(), 1u);
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "ExitedOK");
}

}  // namespace
}  // namespace bm::common::sendstuff
