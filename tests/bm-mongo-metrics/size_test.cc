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
#include "support/chan_within.h"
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
using testing::kPatience;
using testing::Points;
using testing::PointsOf;
using testing::SendWithin;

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
    ms::Options options;
    options.clock = &listing_clock_;
    server_ = testing::StartScenario("sizes.json", edit, options);
    ASSERT_NE(server_, nullptr);
    session_ = testing::Dial(*server_);
    ASSERT_NE(session_, nullptr);
    settings_.host = 42;
    settings_.events = events_;
    settings_.clock = &listing_clock_;
    settings_.liveness = &liveness_;
  }
  // Runs a task's loop in a thread of its own on fresh ticks and stop, after
  // the task before has been stopped. The ticks are closed when the loop
  // returns: a tick for a task that has ended is refused at once.
  void Run(std::function<void(kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop)> loop) {
    StopTask();
    ticks_ = kit::MakeChan<Tick>(0);
    stop_ = kit::MakeChan<kit::Unit>(0);
    done_ = std::async(std::launch::async, [loop = std::move(loop), ticks = ticks_, stop = stop_] {
      loop(*ticks, *stop);
      ticks->Close();
    });
  }
  // Hands a tick over: true once the task has taken it, that is once it has
  // dealt with everything before.
  bool TickAt(kit::WallTime t) { return SendWithin(*ticks_, t); }
  bool Ended() { return done_.valid() && done_.wait_for(kPatience) == std::future_status::ready; }
  // Closes the task's stop and waits for it to return.
  void StopTask() {
    stop_->Close();
    if (done_.valid() && done_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not stop";
      std::abort();  // its thread still uses this test's objects
    }
    done_ = {};
  }
  void TearDown() override { StopTask(); }

  // The clock of the listing-time guard, and of the stand-in's delays: the
  // listings take no time at all on it unless a test of the guard moves it,
  // so that the guard cannot fire in the others whatever the load. The
  // liveness record never ages on it either.
  kit::FakeClock listing_clock_{kTick};
  dbstatus::Liveness liveness_{listing_clock_};
  std::unique_ptr<ms::Server> server_;
  mongoclient::SessionPtr session_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  Settings settings_;
  kit::Chan<DatabaseSet> dbs_{1};
  kit::Chan<NamespaceSet> tables_{1};
  kit::Chan<Sample> out_{400};
  kit::ChanPtr<Tick> ticks_ = kit::MakeChan<Tick>(0);
  kit::ChanPtr<kit::Unit> stop_ = kit::MakeChan<kit::Unit>(0);
  std::future<void> done_;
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
  // A bound counts only the collections that are tracked: five here.
  EXPECT_TRUE(CollectionNames(*session_, "Shop", 5).ok());
  auto over = CollectionNames(*session_, "Shop", 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), kTooManyCollections);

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
  Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) { genDatabaseList(*session_, dbs_, ticks, stop, settings_); });
  ASSERT_TRUE(TickAt(kTick));
  ASSERT_TRUE(TickAt(kTick));
  auto dbs = dbs_.RecvFor(kPatience);
  ASSERT_TRUE(dbs.has_value());
  EXPECT_THAT(*dbs, ElementsAre("Shop", "crm"));
  ASSERT_TRUE(TickAt(kTick));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] genDatabaseList failed: mongoclient.ServerError{Code:96, "
                                       "Message:\"operation failed\"}",
                                       "[WARN] genDatabaseList: no privileges for listDatabases; exiting"));
}

// The guard on the listing times, driven by the clock the listings are timed
// on: the stand-in holds each answer back until the test moves that clock by
// the listing's delay.
class ListingGuardTest : public SizeServerTest {
 protected:
  // Lets the listing the server holds now go after `d` on the listing clock.
  void ListingTakes(kit::Duration d) {
    ASSERT_TRUE(listing_clock_.WaitForTimers(1));
    listing_clock_.Advance(d);
  }
  void StartDatabaseList(std::initializer_list<int> delays_ms) {
    json steps = json::array();
    for (int d : delays_ms) steps.push_back({{"delayMs", d}, {"replyFile", "../synthetic/listDatabases-sizes.json"}});
    Start([&](json& s) { testing::AnswerFirst(s, {{"name", "listDatabases"}, {"sequence", steps}}); });
    Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) { genDatabaseList(*session_, dbs_, ticks, stop, settings_); });
  }
  // The one event, and the log line that says the same.
  void ExpectAborted(const testing::LogCapture& log, const std::string& message) {
    auto events = events_->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "Size Metrics Aborted");
    EXPECT_EQ(events[0].level, "warn");
    EXPECT_EQ(events[0].message, message);
    EXPECT_THAT(log.Lines(), ElementsAre("[WARN] Size Metrics Aborted: " + message));
  }
};

