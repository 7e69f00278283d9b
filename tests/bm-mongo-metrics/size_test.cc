#include "bm-mongo-metrics/size/size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "dbagent/dbagent.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/recording_events.h"
#include "support/sample_points.h"

namespace bm::bm_mongo_metrics::size {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Points;
using testing::PointsOf;

const kit::WallTime kTick = kit::WallTime(std::chrono::seconds(1700000000));

// The seven gauges of an entry.
void Seven(Points& p, const std::string& prefix, const TableData& d) {
  p[prefix + ".data_length"] = static_cast<double>(d.storageSize);
  p[prefix + ".index_length"] = static_cast<double>(d.totalIndexSize);
  p[prefix + ".total_length"] = static_cast<double>(d.storageSize + d.totalIndexSize);
  p[prefix + ".avg_obj_length"] = static_cast<double>(d.avgObjSize);
  p[prefix + ".mem_length"] = static_cast<double>(d.size);
  p[prefix + ".row_count"] = static_cast<double>(d.count);
  p[prefix + ".index_count"] = static_cast<double>(d.indexCount);
}

// The numbers of the sizes scenario: count, size, avgObjSize, storageSize,
// nindexes, totalIndexSize.
const TableData kOrders2019{1000, 250000, 250, 131072, 2, 65536};
const TableData kOrders2020{3000, 900000, 300, 393216, 3, 98304};
const TableData kA1{10, 1000, 100, 4096, 1, 4096};
const TableData kA2{20, 3000, 150, 8192, 1, 4096};
const TableData kContacts{500, 100000, 200, 65536, 1, 32768};

TableData Merge(std::initializer_list<TableData> all) {
  TableData m;
  m.avgObjSize = all.begin()->avgObjSize;  // the first in name order
  for (const TableData& d : all) {
    m.count += d.count;
    m.size += d.size;
    m.storageSize += d.storageSize;
    m.indexCount += d.indexCount;
    m.totalIndexSize += d.totalIndexSize;
  }
  return m;
}

TableData DbTotals(std::initializer_list<TableData> all) {
  TableData m = Merge(all);
  m.avgObjSize = 0;
  return m;
}

// The points of the whole sizes scenario, every collection fetched (the view
// with zeros: its statistics never arrive).
Points AllOfTheScenario() {
  Points want;
  Seven(want, "host.tables.shop_orders?", Merge({kOrders2019, kOrders2020}));
  Seven(want, "host.tables.shop_a_?", Merge({kA1, kA2}));
  Seven(want, "host.tables.shop_recent_orders", TableData());
  Seven(want, "host.tables.crm_contacts", kContacts);
  Seven(want, "host.dbs.shop", DbTotals({kOrders2019, kOrders2020, kA1, kA2}));
  Seven(want, "host.dbs.crm", DbTotals({kContacts}));
  return want;
}

NamespaceSet Names(std::initializer_list<std::pair<const char*, const char*>> names) {
  NamespaceSet out;
  for (auto [db, t] : names) out.insert(Namespace{db, t});
  return out;
}

void Fetched(TableSet& set, const Namespace& ns, int64_t updated, const TableData& data) {
  TableWork* w = set.Find(ns);
  ASSERT_NE(w, nullptr) << ns.String();
  w->updated = updated;
  w->data = data;
}

// ---- The picture of the collections and the samples, without a server.

TEST(TableSetTest, CollectionsAppearOnceFetchedAndDatabasesOnceAllAre) {
  TableSet set;
  set.Replace(Names({{"Shop", "orders2019"}, {"Shop", "orders2020"}, {"Shop", "a-1"}, {"Shop", "a_2"},
                     {"crm", "contacts"}}));
  EXPECT_EQ(set.size(), 5u);
  EXPECT_FALSE(set.BuildSample(1, 5, {}).has_value());
  // Never fetched first, ties by database and then collection, in byte order.
  EXPECT_THAT(set.rankLimit(2), ElementsAre(Namespace{"Shop", "a-1"}, Namespace{"Shop", "a_2"}));
  EXPECT_THAT(set.rankLimit(0), IsEmpty());
  EXPECT_THAT(set.rankLimit(-1), IsEmpty());

  Fetched(set, {"Shop", "a-1"}, 1, kA1);
  EXPECT_THAT(set.rankLimit(1), ElementsAre(Namespace{"Shop", "a_2"}));
  auto sample = set.BuildSample(42, 7, {});
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->Host, 42u);
  EXPECT_EQ(sample->Timestamp, 7u);
  Points want;
  Seven(want, "host.tables.shop_a_?", kA1);  // a_2 has no statistics yet
  EXPECT_EQ(PointsOf(*sample), want);

