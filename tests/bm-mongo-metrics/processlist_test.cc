/*
 * Feeds currentOp replies to ProcesslistPoller and checks the samples, digests and events it
 * gives, first directly and then through the poller's loop on a thread of its own. A reply is
 * decoded to operations, which Poll counts per caller, digest, operation type and lock; digests go
 * to a sink and long runs become events. In the loop tests a tick starts a poll, which reports
 * check-in words, so a test can wait for those words or for a sample before it looks at the
 * results. Closing the tick channel ends the loop.
 */
#include "bm-mongo-metrics/processlist/processlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/ident/ident.h"
#include "kit/fmt.h"
#include "queries/queries.h"
#include "support/chan_within.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/sample_points.h"
#include "support/stub_service.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics::processlist {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kPatience;
using testing::Points;
using testing::PointsOf;

// The 250 ms do not survive the poll: the sample's timestamp is expected as whole seconds,
// 1700000000.
const kit::WallTime kTick = kit::WallTime(std::chrono::seconds(1700000000)) + 250ms;

// The path is taken from the directory above the scenarios. A reply that does not parse fails the
// test without ending it and reads as an empty document.
mongoclient::Document ReadReply(const std::string& relative) {
  std::ifstream in(ms::ScenarioDir() + "/../" + relative);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = mongoclient::Document::FromJson(text);
  EXPECT_TRUE(doc.ok()) << relative << ": " << doc.error().message();
  return doc.ok() ? *doc : mongoclient::Document();
}

mongoclient::Document Doc(const std::string& json) {
  auto d = mongoclient::Document::FromJson(json);
  EXPECT_TRUE(d.ok()) << d.error().message() << ": " << json;
  return d.ok() ? *d : mongoclient::Document();
}

// The five gauges of a "callers" key (or the family's sums under `name`).
void Callers(Points& p, const std::string& name, double count, double time_us, double blocked, double active,
             double unknown) {
  p[name + ".count"] = count;
  p[name + ".time_us"] = time_us;
  p[name + ".blocked"] = blocked;
  p[name + ".active"] = active;
  p[name + ".unknown"] = unknown;
}

// The three gauges of a key of any other family.
void Key(Points& p, const std::string& name, double count, double time_us, double blocked) {
  p[name + ".count"] = count;
  p[name + ".time_us"] = time_us;
  p[name + ".blocked"] = blocked;
}

void Totals(Points& p, double inprog, double active, double inactive, double unknown, double internal,
            double blocked) {
  p["mongo.processlist.total_inprog"] = inprog;
  p["mongo.processlist.total_active"] = active;
  p["mongo.processlist.total_inactive"] = inactive;
  p["mongo.processlist.total_unknown"] = unknown;
  p["mongo.processlist.total_internal"] = internal;
  p["mongo.processlist.total_blocked"] = blocked;
}

std::string Hex(uint64_t id) { return kit::Sprintf("%016x", id); }

// The sink keeps a pointer to this object, so a Recorded has to stay in place for as long as the
// poller may call it. digests holds the queries in the order in which they were reported.
struct Recorded {
  std::vector<api_client::Query> digests;
  DigestSink Sink() {
    return [this](const api_client::Query& q) { digests.push_back(q); };
  }
};

