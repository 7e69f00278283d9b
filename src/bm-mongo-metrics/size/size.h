// The database and collection size pollers: three linked tasks that report
// row counts and data, index and storage sizes as "host.tables." and
// "host.dbs." gauges. genDatabaseList lists the databases on its ticker and
// hands the set to genTableList, which lists a few databases' collections per
// tick and hands the set of all namespaces to genTableData, which fetches the
// statistics of a few collections per second and builds one sample per tick
// of the largest collections and databases.
//
// The three end together and for good: whichever ends first (its ticks closed
// at shutdown, the server refusing a command with code 13, a listing whose
// moving average of run times passes time-size-abort, more than 50,000
// collections unless forced) closes the other two's ticks. Every command runs
// on a fresh client of the session's pool.
//
// Threads: each task owns its own picture of the server and shares nothing
// but the two queues between them (capacity 1), the session and the liveness
// record. The types below belong to one task at a time.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "dbstatus/dbstatus.h"
#include "eventreporter/eventreporter.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::size {

using Sample = core::telemetry::Sample;
using Tick = core::polytick::Tick;

struct Namespace {
  std::string database;
  std::string table;  // the collection
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
  // "{<database> <collection>}", as the log lines write it.
  std::string String() const { return "{" + database + " " + table + "}"; }
};

using DatabaseSet = std::set<std::string>;
using NamespaceSet = std::set<Namespace>;

// A collection's statistics; all 0 until the first arrive.
struct TableData {
  int64_t count = 0;
  int64_t size = 0;
  int64_t avgObjSize = 0;
  int64_t storageSize = 0;
  int64_t indexCount = 0;
  int64_t totalIndexSize = 0;
  friend bool operator==(const TableData&, const TableData&) = default;
};

// The reply of collStats; integers of any numeric type (doubles truncated).
struct CollectionStatsResponse {
  int64_t Ok = 0;              // "ok"
  int64_t Count = 0;           // "count"
  int64_t Size = 0;            // "size"
  int64_t AvgObjSize = 0;      // "avgObjSize"
  int64_t StorageSize = 0;     // "storageSize"
  int64_t IndexCount = 0;      // "nindexes"
  int64_t TotalIndexSize = 0;  // "totalIndexSize"
};

// Collections beyond this many stop the pollers unless forced. The listing
// stops as soon as it passes them, so no more names than this are held.
inline constexpr size_t kMaxCollections = 50000;

// ---- The three commands, each on a fresh copy of the session, closed after.

// The code of the error "operation took too long": a listing whose moving
// average of run times passed the context's limit (its timer has then logged
// and sent "Size Metrics Aborted").
inline constexpr int kTookTooLong = -1000;

// {listDatabases: 1} on "admin": the names of the databases not marked
// empty, sorted.
kit::Result<std::vector<std::string>> ListDatabaseNames(const mongoclient::Session& session);
// The same names read from a reply of listDatabases.
kit::Result<std::vector<std::string>> DatabaseNamesFrom(const mongoclient::Document& reply);
// The listing above, timed by `timers` ("fetching database names"), each name
// trimmed of white space and without the server's own databases (the empty
// name, admin, config, local and system, in any case).
kit::Result<DatabaseSet> DatabaseNames(const mongoclient::Session& session, action::TimerContext& timers);
// The error of a listing of collection names stopped because it passed the
// caller's bound.
inline constexpr int kTooManyCollections = -1001;

// Whether a collection is one of the server's own: its name begins with
// "system.", in any case. They are never tracked.
bool IsSystemCollection(std::string_view name);

// The collection names of a database (listCollections), sorted by byte. The
// listing stops as soon as more than `most` names of collections that are
// not the server's own have come (kTooManyCollections), or more documents
// than the client gives from one listing (mongoclient::kMaxDocuments, failing
// with mongoclient::kTooManyDocuments), so that what it holds stays bounded
// whatever the server sends.
kit::Result<std::vector<std::string>> CollectionNames(const mongoclient::Session& session, std::string_view database,
                                                      size_t most = SIZE_MAX);
// {collStats: <collection>} on the collection's database. An empty database
// name means the session's login database.
kit::Result<CollectionStatsResponse> CollectionStats(const mongoclient::Session& session, std::string_view database,
                                                     std::string_view collection);
// The statistics read from a reply of collStats.
CollectionStatsResponse CollectionStatsFrom(const mongoclient::Document& reply);

// An error in detail, for the "failed: " lines: its kind, code and message,
// e.g. mongoclient.ServerError{Code:166, Message:"Namespace db.v is a view"}.
std::string DetailedError(const kit::Error& err);

// ---- The statistics task's picture of the collections, and the samples.