  Fetched(set, {"Shop", "a_2"}, 2, kA2);
  Fetched(set, {"Shop", "orders2019"}, 3, kOrders2019);
  Fetched(set, {"Shop", "orders2020"}, 4, kOrders2020);
  Fetched(set, {"crm", "contacts"}, 5, kContacts);
  EXPECT_THAT(set.rankLimit(2), ElementsAre(Namespace{"Shop", "a-1"}, Namespace{"Shop", "a_2"}));
  want = AllOfTheScenario();
  for (const char* suffix : {".data_length", ".index_length", ".total_length", ".avg_obj_length", ".mem_length",
                             ".row_count", ".index_count"}) {
    want.erase(std::string("host.tables.shop_recent_orders") + suffix);
  }
  EXPECT_EQ(PointsOf(*set.BuildSample(42, 7, {})), want);

  // A new collection holds the database points back until it is fetched.
  NamespaceSet more = Names({{"Shop", "orders2019"}, {"Shop", "orders2020"}, {"Shop", "a-1"}, {"Shop", "a_2"},
                             {"crm", "contacts"}, {"crm", "leads"}});
  EXPECT_EQ(set.CountWith(more), 6u);
  set.Replace(more);
  EXPECT_EQ(set.Find({"Shop", "orders2020"})->data, kOrders2020);  // kept
  EXPECT_FALSE(PointsOf(*set.BuildSample(42, 7, {})).contains("host.dbs.crm.row_count"));

  // A top N of 0 gives no sample at all, database points included.
  EXPECT_FALSE(set.BuildSample(42, 7, {.top_tables = 0, .top_schemas = 50}).has_value());
}

TEST(TableSetTest, TopListsKeepTheLargestAndBreakTiesByName) {
  TableSet set;
  set.Replace(Names({{"b", "x"}, {"a", "y"}, {"a", "z"}, {"c", "big"}}));
  Fetched(set, {"b", "x"}, 1, {5, 5, 5, 5, 5, 5});
  Fetched(set, {"a", "y"}, 1, {5, 5, 5, 5, 5, 5});
  Fetched(set, {"a", "z"}, 1, {1, 1, 1, 1, 1, 1});
  Fetched(set, {"c", "big"}, 1, {0, 0, 0, 0, 0, 100});  // largest only by total index size
  auto sample = set.BuildSample(1, 1, {.top_tables = 1, .top_schemas = 1});
  ASSERT_TRUE(sample.has_value());
  Points got = PointsOf(*sample);
  std::set<std::string> prefixes;
  for (const auto& [name, value] : got) prefixes.insert(name.substr(0, name.rfind('.')));
  // a.y wins every tie with b.x; c.big tops one list. Databases likewise:
  // a (6 each) against b (5), and c by its index size.
  EXPECT_THAT(prefixes, ElementsAre("host.dbs.a", "host.dbs.c", "host.tables.a_y", "host.tables.c_big"));

  // The counts are summed without overflow.
  set.Replace(Names({{"d", "p"}, {"d", "q"}}));
  Fetched(set, {"d", "p"}, 1, {INT64_MAX, 0, 0, 0, 0, 0});
  Fetched(set, {"d", "q"}, 1, {INT64_MAX, 0, 0, 0, 0, 0});
  EXPECT_EQ(set.BuildSample(1, 1, {})->Find("host.dbs.d.row_count").Value, static_cast<double>(INT64_MAX));
}