TEST_F(ListingGuardTest, ASlowFirstListingEndsThePollersWithAnEvent) {
  testing::LogCapture log;
  StartDatabaseList({1170});
  ASSERT_TRUE(TickAt(kTick));
  ListingTakes(1170ms);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(dbs_.Len(), 0u);
  ExpectAborted(log, "DatabaseNames poll time exceeded, lasting 1.17s. Disabling size metrics");
}

// The first listing is the average; later ones move it by 2/31 of their
// difference, and only an average over the limit ends the pollers.
TEST_F(ListingGuardTest, ListingsAtTheLimitGoOnUntilTheAveragePassesIt) {
  testing::LogCapture log;
  StartDatabaseList({1000, 1000, 2000});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TickAt(kTick));
    ListingTakes(1s);
    auto dbs = dbs_.RecvFor(kPatience);
    ASSERT_TRUE(dbs.has_value()) << i;
    EXPECT_THAT(*dbs, ElementsAre("Shop", "crm"));
  }
  EXPECT_THAT(events_->Events(), IsEmpty());
  ASSERT_TRUE(TickAt(kTick));
  ListingTakes(2s);  // 1 s + 1 s * 2/31
  ASSERT_TRUE(Ended());
  ExpectAborted(log, "DatabaseNames poll time exceeded, lasting 1.064516129s. Disabling size metrics");
}

TEST_F(ListingGuardTest, ASlowCollectionListingEndsTheTaskAtOnce) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "listCollections"}, {"db", "*"}, {"delayMs", 1500},
                             {"replyFile", "../synthetic/listCollections-crm.json"}});
  });
  Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) {
    genTableList(*session_, dbs_, tables_, ticks, stop, settings_);
  });
  ASSERT_TRUE(SendWithin(dbs_, DatabaseSet{"Shop", "crm"}));
  ASSERT_TRUE(TickAt(kTick));
  ListingTakes(1500ms);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(server_->Journal("listCollections").size(), 1u);  // crm is not listed
  ExpectAborted(log, "CollectionNames poll time exceeded, lasting 1.5s. Disabling size metrics");
}

TEST_F(SizeServerTest, TableListListsAfewDatabasesPerTickAndSendsTheirCollections) {
  Start();
  settings_.tables_per_int = 1;
  Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) {
    genTableList(*session_, dbs_, tables_, ticks, stop, settings_);
  });
  ASSERT_TRUE(SendWithin(dbs_, DatabaseSet{"Shop", "crm"}));
  ASSERT_TRUE(TickAt(kTick));  // no collections known yet: only lists Shop
  ASSERT_TRUE(TickAt(kTick));  // sends Shop's, lists crm
  auto shop = tables_.RecvFor(kPatience);
  ASSERT_TRUE(shop.has_value());
  EXPECT_EQ(*shop, Names({{"Shop", "a-1"}, {"Shop", "a_2"}, {"Shop", "orders2019"}, {"Shop", "orders2020"},
                          {"Shop", "recent_orders"}}));
  ASSERT_TRUE(TickAt(kTick));
  auto both = tables_.RecvFor(kPatience);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 6u);
  // A database that went away takes its collections with it.
  ASSERT_TRUE(SendWithin(dbs_, DatabaseSet{"crm"}));
  ASSERT_TRUE(TickAt(kTick));
  auto crm = tables_.RecvFor(kPatience);
  ASSERT_TRUE(crm.has_value());
  EXPECT_EQ(*crm, Names({{"crm", "contacts"}}));
  stop_->Close();
  ASSERT_TRUE(Ended());
}