TEST(ProcesslistTest, ReplyOfAnOlderServerGivesEveryFamilyAndOneDigestPerDigestedOperation) {
  const mongoclient::Document reply = ReadReply("synthetic/currentOp-3.4.json");
  Recorded rec;
  ProcesslistPoller poller({.host = 42}, rec.Sink());
  auto poll = poller.Poll(DecodeProcessList(reply.view()), kTick);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->sample.Host, 42u);
  EXPECT_EQ(poll->sample.Timestamp, 1700000000u);
  EXPECT_THAT(poll->events, IsEmpty());

  // Three operations are digested: a legacy filter, a command on $cmd and a
  // getmore without a query document.
  const std::vector<std::string> texts = {"users.find(age:{$gt:?}, status:?)",
                                          "users.findandmodify(query:{_id:?}, update:?)",
                                          "orders.find()"};
  ASSERT_EQ(rec.digests.size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rec.digests[i].digest, texts[i]);
    // The id follows from the digest text alone, which lets the test work out the metric names
    // below.
    EXPECT_EQ(rec.digests[i].id, core::ident::IDFromString(texts[i]));
    EXPECT_EQ(rec.digests[i].created, 0u);
    EXPECT_EQ(rec.digests[i].type, "");
  }
  const std::string find = "mongo.processlist.query." + Hex(rec.digests[0].id);
  const std::string modify = "mongo.processlist.query." + Hex(rec.digests[1].id);
  const std::string getmore = "mongo.processlist.query." + Hex(rec.digests[2].id);

  Points want;
  // 10.0.0.5: the find (2.5 s), the findAndModify (1200 us, waiting for a
  // lock) and one on a namespace without a dot (unknown).
  Callers(want, "mongo.processlist.callers.10_0_0_5", 3, 2501200, 1, 2, 1);
  // 10.0.0.6: an idle connection and the getmore (7 s from secs_running alone, waiting).
  Callers(want, "mongo.processlist.callers.10_0_0_6", 2, 7000000, 1, 1, 0);
  // [::1]:5000 has the host "[", which scrubs to an empty component.
  Callers(want, "mongo.processlist.callers.", 1, 0, 0, 0, 1);
  // The sums of the three callers: 3 + 2 + 1 = 6 operations, 2501200 + 7000000 = 9501200 us, 1 + 1
  // blocked and 1 + 1 unknown. The query and op families below count 3 instead, because unknown
  // and idle operations are left out of them.
  Callers(want, "mongo.totals.processlist.callers", 6, 9501200, 2, 3, 2);
  Key(want, find, 1, 2500000, 0);
  Key(want, modify, 1, 1200, 1);
  Key(want, getmore, 1, 7000000, 1);
  Key(want, "mongo.totals.processlist.query", 3, 9501200, 2);
  Key(want, "mongo.processlist.op.query", 1, 2500000, 0);
  Key(want, "mongo.processlist.op.command", 1, 1200, 1);
  Key(want, "mongo.processlist.op.getmore", 1, 7000000, 1);
  Key(want, "mongo.totals.processlist.op", 3, 9501200, 2);
  Key(want, "mongo.processlist.lock.global.intent_shared", 1, 2500000, 0);
  Key(want, "mongo.processlist.lock.global.intent_exclusive", 2, 7001200, 2);
  Key(want, "mongo.totals.processlist.lock.global", 3, 9501200, 2);
  Key(want, "mongo.processlist.lock.database.intent_shared", 1, 2500000, 0);
  Key(want, "mongo.processlist.lock.database.intent_exclusive", 1, 1200, 1);
  Key(want, "mongo.processlist.lock.database.exclusive", 1, 7000000, 1);
  Key(want, "mongo.totals.processlist.lock.database", 3, 9501200, 2);
  Key(want, "mongo.processlist.lock.collection.shared", 1, 2500000, 0);
  Key(want, "mongo.processlist.lock.collection.intent_exclusive", 1, 1200, 1);
  // The getmore has no collection lock, so this family holds only the find and the findAndModify:
  // 2500000 + 1200 us.
  Key(want, "mongo.totals.processlist.lock.collection", 2, 2501200, 1);
  Key(want, "mongo.processlist.lock.mmapv1journal.intent_exclusive", 1, 7000000, 1);
  Key(want, "mongo.totals.processlist.lock.mmapv1journal", 1, 7000000, 1);
  // The internal operation counts only here, though active and waiting.
  Totals(want, 7, 3, 1, 2, 1, 2);
  // Whole maps are compared, so a metric too many fails as well as a missing or wrong one.
  EXPECT_EQ(PointsOf(poll->sample), want);
}