TEST(TableSetTest, DigitsInNamesAreKeptWhenDigestMetricsIsOff) {
  dbagent::DigestMetrics = false;
  TableSet set;
  set.Replace(Names({{"Shop", "orders2019"}, {"Shop", "orders2020"}}));
  dbagent::DigestMetrics = true;
  Fetched(set, {"Shop", "orders2019"}, 1, kOrders2019);
  Fetched(set, {"Shop", "orders2020"}, 1, kOrders2020);
  Points got = PointsOf(*set.BuildSample(1, 1, {}));
  EXPECT_EQ(got["host.tables.shop_orders2019.row_count"], 1000);
  EXPECT_EQ(got["host.tables.shop_orders2020.row_count"], 3000);
}

TEST(LivenessTest, AliveForLessThanFifteenSecondsAfterTheLastCheckPoint) {
  kit::FakeClock clock(kTick);
  dbstatus::Liveness live(clock);
  EXPECT_FALSE(live.IsAlive());
  live.SetCheckPoint();
  EXPECT_TRUE(live.IsAlive());
  clock.Advance(15s - 1ns);
  EXPECT_TRUE(live.IsAlive());
  clock.Advance(1ns);
  EXPECT_FALSE(live.IsAlive());
  live.SetCheckPoint();
  EXPECT_TRUE(live.IsAlive());
}

// ---- Against the MongoDB stand-in.

json Error(int code, const char* msg) { return {{"code", code}, {"errmsg", msg}}; }

class SizeServerTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(json&)>& edit = {}) {
    server_ = testing::StartScenario("sizes.json", edit);
    ASSERT_NE(server_, nullptr);
    session_ = testing::Dial(*server_);
    ASSERT_NE(session_, nullptr);
    settings_.host = 42;
    settings_.events = events_;
  }
  std::unique_ptr<ms::Server> server_;
  mongoclient::SessionPtr session_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  Settings settings_;
};

TEST_F(SizeServerTest, CommandsListWhatTheServerHoldsForUs) {
  Start();
  auto timers = action::NewDefaultEWMAContext();
  auto dbs = DatabaseNames(*session_, *timers);
  ASSERT_TRUE(dbs.ok()) << dbs.error().message();
  EXPECT_THAT(*dbs, ElementsAre("Shop", "crm"));  // not the server's own, whatever their case, nor empty ones
  auto sent = server_->Journal("listDatabases");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, ::testing::StartsWith(R"({ "listDatabases" : { "$numberInt" : "1" }, )"));

  auto names = CollectionNames(*session_, "Shop");
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_THAT(*names, ElementsAre("System.Profile", "a-1", "a_2", "orders2019", "orders2020", "recent_orders",
                                  "system.views"));

  auto stats = CollectionStats(*session_, "Shop", "orders2020");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->Count, 3000);
  EXPECT_EQ(stats->Size, 900000);
  EXPECT_EQ(stats->AvgObjSize, 300);
  EXPECT_EQ(stats->StorageSize, 393216);  // a double in the reply
  EXPECT_EQ(stats->IndexCount, 3);
  EXPECT_EQ(stats->TotalIndexSize, 98304);
  EXPECT_EQ(stats->Ok, 1);
  auto view = CollectionStats(*session_, "Shop", "recent_orders");
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(DetailedError(view.error()),
            R"(mongoclient.ServerError{Code:166, Message:"Namespace Shop.recent_orders is a view, not a collection"})");
}

TEST_F(SizeServerTest, DatabaseListRetriesOtherErrorsAndEndsOnCode13) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "listDatabases"},
                             {"sequence", {{{"error", Error(96, "operation failed")}},
                                           {{"replyFile", "../synthetic/listDatabases-sizes.json"}},
                                           {{"error", Error(13, "not authorized on admin")}}}}});
  });
  kit::Chan<DatabaseSet> dbs(1);
  kit::Chan<Tick> ticks(0);
  kit::Chan<kit::Unit> stop(0);
  auto done = std::async(std::launch::async, [&] { genDatabaseList(*session_, dbs, ticks, stop, settings_); });
  ASSERT_TRUE(ticks.Send(kTick));
  ASSERT_TRUE(ticks.Send(kTick));
  EXPECT_THAT(*dbs.RecvFor(30s), ElementsAre("Shop", "crm"));
  ASSERT_TRUE(ticks.Send(kTick));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] genDatabaseList failed: mongoclient.ServerError{Code:96, "
                                       "Message:\"operation failed\"}",
                                       "[WARN] genDatabaseList: no privileges for listDatabases; exiting"));
}