TEST_F(SizeServerTest, TableListEndsOnCode13) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "listCollections"}, {"db", "crm"}, {"error", Error(13, "not authorized")}});
  });
  Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) {
    genTableList(*session_, dbs_, tables_, ticks, stop, settings_);
  });
  ASSERT_TRUE(SendWithin(dbs_, DatabaseSet{"Shop", "crm"}));
  ASSERT_TRUE(TickAt(kTick));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] genTableList: no privileges for listCollections [readAnyDatabase] on crm; exiting"));
}

// A listing of `count` collections named <prefix>0, <prefix>1, ... of the
// database `db`, made up by the stand-in and served 10,000 at a time.
json Listing(const char* db, int count, const char* prefix = "c") {
  return {{"name", "listCollections"},
          {"db", db},
          {"listing", {{"count", count}, {"prefix", prefix}, {"batchSize", 10000}}}};
}

// The listings stop as soon as the collections pass the cap, so that a server
// with millions of them costs no more memory than the cap; the server is
// asked for no batch beyond the one that passed it.
TEST_F(SizeServerTest, TableListStopsListingAsSoonAsTheCollectionsPassTheCap) {
  struct Case {
    const char* what;
    std::vector<json> listings;
    bool force;
    size_t get_mores;       // batches asked for after the first of each listing
    size_t killed_cursors;  // listings left before their end
    size_t tracked;         // the collections sent on, when the pollers go on; 0: they end
  };
  const Case cases[] = {
      {"one database of 60,001: the 50,001st comes in the sixth batch", {Listing("a", 60001)}, false, 5, 1, 0},
      {"30,000 and 35,000: the second stops at its 20,001st, in its third batch of four",
       {Listing("a", 30000), Listing("b", 35000)}, false, 2 + 2, 1, 0},
      {"50,000 and three of the server's own: at the cap, not past it",
       {Listing("a", 50000), Listing("b", 3, "system.c")}, false, 4, 0, 50000},
      {"forced: no cap", {Listing("a", 30000), Listing("b", 20001)}, true, 2 + 2, 0, 50001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    Start([&](json& s) {
      for (const json& l : c.listings) testing::AnswerFirst(s, l);
    });
    settings_.force = c.force;
    Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) {
    genTableList(*session_, dbs_, tables_, ticks, stop, settings_);
  });
    ASSERT_TRUE(SendWithin(dbs_, DatabaseSet{"a", "b"}));
    ASSERT_TRUE(TickAt(kTick));  // lists a, then b
    if (c.tracked == 0) {
      ASSERT_TRUE(Ended());
      EXPECT_THAT(log.Lines(), ElementsAre("[INFO] too many collections 50001 > 50000; size metrics aborted"));
    } else {
      ASSERT_TRUE(TickAt(kTick));  // sends what both listings found
      auto all = tables_.RecvFor(kPatience);
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(all->size(), c.tracked);
      EXPECT_FALSE(all->contains(Namespace{"b", "system.c0"}));
      EXPECT_THAT(log.Lines(), IsEmpty());
      stop_->Close();
      ASSERT_TRUE(Ended());
    }
    // What the server was asked for up to the next round of listings (on
    // the second tick when the pollers go on).
    std::map<std::string, size_t> asked;
    for (const ms::JournalEntry& e : server_->Journal()) {
      if (e.command == "listCollections" && asked[e.command] == c.listings.size()) break;
      asked[e.command]++;
    }
    EXPECT_EQ(asked["listCollections"], c.listings.size());
    EXPECT_EQ(asked["getMore"], c.get_mores);
    EXPECT_EQ(asked["killCursors"], c.killed_cursors);
    StopTask();
  }
}

class TableDataTest : public SizeServerTest {
 protected:
  void RunTableData() {
    Run([this](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) {
      genTableData(*session_, tables_, out_, ticks, stop, settings_);
    });
  }
};

const NamespaceSet kScenario = Names({{"Shop", "a-1"}, {"Shop", "a_2"}, {"Shop", "orders2019"},
                                      {"Shop", "orders2020"}, {"Shop", "recent_orders"}, {"crm", "contacts"}});

