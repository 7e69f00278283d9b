// The explain of one query sample: the sampled find rebuilt from the raw
// query document the query agent captured, the server's plan for it in
// "queryPlanner" verbosity (the query is not run), whether that plan scans
// the collection without an index, which index would serve the query's
// conditions and whether the collection has one like it, all written as one
// JSON text that travels with the sample as its plan.
//
// Queries that must not or cannot be explained come back as the three errors
// below, on which the explain worker decides what to remember.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/stats/sketch/set/set.h"
#include "core/telemetry/telemetry.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

// The query or its database must not be explained.
inline constexpr std::string_view kErrBlacklisted = "blacklisted database or query";
// The server refused the explain for lack of rights on the database.
inline constexpr std::string_view kErrUnauthorized = "unauthorized (db)";
// The server answers with execution statistics: it cannot plan without running.
inline constexpr std::string_view kErrExplainUnsupported =
    "MongoDB server does not support explain in queryPlanner mode";

// Whether `err` is the one of the three above named by `which`.
inline bool IsExplainError(const kit::Error& err, std::string_view which) {
  return err && err.message() == which;
}

// The query ids never to explain, shared by the explain router and worker:
// a set sketch under one lock, taken for every operation. Any thread.
class ExplainBlacklist {
 public:
  // Panics for a size the sketch cannot serve (see set::NewSketch).
  explicit ExplainBlacklist(uint64_t n) : set_(core::stats::sketch::set::NewSketch(n)) {}
  core::stats::sketch::set::SeenCertainty Update(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return set_.Update(id);
  }
  core::stats::sketch::set::SeenCertainty Lookup(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return set_.Lookup(id);
  }

 private:
  std::mutex mu_;
  core::stats::sketch::set::Sketch set_;
};

// What the worker hands over of one sample.
struct ExplainRequest {
  uint64_t query = 0;           // the sample's query id
  std::string_view text;        // its text, for a debug line only
  std::string_view raw_bson;    // the captured query document ("bson")
  std::string_view database;
  std::string_view collection;  // trimmed ("collection")
  bool is_find = false;         // the captured operation was a find ("find")
  bool no_json = false;         // compute the bad-plan flag, write no JSON
};

struct ExplainResult {
  std::string json;  // empty with no_json
  bool bad_plan = false;
};

// Explains one sample on `session` (the caller's own copy): lists the
// collection's indexes too unless `no_json`. Refusals add the query id to
// `blacklist` where the rebuild says so. Errors: the three above, "invalid
// response from explain(): ..." and "explain() failed: <errmsg>" for replies
// that say nothing usable, and the client's own.
kit::Result<ExplainResult> explainQuery(mongoclient::SessionCopy& session, const ExplainRequest& request,
                                        ExplainBlacklist& blacklist);

// ---- the steps, exposed for their tests

// The find a sample ran: its collection and conditions (the filter alone; a
// find's sort, projection, limit and other options never count as
// conditions).
struct RebuiltQuery {
  std::string collection;
  mongoclient::Document conditions;
};
// Why a sample is not explained: the DEBUG (or, for an undecodable
// document, WARN) line to log, empty for none, and whether the query id
// goes on the blacklist.
struct QueryRefusal {
  std::string log_line;
  bool warn = false;
  bool blacklist = false;
};
std::variant<RebuiltQuery, QueryRefusal> RebuildQuery(const ExplainRequest& request);

// The refusal or failure a reply holds, none when it holds a plan to read.
kit::Error CheckExplainReply(const mongoclient::Document& reply);

// True when the plan scans the collection (a "COLLSCAN" stage anywhere)
// and uses no index ("IXSCAN", "AND_HASH" or "AND_SORTED" nowhere).
bool analyzePlan(const mongoclient::Value& winning_plan);

// The fields of the index that would serve `parsed_query`, most selective
// conditions first (equality, then $in, then ranges); empty when none can
// be suggested.
std::vector<std::string> getPlanIndex(const mongoclient::Value& parsed_query);

// One index of a collection as the service reads it. Key fields are written
// as the name (ascending), "-" + name (descending) or "$<kind>:" + name (a
// special kind: "$hashed:a"); a text index lists "$text:" + each weighted
// field.
struct IndexDescription {
  std::vector<std::string> Key;
  bool Unique = false;
  bool DropDups = false;
  bool Background = false;
  bool Sparse = false;
  int64_t ExpireAfter = 0;  // nanoseconds
  std::string Name;
  int64_t Min = 0;  // only when min and max are whole numbers
  int64_t Max = 0;
  double Minf = 0;
  double Maxf = 0;
  double BucketSize = 0;
  int64_t Bits = 0;
  std::string DefaultLanguage;
  std::string LanguageOverride;
  std::optional<std::map<std::string, int64_t>> Weights;  // text indexes
};
IndexDescription DescribeIndex(mongoclient::DocView index);

// Whether an index with `key` serves `suggestion`: the suggested fields are a
// prefix of its key fields, direction and "$hashed:" aside.
bool cmpIndexes(const std::vector<std::string>& suggestion, const std::vector<std::string>& key);

struct IndexCheck {
  std::vector<std::string> suggestion;
  bool exists = false;      // ["_id"], or an index serves it
  bool listed = false;      // the collection's indexes were read and it has some
  std::vector<IndexDescription> indexes;  // by name
};
using IndexLister = std::function<kit::Result<std::vector<mongoclient::Document>>()>;
IndexCheck getIndexes(const mongoclient::Value& parsed_query, const IndexLister& list);

// The explain JSON of a planner section (`queryPlanner` of the reply).
kit::Result<std::string> ExplainJson(mongoclient::DocView planner, std::string_view collection,
                                     const IndexCheck& indexes, bool bad_plan);

// The two no-index metrics of a query that scans without an index.
void PutNoIndexMetrics(core::telemetry::Sample& sample, uint64_t query);

}  // namespace bm::bm_mongo_metrics