TEST_F(SizeServerTest, ASlowFirstListingEndsThePollersWithAnEvent) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "listDatabases"}, {"delayMs", 1100},
                             {"replyFile", "../synthetic/listDatabases-sizes.json"}});
  });
  kit::Chan<DatabaseSet> dbs(1);
  kit::Chan<Tick> ticks(0);
  kit::Chan<kit::Unit> stop(0);
  auto done = std::async(std::launch::async, [&] { genDatabaseList(*session_, dbs, ticks, stop, settings_); });
  ASSERT_TRUE(ticks.Send(kTick));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(dbs.Len(), 0u);
  auto events = events_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "Size Metrics Aborted");
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_THAT(events[0].message, ::testing::MatchesRegex(
                                     "DatabaseNames poll time exceeded, lasting 1\\.[0-9]+s\\. Disabling size metrics"));
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] Size Metrics Aborted: " + events[0].message));
}

TEST_F(SizeServerTest, TableListListsAfewDatabasesPerTickAndSendsTheirCollections) {
  Start();
  settings_.tables_per_int = 1;
  kit::Chan<DatabaseSet> dbs(1);
  kit::Chan<NamespaceSet> tables(1);
  kit::Chan<Tick> ticks(0);
  kit::Chan<kit::Unit> stop(0);
  auto done = std::async(std::launch::async, [&] { genTableList(*session_, dbs, tables, ticks, stop, settings_); });
  ASSERT_TRUE(dbs.Send(DatabaseSet{"Shop", "crm"}));
  ASSERT_TRUE(ticks.Send(kTick));  // no collections known yet: only lists Shop
  ASSERT_TRUE(ticks.Send(kTick));  // sends Shop's, lists crm
  EXPECT_EQ(*tables.RecvFor(30s), Names({{"Shop", "a-1"}, {"Shop", "a_2"}, {"Shop", "orders2019"},
                                         {"Shop", "orders2020"}, {"Shop", "recent_orders"}}));
  ASSERT_TRUE(ticks.Send(kTick));
  EXPECT_EQ(tables.RecvFor(30s)->size(), 6u);
  // A database that went away takes its collections with it.
  ASSERT_TRUE(dbs.Send(DatabaseSet{"crm"}));
  ASSERT_TRUE(ticks.Send(kTick));
  EXPECT_EQ(*tables.RecvFor(30s), Names({{"crm", "contacts"}}));
  stop.Close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST_F(SizeServerTest, TableListEndsOnCode13) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "listCollections"}, {"db", "crm"}, {"error", Error(13, "not authorized")}});
  });
  kit::Chan<DatabaseSet> dbs(1);
  kit::Chan<NamespaceSet> tables(1);
  kit::Chan<Tick> ticks(0);
  kit::Chan<kit::Unit> stop(0);
  auto done = std::async(std::launch::async, [&] { genTableList(*session_, dbs, tables, ticks, stop, settings_); });
  ASSERT_TRUE(dbs.Send(DatabaseSet{"Shop", "crm"}));
  ASSERT_TRUE(ticks.Send(kTick));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] genTableList: no privileges for listCollections [readAnyDatabase] on crm; exiting"));
}

class TableDataTest : public SizeServerTest {
 protected:
  void Run() {
    done_ = std::async(std::launch::async,
                       [this] { genTableData(*session_, tables_, out_, ticks_, stop_, settings_); });
  }
  void TearDown() override {
    stop_.Close();
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(30s), std::future_status::ready);
    }
  }
  bool Ended() { return done_.wait_for(30s) == std::future_status::ready; }

  kit::Chan<NamespaceSet> tables_{1};
  kit::Chan<Sample> out_{400};
  kit::Chan<Tick> ticks_{0};
  kit::Chan<kit::Unit> stop_{0};
  std::future<void> done_;
};

