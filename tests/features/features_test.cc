/*
 * Checks how reported feature states are stored, put into words and published. The first tests
 * call the features directly and read the result through Published, with a fake clock supplying
 * the record times. The SendLoop tests run the publisher in a second thread and feed it tick times
 * over an unbuffered channel, so a schedule of a minute takes no real waiting. Each step there
 * moves the clock, hands over the tick and waits until it is handled, which ties every call of the
 * client to one exact second.
 */
#include "features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "kit/panic.h"
#include "support/chan_within.h"
#include "support/stub_service.h"

namespace bm::features {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using S = ServiceState;
using V = ServiceStateSeverity;

constexpr core::ts::Ts kStart = 1700000000;
kit::WallTime At(core::ts::Ts t) { return kit::WallTime(seconds(t)); }

TEST(FeatureTextTest, StatesAndSeveritiesPrintTheServiceTexts) {
  struct Case {
    uint8_t v;
    std::string_view state, def_severity;
  };
  // States run from 1 to 9. The values 0 and 10 lie just outside at either end and print as "?",
  // both for the state and for its default severity, instead of failing.
  const Case cases[] = {
      {0, "?", "?"},          {1, "Uninitialized", "info"}, {2, "Unsupported", "info"},
      {3, "Disabled", "info"}, {4, "Initializing", "info"},  {5, "Cancelled", "info"},
      {6, "Ok", "info"},       {7, "SetupRequired", "warn"}, {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},  {10, "?", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<S>(c.v)), c.state);
    EXPECT_EQ(String(DefaultSeverity(static_cast<S>(c.v))), c.def_severity) << int(c.v);
  }
  EXPECT_EQ(String(V::Error), "error");
  EXPECT_EQ(String(static_cast<V>(4)), "?");
}

class FeatureTest : public ::testing::Test {
 protected:
  api_client::AgentFeature Only() {
    auto list = reg_.Published();
    EXPECT_EQ(list.size(), 1u);
    // EXPECT_EQ lets the test go on after a mismatch, so an empty list must not be indexed.
    return list.empty() ? api_client::AgentFeature{} : list[0];
  }

  // Declared before the registry, which is constructed from it; members are initialized in the
  // order of their declaration.
  kit::FakeClock clock_{At(kStart)};
  Registry reg_{clock_};
};

TEST_F(FeatureTest, RegisteredFeatureIsUninitializedWithoutSeverityText) {
  reg_.Register("DB Connection", "database connection");
  auto f = Only();
  EXPECT_EQ(f.name, "DB Connection");
  EXPECT_EQ(f.description, "database connection");
  EXPECT_EQ(f.state, "Uninitialized");
  // No severity has been reported yet, so this is "?" and not the "info" that DefaultSeverity
  // gives for Uninitialized.
  EXPECT_EQ(f.severity, "?");
  EXPECT_EQ(f.ts, kStart);
  EXPECT_TRUE(f.attributes.empty());
}

TEST_F(FeatureTest, NewTextAloneIsNeitherStoredNorPublished) {
  auto f = reg_.Register("Query Samples", "");
  f->SetStateExtra(S::TemporaryFailure, V::Default, "first");
  clock_.Advance(seconds(4));
  // State and severity are the same as before, so the new text is dropped and "first" stays.
  f->SetStateExtra(S::TemporaryFailure, V::Default, "second");
  auto rec = Only();
  EXPECT_EQ(rec.state_extra, "first");
  EXPECT_EQ(rec.severity, "warn");
  EXPECT_EQ(rec.ts, kStart + 4);  // the time of the last report still moves
  // The severity goes from warn to error. That counts as a change, and the text is stored along
  // with it.
  f->SetStateExtra(S::TemporaryFailure, V::Error, "second");
  rec = Only();
  EXPECT_EQ(rec.state_extra, "second");
  EXPECT_EQ(rec.severity, "error");
  f->SetStateExtra(S::Ok, V::Default, "ignored for Ok");
  EXPECT_EQ(Only().state_extra, "");
}

