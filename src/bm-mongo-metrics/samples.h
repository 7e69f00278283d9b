// The explain stage between the query-agent link and the upload worker.
//
// A router takes every sample from the link's queue and decides whether it
// is worth explaining; eligible ones go to one explain worker through a queue
// of five (offered without waiting, so a slow explain delays at most five
// samples), everything else straight on to the upload queue. The worker
// explains each sample on its own copy of the database session, attaches the
// plan, sends the no-index metrics, and remembers refused queries and
// refusing databases so that they are not tried again soon. Every sample
// leaves the stage once, explained or not.
//
// Threads: the router and the worker run in tasks of their own; the
// blacklist of query ids is the one thing they share, under its lock.
#pragma once

#include <memory>
#include <string_view>

#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/explain.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "features/features.h"
#include "kit/clock.h"

namespace bm::bm_mongo_metrics {

// The databases that refused an explain, by IDFromString of their name, with
// the time of the refusal: made once for the life of the process (a re-run
// of the stage keeps it); the worker alone uses it.
using RejectedDatabases = core::stats::sketch::lastseen32p::Sketch;
inline constexpr uint64_t kRejectedDatabaseSlots = 2000;
// How long a database that refused is left alone.
inline constexpr uint32_t kRejectedDatabasePause = 3600;

struct ExplainStage {
  // The agent's session, offered once connected; closed when the server
  // cannot explain. Null: none will come.
  kit::ChanPtr<metricagent::Session> sessions;
  kit::ChanPtr<QuerySamplePtr> in;           // from the link
  kit::ChanPtr<QuerySamplePtr> explained;    // to the upload worker
  kit::ChanPtr<Sample> out_samples;          // the no-index metrics
  // Closed at shutdown, when the upload worker may have taken its last
  // batch: a sample or metric that would then wait for room is dropped.
  // Not owned; outlives the stage.
  kit::Chan<kit::Unit>* stop = nullptr;
  std::shared_ptr<features::Feature> feature;  // "Explain Query Samples"
  std::shared_ptr<RejectedDatabases> rejected;
  uint64_t slots = 7500;  // max-sample-slots: the sizes of the id sets
  // Explain for the bad-plan flag only: the plan's text stays empty.
  bool no_json = false;
  uint64_t host = 0;
  kit::Clock* clock = &kit::SystemClock();
};

// The router: returns once `in` is closed and drained and the worker, which
// it starts itself, has passed on the samples it still held.
void handleSamples(const ExplainStage& stage);

// Whether a sample may be explained at all: not truncated, no sample error,
// some text.
bool CanExplain(const api_client::QuerySample& sample);

// Whether a database name holds a character never explained (` ' " \ . ; and space).
bool HasForbiddenCharacter(std::string_view database);

// The admission of a query id on the two id sets: refused while the
// blacklist knows it; a text holding "explain" blacklists an id the
// explained set does not know yet; otherwise admitted (and remembered).
class ExplainAdmission {
 public:
  ExplainAdmission(uint64_t slots, ExplainBlacklist& blacklist)
      : explained_(core::stats::sketch::set::NewSketch(slots)), blacklist_(blacklist) {}
  bool canExplain(std::string_view text, uint64_t id);

 private:
  core::stats::sketch::set::Sketch explained_;
  ExplainBlacklist& blacklist_;
};

}  // namespace bm::bm_mongo_metrics