const NamespaceSet kScenario = Names({{"Shop", "a-1"}, {"Shop", "a_2"}, {"Shop", "orders2019"},
                                      {"Shop", "orders2020"}, {"Shop", "recent_orders"}, {"crm", "contacts"}});

TEST_F(TableDataTest, StatisticsArriveAFewPerTickAndFailuresWaitForTheNext) {
  testing::LogCapture log;
  Start();
  settings_.table_data_per_int = 10;
  Run();
  ASSERT_TRUE(tables_.Send(kScenario));
  // A tick is handed over only once the task waits again, so each tick below
  // follows the statistics its predecessor asked for.
  ASSERT_TRUE(ticks_.Send(kTick));  // nothing fetched yet: no sample; asks for all six
  ASSERT_TRUE(ticks_.Send(kTick + 1s));
  // The view failed: the collection after it waited for this tick.
  auto first = out_.RecvFor(30s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Timestamp, 1700000001u);
  Points want = AllOfTheScenario();
  Points no_crm;
  for (const auto& [name, value] : want) {
    if (name.rfind("host.dbs.", 0) != 0 && name.find("crm") == std::string::npos) no_crm[name] = value;
  }
  EXPECT_EQ(PointsOf(*first), no_crm);
  ASSERT_TRUE(ticks_.Send(kTick + 2s));
  EXPECT_EQ(PointsOf(*out_.RecvFor(30s)), want);
  EXPECT_EQ(out_.Len(), 0u);
  // The view failed once per pass (a third pass may have begun).
  auto lines = log.Lines();
  EXPECT_GE(lines.size(), 2u);
  EXPECT_THAT(lines, ::testing::Each(HasSubstr("genTableData failed: mongoclient.ServerError{Code:166, ")));
  // Collections never asked for are not asked for; the server's own neither.
  for (const auto& e : server_->Journal("collStats")) EXPECT_THAT(e.body, Not(HasSubstr("system")));
}

TEST_F(TableDataTest, NoSamplesWhileStatisticsHaveStoppedArriving) {
  Start([](json& s) {
    json contacts;
    for (const json& rule : s["commands"]) {
      if (rule["name"] == "collStats" && rule["db"] == "crm") contacts = rule["reply"];
    }
    json failure = {{"error", Error(96, "operation failed")}, {"times", 2}};
    testing::AnswerFirst(s, {{"name", "collStats"},
                             {"db", "crm"},
                             {"sequence", {{{"reply", contacts}}, failure, {{"reply", contacts}}}}});
  });
  kit::FakeClock clock(kTick);
  dbstatus::Liveness live(clock);
  settings_.liveness = &live;
  Run();
  ASSERT_TRUE(tables_.Send(Names({{"crm", "contacts"}})));
  ASSERT_TRUE(ticks_.Send(kTick));  // fetched
  ASSERT_TRUE(ticks_.Send(kTick));  // a sample; the fetch fails
  ASSERT_TRUE(out_.RecvFor(30s).has_value());
  clock.Advance(15s);
  ASSERT_TRUE(ticks_.Send(kTick));  // no sample; the fetch fails
  ASSERT_TRUE(ticks_.Send(kTick));  // no sample; fetched
  ASSERT_TRUE(ticks_.Send(kTick));  // a sample
  ASSERT_TRUE(out_.RecvFor(30s).has_value());
  EXPECT_EQ(out_.Len(), 0u);
  stop_.Close();  // before the liveness record goes
  ASSERT_TRUE(Ended());
}

TEST_F(TableDataTest, EndsOnCode13) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "collStats"}, {"db", "*"}, {"error", Error(13, "not authorized")}});
  });
  Run();
  ASSERT_TRUE(tables_.Send(kScenario));
  ASSERT_TRUE(ticks_.Send(kTick));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] genTableData: no privileges for collStats on {Shop a-1}; exiting"));
}

NamespaceSet Many(size_t n, const std::string& prefix = "c") {
  NamespaceSet out;
  for (size_t i = 0; i < n; ++i) out.insert(Namespace{"db", prefix + std::to_string(i)});
  return out;
}

