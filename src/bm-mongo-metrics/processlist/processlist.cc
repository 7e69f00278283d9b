/*
 * Polls MongoDB's currentOp command and turns the running operations into a metrics sample, query
 * digests and events for long-running queries. At each tick RunProcesslistPoller runs the command,
 * DecodeProcessList makes records of the reply, and ProcesslistPoller::Poll sorts them into groups
 * by caller, digest, operation and lock mode. addCurrentOpMetrics then writes the groups as
 * gauges. Between polls the poller remembers only which connections it has already reported as
 * long-running, so a slow query gives one event and not one per tick.
 */
#include "bm-mongo-metrics/processlist/processlist.h"

#include <array>
#include <utility>

#include "bm-mongo-metrics/text.h"
#include "core/ident/ident.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "kit/fmt.h"
#include "kit/saturate.h"
#include "log/log.h"
#include "proto/mongo/digest.h"
#include "queries/queries.h"

namespace bm::bm_mongo_metrics::processlist {

namespace {

using mongoclient::DocView;
using mongoclient::Value;

constexpr std::string_view kPrefix = "mongo.processlist.";
constexpr std::string_view kTotalsPrefix = "mongo.totals.processlist.";

// A value that is no string reads as empty, the same as a missing field.
std::string_view Text(const Value& v) { return v.AsString().value_or(std::string_view()); }

// Lock resources other than the ones named here are ignored.
void DecodeLocks(DocView locks, PlLocksData& out) {
  for (const auto& e : locks) {
    if (e.key == "Global") {
      out.Global = Text(e.value);
    } else if (e.key == "MMAPV1Journal") {
      out.MMAPV1Journal = Text(e.value);
    } else if (e.key == "Database") {
      out.Database = Text(e.value);
    } else if (e.key == "Collection") {
      out.Collection = Text(e.value);
    } else if (e.key == "Metadata") {
      out.Metadata = Text(e.value);
    } else if (e.key == "OpLog") {
      out.OpLog = Text(e.value);
    }
  }
}

// One pass over the operation's elements; a repeated key keeps its last value.
InProgressData DecodeOperation(DocView doc) {
  InProgressData op;
  for (const auto& e : doc) {
    const std::string_view k = e.key;
    const Value& v = e.value;
    if (k == "active") {
      op.Active = v.BoolOr(false);
    } else if (k == "connectionId") {
      op.ConnectionID = v.Int64Or(0);
    } else if (k == "secs_running") {
      op.SecsRunning = v.Int64Or(0);
    } else if (k == "microsecs_running") {
      // Left unset when the field is absent or no integer, so that RunTimeUs can fall back to the
      // whole seconds.
      op.MicroSecsRunning = v.AsInt64();
    } else if (k == "op") {
      op.Op = Text(v);
    } else if (k == "ns") {
      op.Ns = Text(v);
    } else if (k == "query") {
      op.Query = v.AsDoc();
    } else if (k == "locks") {
      // Cleared first, so a repeated "locks" field replaces the earlier one as a whole and the two
      // are not mixed.
      op.Locks = PlLocksData();
      if (auto locks = v.AsDoc()) DecodeLocks(*locks, op.Locks);
    } else if (k == "waitingForLock") {
      op.WaitingForLock = v.BoolOr(false);
    } else if (k == "client") {
      op.Client = Text(v);
    }
  }
  return op;
}

// The name of the mode held on a lock resource; empty for any other text.
std::string_view LockModeName(std::string_view mode) {
  // Case matters: capitals are full locks and small letters are intent locks. An empty result
  // makes addProcess skip the operation for that resource, so locks that are not held produce no
  // metric.
  if (mode == "R") return "shared";
  if (mode == "W") return "exclusive";
  if (mode == "r") return "intent_shared";
  if (mode == "w") return "intent_exclusive";
  return {};
}

// The digest of an active operation into `buf`; false when it has none. Only
// a namespace with exactly one dot names a collection.
bool DigestOperation(const InProgressData& op, std::string& buf) {
  // "shop.orders" gives the collection "orders", while "shop" and "shop.a.b" are refused. On a
  // false return `buf` may already hold the collection prefix, so callers must not use it then.
  buf.clear();
  const size_t dot = op.Ns.find('.');
  if (dot == std::string_view::npos || op.Ns.find('.', dot + 1) != std::string_view::npos) return false;
  const std::string_view collection = TrimSpace(op.Ns.substr(dot + 1));
  // "$cmd" stands for a database command and not a real collection, so it adds no prefix and the
  // query is parsed as a command.
  const bool find = collection != "$cmd";
  if (find && !collection.empty()) {
    buf = proto::mongo::DigestString(collection);
    buf += '.';
  }
  // An operation without a query is parsed as an empty document. Whether it has a digest then
  // depends on the parser finding a method.
  proto::mongo::OrderedDoc query = op.Query ? proto::mongo::OrderedDoc(*op.Query) : proto::mongo::OrderedDoc();
  return !proto::mongo::ParseBSON(std::move(query), buf, find).method.empty();
}

// "Query <id> [on namespace '<ns>' ]has been running for <n> seconds."
std::string LongRunningMessage(uint64_t id, std::string_view ns, double seconds) {
  // Id 255 on "shop.orders" after 12.6 seconds reads "Query 00000000000000ff on namespace
  // 'shop.orders' has been running for 13 seconds."
  std::string msg = kit::Sprintf("Query %016x ", id);
  if (!ns.empty()) {
    msg += "on namespace '";
    msg += ns;
    msg += "' ";
  }
  msg += kit::Sprintf("has been running for %.0f seconds.", seconds);
  return msg;
}

}  // namespace

int64_t InProgressData::RunTimeUs() const {
  // The server's microsecond count wins whenever it is present, even when it is 0. Otherwise 3
  // seconds become 3000000, and a product too large for 64 bits is capped instead of wrapping.
  if (MicroSecsRunning) return *MicroSecsRunning;
  return kit::SaturatingMul(SecsRunning, 1000000);
}

std::vector<InProgressData> DecodeProcessList(DocView reply) {
  std::vector<InProgressData> ops;
  auto inprog = reply.Get("inprog").AsArray();
  if (!inprog) return ops;
  for (const auto& e : *inprog) {
    auto doc = e.value.AsDoc();
    // An entry that is no document still gets a default record, so the total matches the length of
    // the array. Having no client, it is counted as internal by Poll.
    ops.push_back(doc ? DecodeOperation(*doc) : InProgressData());
  }
  return ops;
}

void aggregationsData::addProcess(std::string_view family, bool unknown, std::string_view key,
                                  const InProgressData& op) {
  // Returning before the lookup also keeps a family from being created with nothing in it.
  if (key.empty()) return;
  auto fam = families_.find(family);
  if (fam == families_.end()) fam = families_.emplace(std::string(family), std::map<std::string, familyData>()).first;
  // Keys are scrubbed before the lookup, so two keys that scrub to the same name share one entry
  // and their counts add up.
  familyData& d = fam->second[core::telemetry::ScrubMetricNameComponent(key)];
  d.count++;
  // An inactive operation raises only the count, and perhaps blocked. Run time is added for active
  // operations with a digest, so time_us leaves out the unknown ones.
  if (unknown) {
    d.unknown++;
  } else if (op.Active) {
    d.active++;
    d.timeUs = kit::SaturatingAdd(d.timeUs, op.RunTimeUs());
  }
  if (op.WaitingForLock) d.blocked++;
}

void addCurrentOpMetrics(Sample& sample, const aggregationsData& aggregations) {
  using core::telemetry::kGauge;
  // Pairs a metric suffix with the counter it reads. The active and unknown suffixes are kept for
  // callers, because the other families are only given active operations that have a digest.
  struct Suffix {
    std::string_view name;
    int64_t familyData::*field;
    bool callers_only;
  };
  static constexpr std::array<Suffix, 5> kSuffixes = {{
      {".count", &familyData::count, false},
      {".time_us", &familyData::timeUs, false},
      {".blocked", &familyData::blocked, false},
      {".active", &familyData::active, true},
      {".unknown", &familyData::unknown, true},
  }};
  std::string name;
  for (const auto& [family, keys] : aggregations.families()) {
    if (keys.empty()) continue;
    const bool callers = family == "callers";
    std::array<double, kSuffixes.size()> sums{};
    for (const auto& [key, data] : keys) {
      name.assign(kPrefix).append(family).append(".").append(key);
      // The name up to here is kept and only the suffix is replaced, so
      // "mongo.processlist.op.query" becomes "mongo.processlist.op.query.count" and then
      // "mongo.processlist.op.query.time_us" in the same buffer.
      const size_t stem = name.size();
      for (size_t i = 0; i < kSuffixes.size(); ++i) {
        if (kSuffixes[i].callers_only && !callers) continue;
        const double v = static_cast<double>(data.*kSuffixes[i].field);
        sums[i] += v;
        name.resize(stem);
        name.append(kSuffixes[i].name);
        sample.Put(name, v, kGauge);
      }
    }
    // The totals add up the keys of one family. An operation appears in several families, so
    // totals of different families must not be added together.
    for (size_t i = 0; i < kSuffixes.size(); ++i) {
      if (kSuffixes[i].callers_only && !callers) continue;
      name.assign(kTotalsPrefix).append(family).append(kSuffixes[i].name);
      sample.Put(name, sums[i], kGauge);
    }
  }
}

std::optional<ProcesslistPoll> ProcesslistPoller::Poll(std::span<const InProgressData> ops, Tick tick) {
  // An empty list gives no sample at all, and the connections already reported stay remembered for
  // the next poll.
  if (ops.empty()) return std::nullopt;
  ProcesslistPoll out;
  aggregationsData agg;
  // The first four split the operations without overlap: 10 operations may be 2 internal, 3
  // inactive, 4 active and 1 unknown. Blocked is counted across the last three of these groups, so
  // it is not part of that sum.
  int64_t internal = 0, inactive = 0, active = 0, unknown = 0, blocked = 0;
  std::set<int64_t> over_threshold;
  const int64_t threshold_ns = options_.long_running_threshold.count();
  std::string buf;
  std::string id_text;
  for (const InProgressData& op : ops) {
    // An operation without a client belongs to the server itself. It is left out of the groups and
    // of the blocked count.
    if (op.Client.empty()) {
      internal++;
      continue;
    }
    if (op.WaitingForLock) blocked++;
    // The port is cut off so that connections from one host share a key: "app1:51234" becomes
    // "app1". Without a colon the whole text is kept.
    const std::string_view host = op.Client.substr(0, op.Client.find(':'));
    if (!op.Active) {
      agg.addProcess("callers", false, host, op);
      inactive++;
      continue;
    }
    if (!DigestOperation(op, buf)) {
      agg.addProcess("callers", true, host, op);
      unknown++;
      continue;
    }
    const uint64_t id = core::ident::IDFromString(buf);
    // The digest text goes out along with its id, since the metrics and events below carry only
    // the id. An empty sink turns this off.
    if (digests_) digests_(api_client::Query{id, 0, "", buf});
    id_text = kit::Sprintf("%016x", id);
    agg.addProcess("callers", false, host, op);
    agg.addProcess("query", false, id_text, op);
    agg.addProcess("op", false, op.Op, op);
    agg.addProcess("lock.collection", false, LockModeName(op.Locks.Collection), op);
    agg.addProcess("lock.database", false, LockModeName(op.Locks.Database), op);
    agg.addProcess("lock.global", false, LockModeName(op.Locks.Global), op);
    agg.addProcess("lock.mmapv1journal", false, LockModeName(op.Locks.MMAPV1Journal), op);
    agg.addProcess("lock.metadata", false, LockModeName(op.Locks.Metadata), op);
    agg.addProcess("lock.oplog", false, LockModeName(op.Locks.OpLog), op);

    // Compared in whole microseconds: run_us * 1000 > threshold_ns exactly
    // when run_us > threshold_ns / 1000 (rounded down), with no overflow.
    if (threshold_ns > 0 && op.ConnectionID > 0 && op.RunTimeUs() > threshold_ns / 1000) {
      // Recorded before the check for an earlier report, because the clean-up at the end forgets
      // connections missing from this set. Recording only new ones would report a slow query again
      // every second poll.
      over_threshold.insert(op.ConnectionID);
      if (!reportedLongRunning_.contains(op.ConnectionID)) {
        auto uuid = core::uuid::Rand();
        if (!uuid.ok()) {
          // Tried again at the next poll, since the connection stays unreported.
          log::Warnf("failed to send '%s' event: %v", "Long Running Query", uuid.error());
        } else {
          // Marked only once the event has its uuid. Two slow operations on one connection in the
          // same poll therefore give a single event, for the first of them.
          reportedLongRunning_.insert(op.ConnectionID);
          const double seconds = static_cast<double>(op.RunTimeUs()) / 1e6;
          Event ev;
          ev.start = core::ts::Now(*options_.clock);
          ev.uuid = std::move(uuid).value();
          ev.host = options_.host;
          ev.type = "Long Running Query";
          ev.level = "info";
          ev.metric = kit::Sprintf("host.queries.q.%016x.time_us", id);
          ev.duration = seconds;
          ev.digest = id;
          ev.message = LongRunningMessage(id, op.Ns, seconds);
          out.events.push_back(std::move(ev));
        }
      }
    }
    active++;
  }

  out.sample.Host = options_.host;
  out.sample.Timestamp = core::ts::FromTime(tick);
  addCurrentOpMetrics(out.sample, agg);
  using core::telemetry::kGauge;
  // Counts the entries of the reply, so it equals internal, inactive, active and unknown together.
  out.sample.Put("mongo.processlist.total_inprog", static_cast<double>(ops.size()), kGauge);
  out.sample.Put("mongo.processlist.total_active", static_cast<double>(active), kGauge);
  out.sample.Put("mongo.processlist.total_inactive", static_cast<double>(inactive), kGauge);
  out.sample.Put("mongo.processlist.total_unknown", static_cast<double>(unknown), kGauge);
  out.sample.Put("mongo.processlist.total_internal", static_cast<double>(internal), kGauge);
  out.sample.Put("mongo.processlist.total_blocked", static_cast<double>(blocked), kGauge);
  out.sample.Finish();

  // An episode ends with the first poll in which the connection is not over.
  std::erase_if(reportedLongRunning_, [&](int64_t id) { return !over_threshold.contains(id); });
  return out;
}

mongoclient::Document CurrentOpCommand() {
  // The command name has to be the first field, as MongoDB reads the command from there. With
  // "$all" the reply also covers idle connections and system operations, which supply the inactive
  // and internal counts.
  return mongoclient::DocBuilder().Int32("currentOp", 1).Bool("$all", true).Finish();
}

void RunProcesslistPoller(kit::Chan<Sample>& out_samples, kit::Chan<Tick>& ticks, const mongoclient::Session& session,
                          const DigestSink& digests, kit::Chan<Event>& events, checkin::State& state,
                          const ProcesslistOptions& options) {
  // One session copy, one command and one poller serve the whole loop. The poller must outlive a
  // single tick because it holds the connections already reported.
  mongoclient::SessionCopy copy = session.Copy();
  const mongoclient::Document command = CurrentOpCommand();
  ProcesslistPoller poller(options, digests);
  // Closing the tick channel ends the loop.
  while (auto tick = ticks.Recv()) {
    auto reply = copy.RunAdmin(command);
    if (!reply.ok()) {
      const kit::Error err = reply.error();
      (void)state.Error("");
      // A server's code comes from its reply, so 13390 stays 13390 (retried).
      if (err.code() == 13) {
        log::Warnf("getProcesslist: no privileges for currentOp; exiting");
        return;
      }
      // A server without the command cannot be polled either. The warning replaces the error set
      // just above, so this ends as a lesser state than missing privileges.
      if (err.code() == 59) {
        (void)state.Warn("");
        log::Warnf("getProcesslist: currentOp unsupported; exiting");
        return;
      }
      if (err.code() > 0) {
        log::Warnf("getProcesslist(...) [%d]: %v", err.code(), err);
      } else {
        log::Warnln("getProcesslist(...):", err);
      }
      // Other failures skip this tick without a sample and are tried again at the next one, on a
      // refreshed session copy.
      copy.Refresh();
      continue;
    }
    // The records refer to the bytes of the reply, which therefore has to stay alive until Poll
    // has returned.
    const std::vector<InProgressData> ops = DecodeProcessList(reply->view());
    std::optional<ProcesslistPoll> poll = poller.Poll(ops, *tick);
    // A successful reply that lists no operations counts as an error, and the session is kept as
    // it is.
    if (!poll) {
      (void)state.Error("");
      continue;
    }
    for (Event& ev : poll->events) {
      // Events go out before the sample of the same poll. A false return means the poller is to
      // leave, and whatever has not been sent by then is dropped.
      if (!core::polytick::SendOrLeave(events, std::move(ev), ticks)) return;
    }
    if (!core::polytick::SendOrLeave(out_samples, std::move(poll->sample), ticks)) return;
    (void)state.Ok();
  }
}

void getProcesslist(kit::Chan<Sample>& out_samples, kit::Chan<Tick>& ticks, const mongoclient::Session& session,
                    std::shared_ptr<queries::DigestQueue> digests, kit::Chan<Event>& events, checkin::State& state,
                    const ProcesslistOptions& options) {
  // Without a queue the sink stays empty, which Poll checks before calling it, so metrics and
  // events still work.
  DigestSink sink;
  if (digests) {
    // The sink holds a share of the queue, which keeps it alive while the poller runs. The result
    // of queueing is ignored, so a digest that is not accepted does not disturb the poll.
    sink = [digests = std::move(digests)](const api_client::Query& q) { (void)digests->QueueQueryDigest(q); };
  }
  RunProcesslistPoller(out_samples, ticks, session, sink, events, state, options);
}

}  // namespace bm::bm_mongo_metrics::processlist