TEST(ProcesslistTest, RecordedReplyOfA50ServerDigestsNothing) {
  const mongoclient::Document reply = ReadReply("replies/currentOp-inprog-5.0.json");
  Recorded rec;
  ProcesslistPoller poller({}, rec.Sink());
  auto poll = poller.Poll(DecodeProcessList(reply.view()), kTick);
  ASSERT_TRUE(poll.has_value());
  // Three of the server's own tasks; a hello on admin.$cmd without a query
  // document and an aggregate on admin.$cmd.aggregate cannot be digested.
  EXPECT_THAT(rec.digests, IsEmpty());
  Points want;
  Callers(want, "mongo.processlist.callers.192_168_208_1", 1, 0, 0, 0, 1);
  Callers(want, "mongo.processlist.callers.127_0_0_1", 1, 0, 0, 0, 1);
  Callers(want, "mongo.totals.processlist.callers", 2, 0, 0, 0, 2);
  // All 5 operations are accounted for by 2 unknown and 3 internal. The unknown ones still count
  // under their callers, but no query, op or lock key is expected.
  Totals(want, 5, 0, 0, 2, 3, 0);
  EXPECT_EQ(PointsOf(poll->sample), want);
}

TEST(ProcesslistTest, OnlyANamespaceWithOneDotIsDigested) {
  struct Case {
    const char* ns;
    const char* query;  // JSON, or null for no query document
    const char* digest;  // empty: unknown
  };
  // For $cmd the collection is taken from the command's own value, so {"count": "Orders"} becomes
  // orders.count, and spaces around $cmd do not matter. Names are lowercased. A missing query
  // document is fine for a plain collection but makes a $cmd operation unknown, and an empty
  // collection name leaves no prefix, as in find(a:?).
  const Case cases[] = {
      {"db.fs.files", R"({"x": 1})", ""},
      {"db", R"({"x": 1})", ""},
      {"", R"({"x": 1})", ""},
      {"db.$cmd", nullptr, ""},
      {"db.$cmd", R"({"count": "Orders", "query": {"a": 1}})", "orders.count(query:{a:?})"},
      {"db. $cmd ", R"({"count": "c"})", "c.count()"},
      {"db.Orders", nullptr, "orders.find()"},
      {"db.Orders", R"({"a": {"$in": [1, 2]}})", "orders.find(a:{$in:?})"},
      {"db.", R"({"a": 1})", "find(a:?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    // Declared outside the if because the operation only gets a view of it, which has to stay
    // valid until Poll is done.
    std::optional<mongoclient::Document> query;
    if (c.query) query = Doc(c.query);
    InProgressData op;
    op.Active = true;
    op.Client = "10.1.1.1:1";
    op.Ns = c.ns;
    if (query) op.Query = query->view();
    Recorded rec;
    ProcesslistPoller poller({}, rec.Sink());
    auto poll = poller.Poll(std::span(&op, 1), kTick);
    ASSERT_TRUE(poll.has_value());
    const bool digested = *c.digest != '\0';
    EXPECT_EQ(poll->sample.Find("mongo.processlist.total_active").Value, digested ? 1 : 0);
    EXPECT_EQ(poll->sample.Find("mongo.processlist.total_unknown").Value, digested ? 0 : 1);
    if (digested) {
      ASSERT_EQ(rec.digests.size(), 1u);
      EXPECT_EQ(rec.digests[0].digest, c.digest);
      EXPECT_TRUE(poll->sample.Has("mongo.processlist.query." + Hex(rec.digests[0].id) + ".count"));
    } else {
      EXPECT_THAT(rec.digests, IsEmpty());
    }
  }
}

TEST(ProcesslistTest, TheRunTimeIsMicrosecondsElseSecondsAndNeverOverflows) {
  // Microseconds win whenever they are set, even when smaller than the seconds: 17 against
  // 3000000. INT64_MAX / 10 seconds times 1000000 is beyond 64 bits, so the result is held at
  // INT64_MAX.
  InProgressData op;
  op.SecsRunning = 3;
  EXPECT_EQ(op.RunTimeUs(), 3000000);
  op.MicroSecsRunning = 17;
  EXPECT_EQ(op.RunTimeUs(), 17);
  op.MicroSecsRunning.reset();
  op.SecsRunning = INT64_MAX / 10;
  EXPECT_EQ(op.RunTimeUs(), INT64_MAX);

  // Sums saturate too: two such operations under one key.
  std::vector<InProgressData> ops(2, op);
  for (auto& o : ops) {
    o.Active = true;
    o.Client = "h:1";
    o.Ns = "db.c";
  }
  // The poller is given no sink here, and the operations are counted all the same.
  ProcesslistPoller poller({}, nullptr);
  auto poll = poller.Poll(ops, kTick);
  ASSERT_TRUE(poll.has_value());
  // Adding INT64_MAX twice must also end at INT64_MAX and not wrap to a negative number. The
  // caller key is the host before the colon, h.
  EXPECT_EQ(poll->sample.Find("mongo.processlist.callers.h.time_us").Value, static_cast<double>(INT64_MAX));
}

TEST(ProcesslistTest, AReplyWithoutOperationsGivesNoSample) {
  ProcesslistPoller poller({}, nullptr);
  // An empty list, a missing one and one of the wrong type all give no sample rather than a sample
  // of zeros.
  for (const char* reply : {R"({"inprog": [], "ok": 1})", R"({"ok": 1})", R"({"inprog": "x", "ok": 1})"}) {
    const mongoclient::Document doc = Doc(reply);
    EXPECT_FALSE(poller.Poll(DecodeProcessList(doc.view()), kTick).has_value()) << reply;
  }
  // Elements of the wrong type read as absent: here an internal operation.
  const mongoclient::Document doc =
      Doc(R"({"inprog": [7, {"client": 5, "active": "yes", "ns": ["a"], "query": 1, "locks": "W"}], "ok": 1})");
  auto poll = poller.Poll(DecodeProcessList(doc.view()), kTick);
  ASSERT_TRUE(poll.has_value());
  // Both elements count: the number 7 reads as an operation with nothing in it, and the document's
  // client is not a string. Without a client an operation is internal.
  EXPECT_EQ(poll->sample.Find("mongo.processlist.total_internal").Value, 2);
}

// A find on db.c by connection `conn`, running `us` microseconds.
InProgressData Running(int64_t conn, int64_t us, std::string_view ns = "db.c") {
  InProgressData op;
  op.Active = true;
  op.Client = "10.0.0.9:1000";
  op.ConnectionID = conn;
  op.MicroSecsRunning = us;
  op.Ns = ns;
  return op;
}

TEST(ProcesslistTest, LongRunningEventsOncePerConnectionAndEpisode) {
  kit::FakeClock clock(kit::WallTime(std::chrono::seconds(1700000123)));
  // One poller runs through the whole sequence because it remembers which connections are in an
  // episode, so the order of the calls below matters.
  ProcesslistPoller poller({.host = 42, .long_running_threshold = 2s, .clock = &clock}, nullptr);
  auto events = [&](std::vector<InProgressData> ops) {
    auto poll = poller.Poll(ops, kTick);
    EXPECT_TRUE(poll.has_value());
    // The duration is a double in seconds, so it is rounded back to whole microseconds; 2.000001 s
    // may not give exactly 2000001 when multiplied.
    std::vector<int64_t> run_us;
    for (const Event& e : poll->events) run_us.push_back(std::llround(e.duration * 1e6));
    return run_us;  // the run times of the events
  };
  // Exactly at the threshold: none. Above it: one, and no more while it lasts.
  EXPECT_THAT(events({Running(7, 2000000)}), IsEmpty());
  EXPECT_THAT(events({Running(7, 2000001), Running(8, 1)}), ElementsAre(2000001));
  EXPECT_THAT(events({Running(7, 2500000)}), IsEmpty());
  // Another connection has its own episode; an operation without a
  // connection id none.
  EXPECT_THAT(events({Running(7, 3000000), Running(9, 2100000), Running(0, 9000000)}), ElementsAre(2100000));
  // 7 falls below for one poll (9 is absent): both episodes end.
  EXPECT_THAT(events({Running(7, 10)}), IsEmpty());
  EXPECT_THAT(events({Running(7, 4000000), Running(9, 4000000)}), ElementsAre(4000000, 4000000));

  // The event itself.
  ProcesslistPoller fresh({.host = 42, .long_running_threshold = 2s, .clock = &clock}, nullptr);
  auto poll = fresh.Poll(std::vector<InProgressData>{Running(7, 2500000, "shop.Orders")}, kTick);
  ASSERT_EQ(poll->events.size(), 1u);
  const Event& e = poll->events[0];
  const uint64_t id = core::ident::IDFromString("orders.find()");
  // The start comes from the poller's clock (1700000123) and not from the tick, whose second is
  // 1700000000.
  EXPECT_EQ(e.start, 1700000123u);
  EXPECT_EQ(e.uuid.size(), 32u);
  EXPECT_EQ(e.host, 42u);
  EXPECT_EQ(e.type, "Long Running Query");
  EXPECT_EQ(e.level, "info");
  EXPECT_EQ(e.metric, "host.queries.q." + Hex(id) + ".time_us");
  EXPECT_EQ(e.duration, 2.5);
  EXPECT_EQ(e.digest, id);
  // 2.5 lies halfway and goes to the even 2, as 3.5 goes to 4 further down.
  EXPECT_EQ(e.message, "Query " + Hex(id) + " on namespace 'shop.Orders' has been running for 2 seconds.");
  EXPECT_TRUE(e.category.empty() && e.group.empty() && e.meta.empty() && e.score == 0);

  // A find without a namespace never gets this far (it is unknown); the
  // message leaves the namespace out only for an empty one, so check the
  // rounding here: 3.5 s rounds to even.
  ProcesslistPoller other({.long_running_threshold = 1ns, .clock = &clock}, nullptr);
  poll = other.Poll(std::vector<InProgressData>{Running(3, 3500000)}, kTick);
  ASSERT_EQ(poll->events.size(), 1u);
  EXPECT_THAT(poll->events[0].message, ::testing::EndsWith("has been running for 4 seconds."));

  // The default threshold 0 never raises an event.
  ProcesslistPoller off({.clock = &clock}, nullptr);
  poll = off.Poll(std::vector<InProgressData>{Running(3, INT64_MAX)}, kTick);
  EXPECT_THAT(poll->events, IsEmpty());
}

// ---- The poller's loop against the MongoDB stand-in.

class ProcesslistRunTest : public ::testing::Test {
 protected:
  // The poller runs on a thread of its own and works on the fixture's members, so a test that
  // wants another channel has to replace it before Start.
  void Start(const std::string& scenario, const std::function<void(nlohmann::json&)>& edit = {}) {
    server_ = testing::StartScenario(scenario, edit);
    ASSERT_NE(server_, nullptr);
    session_ = testing::Dial(*server_);
    ASSERT_NE(session_, nullptr);
    state_ = table_.Start("getProcesslist");
    // Check-in words are passed on with TrySend, which does not wait, so the poller is not held up
    // by a test that reads no words.
    state_->Subscribe([words = words_](const std::string& w) { words->TrySend(w); });
    done_ = std::async(std::launch::async, [this] {
      RunProcesslistPoller(*out_, *ticks_, *session_, rec_.Sink(), *events_, *state_, {.host = 7});
    });
  }
  void TearDown() override {
    // Closing the ticks ends a loop that is still running. The bounded wait turns a loop that does
    // not stop into a reported failure.
    ticks_->Close();
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(kPatience), std::future_status::ready);
    }
  }
  // Delivers one tick (false when the poller has ended instead of taking it).
  bool SendTick() {
    return testing::SendUnlessEnded(*ticks_, kTick, [this] { return done_.wait_for(0s) == std::future_status::ready; });
  }
  // Delivers one tick and gives the check-in words of the poll it ran.
  std::vector<std::string> Poll(size_t words) {
    // words is the number of check-in words the poll is expected to give. If one does not come in
    // time the list stays short and the caller's matcher fails, instead of the test waiting for
    // ever.
    EXPECT_TRUE(SendTick());
    std::vector<std::string> got;
    while (got.size() < words) {
      auto w = words_->RecvFor(kPatience);
      if (!w) break;
      got.push_back(*w);
    }
    return got;
  }
  bool Ended() { return done_.wait_for(kPatience) == std::future_status::ready; }

  std::unique_ptr<ms::Server> server_;
  mongoclient::SessionPtr session_;
  checkin::Table table_;
  std::shared_ptr<checkin::State> state_;
  kit::ChanPtr<std::string> words_ = kit::MakeChan<std::string>(100);
  // Without a buffer a send is complete only when the poller takes the tick, so a second tick is
  // not taken before the poller is receiving again.
  kit::ChanPtr<Tick> ticks_ = kit::MakeChan<Tick>(0);
  kit::ChanPtr<Sample> out_ = kit::MakeChan<Sample>(400);
  kit::ChanPtr<Event> events_ = kit::MakeChan<Event>(40);
  Recorded rec_;
  // Last of the members and so destroyed first. The future comes from std::async, whose destructor
  // waits for the thread, so the channels and the session outlive the poller.
  std::future<void> done_;
};