TEST_F(FeatureTest, OkOverrideReplacesOkAndCanBeRemoved) {
  auto f = reg_.Register("Query Samples", "");
  f->OverrideOkState(S::Initializing, V::Default, "");
  f->SetState(S::Ok);
  EXPECT_EQ(Only().state, "Initializing");
  EXPECT_EQ(Only().severity, "info");
  // Uninitialized as the override means none: Ok is then stored as Ok again. SetState itself
  // refuses this value.
  f->OverrideOkState(S::Uninitialized, V::Default, "");
  f->SetState(S::Ok);
  EXPECT_EQ(Only().state, "Ok");
}

TEST_F(FeatureTest, ConditionalSettersLookAtTheCurrentState) {
  auto f = reg_.Register("Explain Query Samples", "");
  // The first argument is the condition, the second the new state. The feature is still
  // Uninitialized, so "if Ok" does nothing, while the "if not Ok" below applies.
  f->SetStateIf(S::Ok, S::Failed, V::Default, "x");
  EXPECT_EQ(Only().state, "Uninitialized");
  f->SetStateIfNot(S::Ok, S::Disabled, V::Default, "off");
  EXPECT_EQ(Only().state, "Disabled");
  f->SetStateIf(S::Disabled, S::SetupRequired, V::Default, "grant");
  EXPECT_EQ(Only().state, "SetupRequired");
  EXPECT_EQ(Only().state_extra, "grant");
}

TEST_F(FeatureTest, InvalidArgumentsPanicAndChangeNothing) {
  auto f = reg_.Register("DB Processlist", "");
  // True only for a kit::Panic with exactly this text. Without a throw the result is false, and an
  // exception of another type leaves the lambda and fails the test.
  auto panics_with = [](auto fn, std::string_view msg) {
    try {
      fn();
    } catch (const kit::Panic& p) {
      return std::string_view(p.what()) == msg;
    }
    return false;
  };
  // Uninitialized is a real state, but only registration gives it; reporting it is refused like a
  // value out of range.
  EXPECT_TRUE(panics_with([&] { f->SetState(S::Uninitialized); }, "invalid state"));
  EXPECT_TRUE(panics_with([&] { f->SetStateExtra(S::Ok, static_cast<V>(4), ""); }, "invalid state"));
  EXPECT_TRUE(panics_with([&] { f->SetState(static_cast<S>(10)); }, "invalid state"));
  EXPECT_TRUE(panics_with([&] { f->OverrideOkState(static_cast<S>(0), V::Default, ""); }, "invalid state"));
  EXPECT_TRUE(panics_with([&] { f->SetAttribute("", "v"); }, "blank attributes not allowed"));
  EXPECT_EQ(Only().state, "Uninitialized");
  EXPECT_TRUE(Only().attributes.empty());
}

TEST_F(FeatureTest, AttributesChangeOnlyOnNewValues) {
  auto f = reg_.Register("DB Connection", "");
  clock_.Advance(seconds(1));
  f->SetAttribute("empty", "");  // first attribute: creates the map even for ""
  EXPECT_EQ(Only().attributes, (std::map<std::string, std::string>{{"empty", ""}}));
  EXPECT_EQ(Only().ts, kStart + 1);
  clock_.Advance(seconds(1));
  f->SetAttribute("other", "");  // absent counts as "": nothing changes
  f->SetAttribute("empty", "");
  EXPECT_EQ(Only().attributes.size(), 1u);
  // The clock stands at 2 s but ts stays at 1 s: unlike a repeated state report, an attribute that
  // changes nothing leaves the time alone.
  EXPECT_EQ(Only().ts, kStart + 1);
  f->SetAttribute("version", "7.0");
  EXPECT_EQ(Only().attributes.at("version"), "7.0");
  EXPECT_EQ(Only().ts, kStart + 2);
}