TEST_F(TableDataTest, MoreThan50000CollectionsEndThePollersUnlessForced) {
  testing::LogCapture log;
  Start();
  Run();
  ASSERT_TRUE(tables_.Send(Many(50000)));
  ASSERT_TRUE(ticks_.Send(kTick));  // still running
  // Two renames: the names are counted before the old ones go.
  NamespaceSet renamed = Many(49998);
  renamed.insert({{"db", "renamed1"}, {"db", "renamed2"}});
  ASSERT_TRUE(tables_.Send(std::move(renamed)));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log.Lines(), ::testing::Contains("[INFO] too many collections 50002 > 50000; size metrics aborted"));

  settings_.force = true;
  Run();
  ASSERT_TRUE(tables_.Send(Many(50001)));
  ASSERT_TRUE(ticks_.Send(kTick));
  ASSERT_TRUE(ticks_.Send(kTick));
  EXPECT_FALSE(done_.wait_for(0s) == std::future_status::ready);
}

TEST_F(TableDataTest, AFullOutgoingQueueDoesNotHoldTheTaskOnceItIsStopped) {
  Start();
  kit::Chan<Sample> full(1);
  ASSERT_TRUE(full.TrySend(Sample()));
  done_ = std::async(std::launch::async, [&] { genTableData(*session_, tables_, full, ticks_, stop_, settings_); });
  ASSERT_TRUE(tables_.Send(Names({{"crm", "contacts"}})));
  ASSERT_TRUE(ticks_.Send(kTick));
  ASSERT_TRUE(ticks_.Send(kTick));  // builds a sample and waits for room
  ASSERT_TRUE(ticks_.Send(kTick));  // taken while it waits, and ignored
  EXPECT_EQ(full.Len(), 1u);
  stop_.Close();
  ASSERT_TRUE(Ended());
}

// ---- The three tasks together, on tickers of a clock moved by hand.

class SizePollersTest : public SizeServerTest {
 protected:
  void StartPollers() {
    auto make = [this](kit::Duration period, kit::Duration offset) {
      auto t = core::polytick::Ticker::New(period, offset, clock_);
      EXPECT_TRUE(t.ok());
      return *t;
    };
    databases_ = make(5s, 1s);
    tables_ = make(5s, 1s);
    one_sec_ = make(1s, 0s);
    ASSERT_TRUE(clock_.WaitForTimers(3));
    GetTableData(out_, session_, settings_, databases_, tables_, one_sec_, [this](std::function<void()> task) {
      auto done = std::make_shared<std::promise<void>>();
      done_.push_back(done->get_future());
      std::thread([task = std::move(task), done]() mutable {
        task();
        task = nullptr;  // what it holds (the tickers among it) goes before the test moves on
        done->set_value();
      }).detach();
    });
  }
  // Moves the clock a second at a time until `until` holds; false after the
  // watchdog's limit.
  bool TickUntil(const std::function<bool()>& until) {
    for (int i = 0; i < 2000; ++i) {
      if (until()) return true;
      clock_.Advance(1s);
      clock_.WaitForTimers(3, 50ms);     // the tickers are armed again (unless stopped)
      std::this_thread::sleep_for(2ms);  // lets the tasks take their ticks
    }
    return until();
  }
  bool AllEnded() {
    for (auto& d : done_) {
      if (d.wait_for(0s) != std::future_status::ready) return false;
    }
    return true;
  }
  // The three tasks have ended for good, told each other and left.
  void ExpectAllEnded() {
    if (!TickUntil([this] { return AllEnded(); })) {
      ADD_FAILURE() << "the size pollers did not end";
      std::abort();  // their threads still use this test's objects
    }
    for (const char* name : {"genDatabaseList", "genTableList", "genTableData"}) {
      EXPECT_THAT(checkin::Default().Get(name), ::testing::StartsWith("Exited")) << name;
    }
    EXPECT_FALSE(databases_->IsSubscribed("genDatabaseList"));
    EXPECT_FALSE(tables_->IsSubscribed("genTableList"));
    EXPECT_FALSE(one_sec_->IsSubscribed("genTableData"));
  }
  void TearDown() override {
    for (auto& t : {databases_, tables_, one_sec_}) {
      if (t) t->Stop();
    }
    if (!done_.empty()) ExpectAllEnded();
  }