TEST_F(ProcesslistRunTest, RetriesEveryErrorButAuthorisationAndSendsNoSampleForAnEmptyList) {
  testing::LogCapture log;
  Start("currentop.json");
  EXPECT_THAT(Poll(1), ElementsAre("OK"));
  EXPECT_THAT(Poll(1), ElementsAre("OK"));
  EXPECT_EQ(out_->Len(), 2u);
  EXPECT_THAT(Poll(1), ElementsAre("Error"));  // empty inprog
  EXPECT_THAT(Poll(1), ElementsAre("Error"));  // 13390: retried, not taken for "unknown command"
  EXPECT_THAT(Poll(1), ElementsAre("Error"));  // 11601
  EXPECT_THAT(Poll(1), ElementsAre("Error"));  // 13
  ASSERT_TRUE(Ended());
  // None of the four failed polls sent a sample. The empty list differs from the three errors in
  // that it logs no line.
  EXPECT_EQ(out_->Len(), 2u);
  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] getProcesslist(...) [13390]: unrecognized command: currentOp",
                          "[WARN] getProcesslist(...) [11601]: operation was interrupted",
                          "[WARN] getProcesslist: no privileges for currentOp; exiting"));
  // The command as sent: currentOp first, $all a boolean.
  auto sent = server_->Journal("currentOp");
  // One command for each of the six ticks: a failed poll is not repeated before the next tick.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_THAT(sent[0].body, ::testing::StartsWith(R"({ "currentOp" : { "$numberInt" : "1" }, "$all" : true, )"));
  for (int total : {7, 5}) {
    auto sample = out_->TryRecv();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->Find("mongo.processlist.total_inprog").Value, total);
  }
  EXPECT_EQ(rec_.digests.size(), 3u);
}