TEST_F(FeatureTest, MirrorCheckinFollowsTheWorkersWords) {
  checkin::Table table(clock_);
  auto f = reg_.Register("Query Samples", "");
  struct Step {
    std::function<void(checkin::State&)> report;
    std::string_view state, extra;
  };
  auto st = table.Start("link");
  f->MirrorCheckin(*st);
  // The steps build on each other. An Ok stands between the failing ones because a second
  // TemporaryFailure that differs only in its text would not be stored, and the text of the
  // Unfinished step could not be seen.
  const Step steps[] = {
      {[](checkin::State& s) { (void)s.Ok(); }, "Ok", ""},
      {[](checkin::State& s) { (void)s.Warn("w"); }, "TemporaryFailure", ""},
      {[](checkin::State& s) { (void)s.Ok(); }, "Ok", ""},
      {[](checkin::State& s) { (void)s.Error("e"); }, "TemporaryFailure", ""},
      {[](checkin::State& s) { (void)s.Ok(); }, "Ok", ""},
      {[](checkin::State& s) { (void)s.Unfinished("u"); }, "TemporaryFailure", "incorrect or missing db credentials"},
      {[](checkin::State& s) { (void)s.Exit(); }, "Failed", ""},
  };
  for (const Step& s : steps) {
    s.report(*st);
    EXPECT_EQ(Only().state, s.state);
    EXPECT_EQ(Only().state_extra, s.extra);
  }
  // What Exit means depends on the last word before it: Cancelled after Ok, Failed after Warn or,
  // as in the steps above, after Unfinished.
  auto again = table.Start("link");
  f->MirrorCheckin(*again);
  (void)again->Ok();
  (void)again->Exit();
  EXPECT_EQ(Only().state, "Cancelled");
  auto warned = table.Start("link");
  f->MirrorCheckin(*warned);
  (void)warned->Warn("w");
  (void)warned->Exit();
  EXPECT_EQ(Only().state, "Failed");
}

// Records each publication, failing the ones the test asks for.
class RecordingClient final : public ApiClient {
 public:
  api_client::ApiResult PublishFeatures(uint64_t, std::string_view,
                                        const std::vector<api_client::AgentFeature>& list) override {
    std::lock_guard<std::mutex> g(mu);
    // Stored before the failure check, so Count includes publications that failed. A failure is
    // used up by one call.
    published.push_back(list);
    if (fail_next) {
      fail_next = false;
      return {std::nullopt, kit::Error("service unavailable")};
    }
    return {};
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return published.size();
  }
  std::mutex mu;
  // Tests read this without the lock only after a tick has been handled, when the loop is waiting
  // for the next one.
  std::vector<std::vector<api_client::AgentFeature>> published;
  bool fail_next = false;
};

// Drives the publisher tick by tick over a hand-over channel.
class SendLoopTest : public FeatureTest {
 protected:
  void Run(ApiClient* client) {
    loop_ = std::thread([this, client] { reg_.SendLoop("bm-mongo-metrics", 42, client, ticks_); });
    // Without this tick the test could advance the clock before the new thread had read it, and
    // the first 15 s would count from a later start.
    ASSERT_TRUE(testing::SendWithin(ticks_, At(0)));  // the loop has read its start time
  }
  // A tick at kStart + `s`; returns once it has been handled (a tick at
  // second 0 is never due).
  void TickAt(core::ts::Ts s) {
    // The clock moves first, so whatever reads it while the tick is handled sees the same second
    // as the tick.
    clock_.AdvanceTo(At(kStart + s));
    ASSERT_TRUE(testing::SendWithin(ticks_, At(kStart + s)));
    ASSERT_TRUE(testing::SendWithin(ticks_, At(0)));
  }
  // Ticks every second from `from` to `to` and returns the seconds at which
  // the client was called.
  std::vector<core::ts::Ts> TickRange(RecordingClient& c, core::ts::Ts from, core::ts::Ts to) {
    std::vector<core::ts::Ts> at;
    for (core::ts::Ts s = from; s <= to; s++) {
      // TickAt returns only when the tick has been handled, so a higher count afterwards belongs
      // to second s.
      size_t before = c.Count();
      TickAt(s);
      if (c.Count() != before) at.push_back(s);
    }
    return at;
  }
  void TearDown() override {
    ticks_.Close();
    if (loop_.joinable()) loop_.join();
  }
  kit::Chan<kit::WallTime> ticks_{0};
  std::thread loop_;
};