TEST_F(TableDataTest, StatisticsArriveAFewPerTickAndFailuresWaitForTheNext) {
  testing::LogCapture log;
  Start();
  settings_.table_data_per_int = 10;
  RunTableData();
  ASSERT_TRUE(SendWithin(tables_, kScenario));
  // A tick is handed over only once the task waits again, so each tick below
  // follows the statistics its predecessor asked for.
  ASSERT_TRUE(TickAt(kTick));  // nothing fetched yet: no sample; asks for all six
  ASSERT_TRUE(TickAt(kTick + 1s));
  // The view failed: the collection after it waited for this tick.
  auto first = out_.RecvFor(kPatience);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Timestamp, 1700000001u);
  Points want = AllOfTheScenario();
  Points no_crm;
  for (const auto& [name, value] : want) {
    if (name.rfind("host.dbs.", 0) != 0 && name.find("crm") == std::string::npos) no_crm[name] = value;
  }
  EXPECT_EQ(PointsOf(*first), no_crm);
  ASSERT_TRUE(TickAt(kTick + 2s));
  auto second = out_.RecvFor(kPatience);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(PointsOf(*second), want);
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
  RunTableData();
  ASSERT_TRUE(SendWithin(tables_, Names({{"crm", "contacts"}})));
  ASSERT_TRUE(TickAt(kTick));  // fetched
  ASSERT_TRUE(TickAt(kTick));  // a sample; the fetch fails
  ASSERT_TRUE(out_.RecvFor(kPatience).has_value());
  clock.Advance(15s);
  ASSERT_TRUE(TickAt(kTick));  // no sample; the fetch fails
  ASSERT_TRUE(TickAt(kTick));  // no sample; fetched
  ASSERT_TRUE(TickAt(kTick));  // a sample
  ASSERT_TRUE(out_.RecvFor(kPatience).has_value());
  EXPECT_EQ(out_.Len(), 0u);
  stop_->Close();  // before the liveness record goes
  ASSERT_TRUE(Ended());
}

TEST_F(TableDataTest, EndsOnCode13) {
  testing::LogCapture log;
  Start([](json& s) {
    testing::AnswerFirst(s, {{"name", "collStats"}, {"db", "*"}, {"error", Error(13, "not authorized")}});
  });
  RunTableData();
  ASSERT_TRUE(SendWithin(tables_, kScenario));
  ASSERT_TRUE(TickAt(kTick));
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
  RunTableData();
  ASSERT_TRUE(SendWithin(tables_, Many(50000)));
  ASSERT_TRUE(TickAt(kTick));  // still running
  // Two renames: the names are counted before the old ones go.
  NamespaceSet renamed = Many(49998);
  renamed.insert({{"db", "renamed1"}, {"db", "renamed2"}});
  ASSERT_TRUE(SendWithin(tables_, std::move(renamed)));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log.Lines(), ::testing::Contains("[INFO] too many collections 50002 > 50000; size metrics aborted"));

  settings_.force = true;
  RunTableData();
  ASSERT_TRUE(SendWithin(tables_, Many(50001)));
  ASSERT_TRUE(TickAt(kTick));
  ASSERT_TRUE(TickAt(kTick));
  EXPECT_FALSE(done_.wait_for(0s) == std::future_status::ready);
}

TEST_F(TableDataTest, AFullOutgoingQueueDoesNotHoldTheTaskOnceItIsStopped) {
  Start();
  kit::Chan<Sample> full(1);
  ASSERT_TRUE(full.TrySend(Sample()));
  Run([&](kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop) {
    genTableData(*session_, tables_, full, ticks, stop, settings_);
  });
  ASSERT_TRUE(SendWithin(tables_, Names({{"crm", "contacts"}})));
  ASSERT_TRUE(TickAt(kTick));
  ASSERT_TRUE(TickAt(kTick));  // builds a sample and waits for room
  ASSERT_TRUE(TickAt(kTick));  // taken while it waits, and ignored
  EXPECT_EQ(full.Len(), 1u);
  stop_->Close();
  ASSERT_TRUE(Ended());
}

// ---- The three tasks together, on tickers of a clock moved by hand.