TEST_F(ProcesslistRunTest, AnUnknownCommandEndsThePollerWithErrorThenWarn) {
  testing::LogCapture log;
  Start("currentop.json", [](nlohmann::json& s) {
    // With this answer to the first poll, code 59 ends the loop at once, unlike the 13390 of the
    // test before, and that one poll gives both words.
    testing::AnswerFirst(s, {{"name", "currentOp"}, {"error", {{"code", 59}, {"errmsg", "no such command"}}}});
  });
  EXPECT_THAT(Poll(2), ElementsAre("Error", "Warn"));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] getProcesslist: currentOp unsupported; exiting"));
}

TEST_F(ProcesslistRunTest, OperationsOfARouterHaveNoClientAndCountAsInternal) {
  Start("mongos.json");
  EXPECT_THAT(Poll(1), ElementsAre("OK"));
  Points want;
  // The single operation counts as in progress and as internal, and no caller key is expected for
  // it.
  Totals(want, 1, 0, 0, 0, 1, 0);
  auto sample = out_->RecvFor(kPatience);
  ASSERT_TRUE(sample);
  EXPECT_EQ(PointsOf(*sample), want);
}

TEST_F(ProcesslistRunTest, AFullOutgoingQueueDoesNotHoldThePollerOnceItsTicksEnd) {
  // The queue has room for one sample and that place is already taken, so the poller has to wait
  // when it sends its first sample.
  out_ = kit::MakeChan<Sample>(1);
  ASSERT_TRUE(out_->TrySend(Sample()));
  Start("currentop.json");
  ASSERT_TRUE(SendTick());
  ASSERT_TRUE(SendTick());  // taken while the poller waits for room, and ignored
  ticks_->Close();
  ASSERT_TRUE(Ended());
  // The second tick was received but started no poll of its own, so the server saw one command.
  EXPECT_EQ(server_->Journal("currentOp").size(), 1u);
}