  kit::FakeClock clock_{kTick};
  std::shared_ptr<core::polytick::Ticker> databases_, tables_, one_sec_;
  kit::ChanPtr<Sample> out_ = kit::MakeChan<Sample>(400);
  std::vector<std::future<void>> done_;
};

TEST_F(SizePollersTest, EndToEndTheLargestCollectionsThenTheirDatabases) {
  Start();
  settings_.table_data_per_int = 3;
  StartPollers();
  std::vector<Points> samples;
  ASSERT_TRUE(TickUntil([&] {
    while (auto s = out_->TryRecv()) samples.push_back(PointsOf(*s));
    return !samples.empty() && samples.back().contains("host.dbs.crm.row_count");
  }));
  // Three statistics in the first second: Shop's a-1, a_2 and orders2019.
  Points first;
  Seven(first, "host.tables.shop_a_?", Merge({kA1, kA2}));
  Seven(first, "host.tables.shop_orders?", kOrders2019);
  EXPECT_EQ(samples.front(), first);
  EXPECT_EQ(samples.back(), AllOfTheScenario());
  for (const Points& p : samples) {
    for (const auto& [name, value] : p) {
      EXPECT_THAT(name, Not(HasSubstr("admin"))) << name;
      EXPECT_THAT(name, Not(HasSubstr("local"))) << name;
      EXPECT_THAT(name, Not(HasSubstr("system"))) << name;
    }
  }
}

TEST_F(SizePollersTest, Code13OnStatisticsEndsAllThree) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "collStats"}, {"db", "crm"}, {"error", Error(13, "not authorized")}});
  });
  settings_.table_data_per_int = 10;
  StartPollers();
  ExpectAllEnded();
  EXPECT_THAT(log.Text(), HasSubstr("genTableData: no privileges for collStats on {crm contacts}; exiting"));
}

TEST_F(SizePollersTest, TooManyCollectionsEndAllThree) {
  testing::LogCapture log;
  Start([](json& s) {
    json batch = json::array();
    for (int i = 0; i <= 50000; ++i) batch.push_back({{"name", "c" + std::to_string(i)}, {"type", "collection"}});
    testing::AnswerFirst(s, {{"name", "listCollections"},
                             {"db", "crm"},
                             {"reply", {{"cursor", {{"id", {{"$numberLong", "0"}}}, {"ns", "crm.$cmd.listCollections"}, {"firstBatch", batch}}},
                                        {"ok", 1.0}}}});
  });
  StartPollers();
  ExpectAllEnded();
  EXPECT_THAT(log.Text(), HasSubstr("too many collections 50006 > 50000; size metrics aborted"));
}

TEST_F(SizePollersTest, ASlowListingEndsAllThreeWithItsEvent) {
  testing::LogCapture log;
  Start([](json& s) {
    // The first listing is the moving average: the slow one must come first.
    testing::AnswerFirst(s, {{"name", "listCollections"}, {"db", "*"}, {"delayMs", 1100},
                             {"replyFile", "../synthetic/listCollections-crm.json"}});
  });
  StartPollers();
  ExpectAllEnded();
  auto events = events_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].message, ::testing::StartsWith("CollectionNames poll time exceeded, lasting "));
}

TEST_F(SizePollersTest, StoppingTheTickersEndsAllThreeEvenWhileOneWaitsForRoom) {
  Start();
  out_ = kit::MakeChan<Sample>(1);
  ASSERT_TRUE(out_->TrySend(Sample()));
  StartPollers();
  ASSERT_TRUE(TickUntil([&] { return !server_->Journal("collStats").empty(); }));
  clock_.Advance(1s);  // the next tick builds a sample that has no room
  for (auto& t : {databases_, tables_, one_sec_}) t->Stop();
  ExpectAllEnded();
  EXPECT_EQ(out_->Len(), 1u);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::size