class SizePollersTest : public SizeServerTest {
 protected:
  void StartPollers(kit::Duration databases_period = 5s) {
    auto make = [this](kit::Duration period, kit::Duration offset) {
      auto t = core::polytick::Ticker::New(period, offset, clock_);
      EXPECT_TRUE(t.ok());
      return *t;
    };
    databases_ = make(databases_period, 1s);
    table_ticks_ = make(5s, 1s);
    one_sec_ = make(1s, 0s);
    ASSERT_TRUE(clock_.WaitForTimers(3));
    GetTableData(samples_, session_, settings_, databases_, table_ticks_, one_sec_,
                 [this](std::function<void()> task) {
                   auto done = std::make_shared<std::promise<void>>();
                   tasks_.push_back(done->get_future());
                   std::thread([task = std::move(task), done]() mutable {
                     task();
                     task = nullptr;  // what it holds (the tickers among it) goes before the test moves on
                     done->set_value();
                   }).detach();
                 });
  }
  // Moves the clock a second at a time until `until` holds; false when it
  // still does not after a minute, a limit only a fault reaches.
  bool TickUntil(const std::function<bool()>& until) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (until()) return true;
      clock_.Advance(1s);
      clock_.WaitForTimers(3, 50ms);     // the tickers are armed again (unless stopped)
      std::this_thread::sleep_for(2ms);  // lets the tasks take their ticks
    }
    return until();
  }
  bool AllEnded() {
    for (auto& d : tasks_) {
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
    EXPECT_FALSE(table_ticks_->IsSubscribed("genTableList"));
    EXPECT_FALSE(one_sec_->IsSubscribed("genTableData"));
  }
  void TearDown() override {
    for (auto& t : {databases_, table_ticks_, one_sec_}) {
      if (t) t->Stop();
    }
    if (!tasks_.empty()) ExpectAllEnded();
  }

  kit::FakeClock clock_{kTick};  // of the tickers
  std::shared_ptr<core::polytick::Ticker> databases_, table_ticks_, one_sec_;
  kit::ChanPtr<Sample> samples_ = kit::MakeChan<Sample>(400);
  std::vector<std::future<void>> tasks_;
};

TEST_F(SizePollersTest, EndToEndTheLargestCollectionsThenTheirDatabases) {
  Start();
  settings_.table_data_per_int = 3;
  StartPollers();
  std::vector<Points> samples;
  ASSERT_TRUE(TickUntil([&] {
    while (auto s = samples_->TryRecv()) samples.push_back(PointsOf(*s));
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

// Shop's five collections and 50,001 of crm: crm's listing stops at its
// 49,996th, in its fifth batch, and the cursor is closed.
TEST_F(SizePollersTest, TooManyCollectionsEndAllThree) {
  testing::LogCapture log;
  Start([](json& s) { testing::AnswerFirst(s, Listing("crm", 50001)); });
  StartPollers();
  ExpectAllEnded();
  EXPECT_THAT(log.Text(), HasSubstr("too many collections 50001 > 50000; size metrics aborted"));
  EXPECT_EQ(server_->Journal("getMore").size(), 4u);
  EXPECT_EQ(server_->Journal("killCursors").size(), 1u);
}

TEST_F(SizePollersTest, ASlowListingEndsAllThreeWithItsEvent) {
  testing::LogCapture log;
  Start([](json& s) {
    // The first listing is the moving average: the slow one must come first.
    testing::AnswerFirst(s, {{"name", "listCollections"}, {"db", "*"}, {"delayMs", 1170},
                             {"replyFile", "../synthetic/listCollections-crm.json"}});
  });
  // The databases are listed once, at the first tick (the next comes 1000 s
  // later), and the collections only after that listing has ended: no other
  // listing is timed while the listing clock moves below.
  StartPollers(1000s);
  // The first listing of collections has reached the server, which holds its
  // answer until the listing clock has moved by the delay.
  ASSERT_TRUE(TickUntil([&] { return listing_clock_.PendingTimers() > 0; }));
  listing_clock_.Advance(1170ms);
  ExpectAllEnded();
  auto events = events_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "CollectionNames poll time exceeded, lasting 1.17s. Disabling size metrics");
}

TEST_F(SizePollersTest, StoppingTheTickersEndsAllThreeEvenWhileOneWaitsForRoom) {
  Start();
  samples_ = kit::MakeChan<Sample>(1);
  ASSERT_TRUE(samples_->TrySend(Sample()));
  StartPollers();
  ASSERT_TRUE(TickUntil([&] { return !server_->Journal("collStats").empty(); }));
  clock_.Advance(1s);  // the next tick builds a sample that has no room
  for (auto& t : {databases_, table_ticks_, one_sec_}) t->Stop();
  ExpectAllEnded();
  EXPECT_EQ(samples_->Len(), 1u);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::size
