#include "bm-mongo-metrics/samples.h"

#include "bm-mongo-metrics/text.h"
#include "core/ident/ident.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "kit/task.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

namespace {

using core::polytick::SendOrLeave;
using core::stats::sketch::lastseen::kSeen;

// The explain queue between the router and the worker.
constexpr size_t kExplainQueueSize = 5;

constexpr std::string_view kForbidden = "`'\"\\.; ";

std::string_view InternalEntry(const api_client::QuerySample& s, const std::string& name) {
  auto it = s.internal.find(name);
  return it == s.internal.end() ? std::string_view() : std::string_view(it->second);
}

// The worker: explains what the router queues, on its own session copy.
class ExplainWorker {
 public:
  ExplainWorker(const ExplainStage& stage, ExplainBlacklist& blacklist) : st_(stage), blacklist_(blacklist) {}

  // Waits for the session, or for the router to close the queue, then works
  // through the queue until it is closed and drained. Without a session
  // (the server cannot explain, or the router closed first) every sample
  // goes on unexplained.
  void Run(kit::Chan<QuerySamplePtr>& queue, kit::Chan<kit::Unit>& closing) {
    metricagent::Session session;
    if (st_.sessions) {
      kit::Select sel;
      sel.Recv<metricagent::Session>(*st_.sessions, [&](std::optional<metricagent::Session> s) {
        if (s) session = *s;
      });
      sel.Recv<kit::Unit>(closing);
      sel.Wait();
    }
    if (session) {
      copy_ = session->Copy();
    } else {
      explains_off_ = true;
    }
    while (auto sample = queue.Recv()) Handle(std::move(*sample));
  }

 private:
  // Waits for room unless the stage is stopping, when the sample is dropped.
  void Pass(QuerySamplePtr s) { (void)SendOrLeave(*st_.explained, std::move(s), *st_.stop); }

  void Handle(QuerySamplePtr s) {
    if (explains_off_) return Pass(std::move(s));
    const std::string& db = s->database;
    if (db.empty() || db == "unknown_database" || db == "null_database") {
      log::Debugln("Can't EXPLAIN query for unknown database");
      return Pass(std::move(s));
    }
    const uint32_t now = core::ts::Now(*st_.clock);
    const uint64_t key = core::ident::IDFromString(db);
    auto refused = st_.rejected->Lookup(key);
    if (refused.certainty == kSeen && refused.time > now - kRejectedDatabasePause) return Pass(std::move(s));

    ExplainRequest req;
    req.query = s->query;
    req.text = s->text ? std::string_view(*s->text) : std::string_view();
    req.raw_bson = InternalEntry(*s, "bson");
    req.database = db;
    req.collection = TrimSpace(InternalEntry(*s, "collection"));
    req.is_find = !InternalEntry(*s, "find").empty();
    req.no_json = st_.no_json;
    auto result = explainQuery(copy_, req, blacklist_);
    if (!result.ok()) return Failed(std::move(s), result.error(), key, now);

    s->plan = std::move(result->json);
    if (result->bad_plan) {
      Sample m;
      m.Host = st_.host;
      m.Timestamp = now;
      PutNoIndexMetrics(m, s->query);
      m.Finish();
      (void)SendOrLeave(*st_.out_samples, std::move(m), *st_.stop);
    }
    if (st_.feature) st_.feature->SetState(features::ServiceState::Ok);
    Pass(std::move(s));
  }

  void Failed(QuerySamplePtr s, const kit::Error& err, uint64_t key, uint32_t now) {
    copy_.Refresh();
    const std::string& db = s->database;
    if (IsExplainError(err, kErrExplainUnsupported)) {
      std::string msg = "Syntax error trying to EXPLAIN sample, disabling EXPLAINs for future samples: " +
                        err.message();
      if (st_.feature) {
        st_.feature->SetStateExtra(features::ServiceState::Unsupported, features::ServiceStateSeverity::Info, msg);
      }
      log::Warnln(msg);
      copy_.Close();
      explains_off_ = true;
    } else if (IsExplainError(err, kErrUnauthorized)) {
      log::Debugf("Rejected by Db blacklist %s", db);
      st_.rejected->Update(key, now);
    } else if (IsExplainError(err, kErrBlacklisted)) {
      log::Debugf("Rejected by Query blacklist %s / %016x", db, s->query);
      blacklist_.Update(s->query);
    } else {
      log::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %v", db, s->query, s->text ? s->text->size() : 0,
                  err);
      s->explain_error.reset();
    }
    Pass(std::move(s));
  }

  const ExplainStage& st_;
  ExplainBlacklist& blacklist_;
  mongoclient::SessionCopy copy_;
  bool explains_off_ = false;
};

}  // namespace

bool CanExplain(const api_client::QuerySample& s) {
  return !s.truncated && s.sample_error.empty() && s.text && !s.text->empty();
}

bool HasForbiddenCharacter(std::string_view database) {
  return database.find_first_of(kForbidden) != std::string_view::npos;
}

bool ExplainAdmission::canExplain(std::string_view text, uint64_t id) {
  if (id == 0) return false;
  if (blacklist_.Lookup(id) == kSeen) {
    blacklist_.Update(id);
    return false;
  }
  if (explained_.Lookup(id) != kSeen && text.find("explain") != std::string_view::npos) {
    blacklist_.Update(id);
    return false;
  }
  explained_.Update(id);
  return true;
}

void handleSamples(const ExplainStage& st) {
  ExplainBlacklist blacklist(st.slots);
  ExplainAdmission admission(st.slots, blacklist);
  auto queue = kit::MakeChan<QuerySamplePtr>(kExplainQueueSize);
  auto closing = kit::MakeChan<kit::Unit>(0);
  ExplainWorker worker(st, blacklist);
  // The worker is part of this task: its panic comes back here (Join) and
  // fails the router, whose supervisor logs it and runs the stage again.
  kit::Task explainer([&] { worker.Run(*queue, *closing); });
  // On every way out the worker is told: it passes on what it still holds.
  // The destructors then wait for it.
  struct Tell {
    kit::Chan<kit::Unit>& closing;
    kit::Chan<QuerySamplePtr>& queue;
    ~Tell() {
      closing.Close();
      queue.Close();
    }
  } tell{*closing, *queue};

  bool worker_running = true;
  for (;;) {
    std::optional<QuerySamplePtr> sample;
    bool worker_ended = false;
    kit::Select sel;
    sel.Recv<QuerySamplePtr>(*st.in, [&](std::optional<QuerySamplePtr> s) { sample = std::move(s); });
    if (worker_running) sel.Recv<kit::Unit>(explainer.Done(), [&](std::optional<kit::Unit>) { worker_ended = true; });
    sel.Wait();
    if (worker_ended) {
      // Only a panic ends the worker while its queue is open.
      explainer.Join();
      worker_running = false;
      continue;
    }
    if (!sample) break;
    QuerySamplePtr s = std::move(*sample);
    if (worker_running && !HasForbiddenCharacter(s->database) && CanExplain(*s) &&
        admission.canExplain(*s->text, s->query)) {
      if (queue->TrySend(s)) continue;
    }
    (void)SendOrLeave(*st.explained, std::move(s), *st.stop);
  }
  closing->Close();
  queue->Close();
  explainer.Join();
}

}  // namespace bm::bm_mongo_metrics