TEST(ProcesslistDigestQueueTest, DigestsReachTheServiceOnceThroughTheQueue) {
  auto server = testing::StartScenario("currentop.json");
  ASSERT_NE(server, nullptr);
  auto session = testing::Dial(*server);
  ASSERT_NE(session, nullptr);
  testing::StubService svc;
  svc.stub.On("PUT", "/api/v2/queries", {.status = 200, .body = "{}"});
  auto queue_ticks = kit::MakeChan<Tick>(0);
  auto queue_done = kit::MakeChan<kit::Unit>(0);
  auto queue = queries::NewDigestQueue(2000, 100, 0, std::make_shared<queries::ServiceClient>(svc.client),
                                       *queue_ticks, [queue_done] { queue_done->Close(); });
  auto ticks = kit::MakeChan<Tick>(0);
  auto out = kit::MakeChan<Sample>(400);
  auto events = kit::MakeChan<Event>(40);
  checkin::Table table;
  auto state = table.Start("getProcesslist");
  auto done = std::async(std::launch::async, [&] { getProcesslist(*out, *ticks, *session, queue, *events, *state, {}); });
  ASSERT_TRUE(testing::SendWithin(*ticks, kTick));
  // The sample is sent after the poll has handed over its digests, so once it is here the queue's
  // tick below has them to send on.
  ASSERT_TRUE(out->RecvFor(kPatience).has_value());
  ASSERT_TRUE(testing::SendWithin(*queue_ticks, kTick));
  ASSERT_TRUE(svc.stub.WaitForRequests(1, kPatience));
  // The poller is stopped before the queue it feeds, so no digest can arrive at a queue that is
  // shutting down.
  ticks->Close();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  queue_ticks->Close();
  // Starts as kEmpty, so that only the closing of queue_done, and not a time-out, makes it
  // kClosed.
  kit::RecvStatus ended = kit::RecvStatus::kEmpty;
  (void)queue_done->RecvFor(kPatience, &ended);
  ASSERT_EQ(ended, kit::RecvStatus::kClosed);

  auto sent = svc.RequestsTo("PUT", "/api/v2/queries");
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[2]["digest"], "orders.find()");
  // The id is sent as decimal text, not as a JSON number.
  EXPECT_EQ(body[2]["id"], std::to_string(core::ident::IDFromString("orders.find()")));
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::processlist