TEST_F(SendLoopTest, PublishesFirstAfter15sThenChangesWithSpacingAndSettling) {
  RecordingClient c;
  auto f = reg_.Register("DB Connection", "");
  Run(&c);
  EXPECT_THAT(TickRange(c, 1, 15), ::testing::ElementsAre(15));
  f->SetState(S::Ok);  // found at the next check, 15 s later
  EXPECT_THAT(TickRange(c, 16, 30), ::testing::ElementsAre(30));
  EXPECT_THAT(TickRange(c, 31, 50), ::testing::ElementsAre());  // nothing changed: looks every tick
  f->SetState(S::Failed);  // seen at 51, settles 3 s
  // The check at 45 finds nothing, and from then on each tick checks. Failed is set after the tick
  // at 50, noticed at 51 and sent at 51 + 3 = 54.
  EXPECT_THAT(TickRange(c, 51, 70), ::testing::ElementsAre(54));
  ASSERT_EQ(c.published.size(), 3u);
  EXPECT_EQ(c.published[1][0].state, "Ok");
  EXPECT_EQ(c.published[2][0].state, "Failed");
}

TEST_F(SendLoopTest, FailedPublicationIsRetried37sLater) {
  RecordingClient c;
  c.fail_next = true;
  reg_.Register("DB Connection", "");
  Run(&c);
  // The call at 15 fails and the next comes at 15 + 37 = 52. That one succeeds and nothing changes
  // afterwards, so there is no third call up to 60.
  EXPECT_THAT(TickRange(c, 1, 60), ::testing::ElementsAre(15, 52));
}

TEST_F(SendLoopTest, SameStatesAreNotPublishedAgainButFullListIs) {
  RecordingClient c;
  auto a = reg_.Register("A", "");
  auto b = reg_.Register("B", "");
  Run(&c);
  EXPECT_THAT(TickRange(c, 1, 15), ::testing::ElementsAre(15));
  a->SetState(S::Initializing);
  b->SetAttribute("k", "v");
  EXPECT_THAT(TickRange(c, 16, 30), ::testing::ElementsAre(30));
  EXPECT_EQ(c.published[1].size(), 2u);  // the full list, not only the changed record
  // A change that returns to the published values is not published.
  a->SetState(S::Failed);
  // The record now has the state, severity and text published at 30, but a later ts, since the
  // clock has moved from 15 to 30. The time alone does not lead to a publication.
  a->SetStateExtra(S::Initializing, V::Default, "");
  EXPECT_THAT(TickRange(c, 31, 60), ::testing::ElementsAre());
}

TEST_F(SendLoopTest, WithoutClientScheduleRunsAndNothingIsSent) {
  reg_.Register("A", "");
  Run(nullptr);
  // Runs past second 15, when the first publication would be due. Each TickAt also shows that the
  // loop is still taking ticks.
  for (core::ts::Ts s = 1; s <= 20; s++) TickAt(s);
  ticks_.Close();
  // Joining here checks that closing the ticks ends the loop without a client too.
  loop_.join();
}

// End to end: the first publication reaches the service stand-in 15 s after start.
TEST_F(SendLoopTest, FirstPublicationReachesTheService) {
  testing::StubService svc;
  ServiceClient client(svc.client);
  reg_.Register("DB Connection", "database connection");
  reg_.Register("DB Connection", "replaced");  // only the second registration is published
  Run(&client);
  // The host number and agent name in the path are the ones Run passes to SendLoop.
  const std::string path = "/api/v2/hosts/42/agents/bm-mongo-metrics/features";
  for (core::ts::Ts s = 1; s <= 14; s++) TickAt(s);
  EXPECT_EQ(svc.RequestsTo("POST", path).size(), 0u);
  TickAt(15);
  auto reqs = svc.RequestsTo("POST", path);
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0].body);
  // Registering a name again replaces the earlier record, so the body has one entry and not two.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["name"], "DB Connection");
  EXPECT_EQ(body[0]["description"], "replaced");
  EXPECT_EQ(body[0]["state"], "Uninitialized");
  EXPECT_EQ(body[0]["severity"], "?");
  // The time of the registration, not that of the publication 15 s later.
  EXPECT_EQ(body[0]["ts"], kStart);
  // An empty attribute map is left out of the body, not written as an empty object.
  EXPECT_FALSE(body[0].contains("attributes"));
}

}  // namespace
}  // namespace bm::features