struct TableWork {
  Namespace ns;
  int64_t updated = 0;  // the tick count at which its statistics were last asked for; 0: never
  TableData data;
  // Metric-name components of its names, and the entries it counts towards
  // when collections whose names give the same components are merged.
  std::string database_component;
  std::string table_component;
  uint32_t group = 0;     // its merged collection entry
  uint32_t db_group = 0;  // its merged database entry
};

struct SampleLimits {
  int64_t top_tables = 50;   // top-table-limit: N of each statistic's top N of collections
  int64_t top_schemas = 50;  // top-schema-limit: the same for databases
};

class TableSet {
 public:
  // How many collections would be known with `seen` added (before those not
  // in `seen` are dropped).
  size_t CountWith(const NamespaceSet& seen) const;
  // Keeps the collections of `seen` (with their statistics), adds the new ones
  // and drops the rest.
  void Replace(const NamespaceSet& seen);

  // The `n` collections with the lowest `updated` (never fetched first), ties
  // by database and then collection name.
  std::vector<Namespace> rankLimit(int64_t n) const;
  TableWork* Find(const Namespace& ns);
  size_t size() const { return tables_.size(); }
  const std::vector<TableWork>& tables() const { return tables_; }

  // The points of the largest collections and, once every collection has
  // statistics, databases: for each of the six statistics (count, index
  // count, size, average object size, storage size, total index size) the top
  // N of the fetched collections, merged by their name components, under
  // "host.tables.<database>_<collection>." and of the databases under
  // "host.dbs.<database>.". None when no collection makes a top N.
  std::optional<Sample> BuildSample(uint64_t host, core::ts::Ts ts, const SampleLimits& limits) const;

 private:
  // A merged entry: the components and the prefix of its points.
  struct Group {
    std::string database;
    std::string table;
    std::string prefix;
  };
  void Regroup();

  std::vector<TableWork> tables_;  // in namespace order
  std::vector<Group> groups_;      // in order of their first collection
  std::vector<Group> db_groups_;
};

// The seven gauges of one entry under `prefix`: ".data_length" (storage size),
// ".index_length", ".total_length", ".avg_obj_length", ".mem_length" (size),
// ".row_count" and ".index_count".
void addObjectSizeMetrics(Sample& sample, std::string_view prefix, const TableData& data);

// ---- The tasks.

struct Settings {
  uint64_t host = 0;                       // host-id
  int64_t tables_per_int = 100;            // get-tables-per-int
  int64_t table_data_per_int = 1;          // get-table-data-per-int
  kit::Duration time_size_abort = std::chrono::seconds(1);  // 0 or less: no limit
  SampleLimits limits;                     // top-table-limit, top-schema-limit
  bool force = false;                      // enable-tablesize "true": no collection cap
  kit::Clock* clock = &kit::SystemClock();  // times the listings
  dbstatus::Liveness* liveness = &dbstatus::Default();
  // Where the "Size Metrics Aborted" events go when the process has set up no
  // action timers (tests).
  std::shared_ptr<eventreporter::EventClient> events;
};

// The loops. Each returns when its ticks or `stop` are closed, or when it
// ends the pollers for good (logging why). A send to a full queue gives up
// when its ticks or `stop` close, so that no task waits for one that ended.
void genDatabaseList(const mongoclient::Session& session, kit::Chan<DatabaseSet>& databases, kit::Chan<Tick>& ticks,
                     kit::Chan<kit::Unit>& stop, const Settings& settings);
void genTableList(const mongoclient::Session& session, kit::Chan<DatabaseSet>& databases,
                  kit::Chan<NamespaceSet>& tables, kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop,
                  const Settings& settings);
void genTableData(const mongoclient::Session& session, kit::Chan<NamespaceSet>& tables, kit::Chan<Sample>& out_samples,
                  kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop, const Settings& settings);

// Starts a task (metricagent::GoRobust in the agent).
using Runner = std::function<void(std::function<void()>)>;

// Subscribes, in the calling task, "genDatabaseList" to `databases`,
// "genTableList" to `tables` and "genTableData" to `one_sec`, then starts the
// three tasks with `go` and returns. Each task is recorded in the check-in
// table under its subscription's name ("Started", then "Exited"); when its
// loop returns it leaves its subscription and closes the others' ticks.
void GetTableData(kit::ChanPtr<Sample> out_samples, mongoclient::SessionPtr session, const Settings& settings,
                  const std::shared_ptr<core::polytick::Ticker>& databases,
                  const std::shared_ptr<core::polytick::Ticker>& tables,
                  const std::shared_ptr<core::polytick::Ticker>& one_sec, const Runner& go);

}  // namespace bm::bm_mongo_metrics::size
