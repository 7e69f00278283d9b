// The flattening of a status into "mongo.status." metrics, section by
// section. Every table row is one metric: the member's key in its section,
// the metric's suffix and its type. Sections the reply lacks still give their
// names, with zeros, unless said otherwise.
#include <array>
#include <string>
#include <string_view>

#include "bm-mongo-metrics/status/read.h"
#include "bm-mongo-metrics/status/status.h"
#include "kit/saturate.h"

namespace bm::bm_mongo_metrics::status {

namespace {

using namespace detail;
using core::telemetry::kCounter;
using core::telemetry::kGauge;
using core::telemetry::ScrubMetricName;

// Fourth field of a Row, set on the two rows whose value is an average or a ratio. The other rows
// leave it out and take the Row's own default.
constexpr bool kFloat = true;

constexpr Row kAsserts[] = {
    {"regular", "regular", kCounter},
    {"warning", "warning", kCounter},
    {"msg", "msg", kCounter},
    {"user", "user", kCounter},
    {"rollovers", "rollovers", kGauge},
};

// since_last_finished_ms is derived below.
constexpr Row kBackgroundFlushing[] = {
    {"flushes", "flushes", kCounter},
    {"total_ms", "total_ms", kCounter},
    {"average_ms", "average_ms", kGauge, kFloat},
    {"last_ms", "last_ms", kGauge},
};

constexpr Row kConnections[] = {
    {"current", "current", kGauge},
    {"available", "available", kGauge},
    {"totalCreated", "total_created", kCounter},
};

// All of these are gauges, even the counts: the server reports this section for its latest
// journaling interval, not as running totals since it started. A dot in a key leads into a nested
// document, so "timeMs.dt" is the member "dt" of "timeMs".
constexpr Row kDur[] = {
    {"commits", "commits", kGauge},
    {"journaledMB", "journaled_mb", kGauge},
    {"writeToDataFilesMB", "write_to_data_files_mb", kGauge},
    {"compression", "compression", kGauge},
    {"commitsInWriteLock", "commits_in_write_lock", kGauge},
    {"earlyCommits", "early_commits", kGauge},
    {"timeMs.dt", "time_ms.dt", kGauge},
    {"timeMs.prepLogBuffer", "time_ms.prep_log_buffer", kGauge},
    {"timeMs.writeToJournal", "time_ms.write_to_journal", kGauge},
    {"timeMs.writeToDataFiles", "time_ms.write_to_data_files", kGauge},
    {"timeMs.remapPrivateView", "time_ms.remap_private_view", kGauge},
};

constexpr Row kExtraInfo[] = {
    {"heap_usage_bytes", "heap_usage_bytes", kGauge},
    {"page_faults", "page_faults", kCounter},
};

// The suffixes of the two times add the unit, microseconds, which the server's keys do not show.
// AddStatusMetrics reads three of the queue and client members a second time for
// "inflight_ops.total".
constexpr Row kGlobalLock[] = {
    {"totalTime", "total_time_us", kCounter},
    {"lockTime", "lock_time_us", kCounter},
    {"currentQueue.total", "current_queue.total", kGauge},
    {"currentQueue.readers", "current_queue.readers", kGauge},
    {"currentQueue.writers", "current_queue.writers", kGauge},
    {"activeClients.total", "active_clients.total", kGauge},
    {"activeClients.readers", "active_clients.readers", kGauge},
    {"activeClients.writers", "active_clients.writers", kGauge},
};

// The ratio is the one row marked kFloat: a value such as 0.25 would have nothing left once cut to
// a whole number.
constexpr Row kIndexCounters[] = {
    {"accesses", "accesses", kCounter},
    {"hits", "hits", kCounter},
    {"misses", "misses", kCounter},
    {"resets", "resets", kCounter},
    {"missRatio", "miss_ratio", kGauge, kFloat},
};

constexpr Row kNetwork[] = {
    {"bytesIn", "bytes_in", kCounter},
    {"bytesOut", "bytes_out", kCounter},
    {"numRequests", "num_requests", kCounter},
};

// Also "opcountersRepl"; only "opcounters" adds the total.
constexpr Row kOpcounters[] = {
    {"insert", "insert", kCounter},
    {"query", "query", kCounter},
    {"update", "update", kCounter},
    {"delete", "delete", kCounter},
    {"getmore", "getmore", kCounter},
    {"command", "command", kCounter},
};

// The section's own totals, and each database's entry.
constexpr Row kRecordStats[] = {
    {"accessesNotInMemory", "accesses_not_in_memory", kCounter},
    {"pageFaultExceptionsThrown", "page_fault_exceptions_thrown", kCounter},
};

constexpr Row kMem[] = {
    {"bits", "bits", kGauge},
    {"resident", "resident", kGauge},
    {"virtual", "virtual", kGauge},
    {"mapped", "mapped", kGauge},
    {"mappedWithJournal", "mapped_with_journal", kGauge},
};

// "metrics"."cursor" when it is there ...
constexpr Row kCursor[] = {
    {"timedOut", "cursor.timed_out", kCounter},
    {"open.noTimeout", "cursor.open.no_timeout", kGauge},
    {"open.pinned", "cursor.open.pinned", kGauge},
    {"open.multiTarget", "cursor.open.multitarget", kGauge},
    {"open.singleTarget", "cursor.open.singletarget", kGauge},
    {"open.total", "cursor.open.total", kGauge},
};

// ... else the top-level "cursors" of older servers (zeros when absent too).
constexpr Row kDeprecatedCursors[] = {
    {"timedOut", "cursor.timed_out", kCounter},
    {"totalNoTimeout", "cursor.open.no_timeout", kGauge},
    {"pinned", "cursor.open.pinned", kGauge},
    {"totalOpen", "cursor.open.total", kGauge},
};

// Keys are paths below "metrics", and suffixes are their snake case forms. Only the three
// "repl.buffer" rows are gauges, since a buffer's fill can fall again; the others are running
// totals.
constexpr Row kMetrics[] = {
    {"document.deleted", "document.deleted", kCounter},
    {"document.inserted", "document.inserted", kCounter},
    {"document.returned", "document.returned", kCounter},
    {"document.updated", "document.updated", kCounter},
    {"getLastError.wtime.num", "get_last_error.wtime.num", kCounter},
    {"getLastError.wtime.totalMillis", "get_last_error.wtime.total_millis", kCounter},
    {"getLastError.wtimeouts", "get_last_error.wtimeouts", kCounter},
    {"operation.fastmod", "operation.fastmod", kCounter},
    {"operation.idhack", "operation.idhack", kCounter},
    {"operation.scanAndOrder", "operation.scan_and_order", kCounter},
    {"queryExecutor.scanned", "query_executor.scanned", kCounter},
    {"queryExecutor.scannedObjects", "query_executor.scanned_objects", kCounter},
    {"record.moves", "record.moves", kCounter},
    {"repl.apply.batches.num", "repl.apply.batches.num", kCounter},
    {"repl.apply.batches.totalMillis", "repl.apply.batches.total_millis", kCounter},
    {"repl.apply.ops", "repl.apply.ops", kCounter},
    {"repl.buffer.count", "repl.buffer.count", kGauge},
    {"repl.buffer.maxSizeBytes", "repl.buffer.max_size_bytes", kGauge},
    {"repl.buffer.sizeBytes", "repl.buffer.size_bytes", kGauge},
    {"repl.network.bytes", "repl.network.bytes", kCounter},
    {"repl.network.getmores.num", "repl.network.getmores.num", kCounter},
    {"repl.network.getmores.totalMillis", "repl.network.getmores.total_millis", kCounter},
    {"repl.network.ops", "repl.network.ops", kCounter},
    {"repl.network.readersCreated", "repl.network.readers_created", kCounter},
    {"repl.oplog.insert.num", "repl.oplog.insert.num", kCounter},
    {"repl.oplog.insert.totalMillis", "repl.oplog.insert.total_millis", kCounter},
    {"repl.oplog.insertBytes", "repl.oplog.insert_bytes", kCounter},
    {"repl.preload.docs.num", "repl.preload.docs.num", kCounter},
    {"repl.preload.docs.totalMillis", "repl.preload.docs.total_millis", kCounter},
    {"repl.preload.indexes.num", "repl.preload.indexes.num", kCounter},
    {"repl.preload.indexes.totalMillis", "repl.preload.indexes.total_millis", kCounter},
    {"ttl.deletedDocuments", "ttl.deleted_documents", kCounter},
    {"ttl.passes", "ttl.passes", kCounter},
};

// Only when "metrics"."storage" is there.
constexpr Row kStorage[] = {
    {"freelist.search.bucketExhausted", "storage.freelist.search.bucket_exhausted", kCounter},
    {"freelist.search.requests", "storage.freelist.search.requests", kCounter},
    {"freelist.search.scanned", "storage.freelist.search.scanned", kCounter},
};

// The 2.4 lock layout: two times per entry, each for four modes.
struct Pair {
  // The member's name in the reply. Case matters: "R" and "r" are different lock modes.
  std::string_view key;
  // The part of the metric's name. A group's suffix ends in "." because the mode's suffix is
  // appended to it directly.
  std::string_view suffix;
};
constexpr Pair kLocks24Times[] = {
    {"timeLockedMicros", "time_locked_us."},
    {"timeAcquiringMicros", "time_acquiring_us."},
};
// Upper case stands for the global lock and lower case for a database's lock. With the two times
// above, each entry gives 2 x 4 = 8 points.
constexpr Pair kLocks24Modes[] = {{"R", "global_r"}, {"W", "global_w"}, {"r", "db_r"}, {"w", "db_w"}};

// The 3.0 layout: four counts per lock type, each for four modes.
constexpr Pair kLocks30Counts[] = {
    {"acquireCount", "acquire_count."},
    {"acquireWaitCount", "acquire_wait_count."},
    {"deadlockCount", "deadlock_count."},
    {"timeAcquiringMicros", "time_acquiring_us."},
};
// The same four letters as in the 2.4 layout but with other meanings, so the two tables cannot be
// shared. With four counts, each lock type gives 4 x 4 = 16 points.
constexpr Pair kLocks30Modes[] = {
    {"R", "shared"}, {"W", "exclusive"}, {"r", "intent_shared"}, {"w", "intent_exclusive"}};

// Every pair of (group, mode) of one lock entry, all counters.
template <size_t G, size_t M>
void PutLockEntry(PointWriter& w, DocView entry, const Pair (&groups)[G], const Pair (&modes)[M]) {
  std::string suffix;
  for (const Pair& g : groups) {
    // A group missing from the entry does not end the loop: its four points are still put, so the
    // set of names stays the same from poll to poll.
    const DocView group = SubDoc(entry, g.key);
    for (const Pair& m : modes) {
      // assign() drops the previous name and reuses the buffer. For example "time_locked_us." and
      // "db_r" give "time_locked_us.db_r".
      suffix.assign(g.suffix).append(m.suffix);
      w.Put(suffix, static_cast<double>(ToInt(Last(group, m.key))), kCounter);
    }
  }
}

// Puts the lock section in the layout that `mode` names. For a mode other than these two it puts
// nothing, not even zeros, unlike the sections read through plain rows.
void AddLocks(PointWriter& w, DocView locks, LockMode mode) {
  if (mode == LockMode::kV24) {
    {
      // The inner braces end this scope before the loop opens "database."; otherwise the
      // databases' names would nest under "totals.".
      PointWriter::Scope totals(w, "totals.");
      // The 2.4 layout keeps the global lock under a key that is literally ".", so here the dot is
      // a name and not a path separator.
      PutLockEntry(w, SubDoc(locks, "."), kLocks24Times, kLocks24Modes);
    }
    for (const auto& e : locks) {
      // The "." entry has already been put as the totals, and counting it as a database would
      // report it twice. Members that are not documents hold no lock times.
      if (e.key == "." || !IsDoc(e.value)) continue;
      PointWriter::Scope db(w, "database.", ScrubMetricName(e.key), ".");
      PutLockEntry(w, *e.value.AsDoc(), kLocks24Times, kLocks24Modes);
    }
  } else if (mode == LockMode::kV30) {
    for (const auto& e : locks) {
      if (!IsDoc(e.value)) continue;
      // In this layout the outer key is a lock type, not a database, so the name has no
      // "database." part and there are no totals.
      PointWriter::Scope type(w, ScrubMetricName(e.key), ".");
      PutLockEntry(w, *e.value.AsDoc(), kLocks30Counts, kLocks30Modes);
    }
  }
}

// Both times come from the same reply and so from the server's clock; a difference between that
// clock and the agent's does not distort the age.
void AddBackgroundFlushing(PointWriter& w, DocView bf, const Value& local_time) {
  PutRows(w, bf, kBackgroundFlushing);
  // The age of the last flush, when the server said when it was.
  const auto finished = Last(bf, "last_finished").AsDateTime();
  const auto now = local_time.AsDateTime();
  if (finished && now) {
    // Subtracting in 128 bits keeps two extreme 64-bit dates from overflowing. With a local time
    // of 10500 and a last flush at 10000 the value is 500; a flush dated after the local time
    // gives a negative one. If either date is missing, the metric is left out instead of being put
    // as 0.
    w.Put("since_last_finished_ms", static_cast<double>(static_cast<__int128>(*now) - *finished), kGauge);
  }
}

// The section mixes its own numbers with one document per database, so it is read twice: first by
// the row keys for the totals, then member by member for the documents.
void AddRecordStats(PointWriter& w, DocView section) {
  {
    PointWriter::Scope totals(w, "totals.");
    PutRows(w, section, kRecordStats);
  }
  for (const auto& e : section) {
    if (!IsDoc(e.value)) continue;  // the totals' own numbers
    PointWriter::Scope db(w, "database.", ScrubMetricName(e.key), ".");
    PutRows(w, *e.value.AsDoc(), kRecordStats);
  }
}

void AddMetrics(PointWriter& w, DocView metrics, DocView deprecated_cursors) {
  // The presence of the document decides, not its contents: once "cursor" is a document, the older
  // section is ignored even if members are missing from the newer one.
  if (IsDoc(Last(metrics, "cursor"))) {
    PutRows(w, SubDoc(metrics, "cursor"), kCursor);
  } else {
    // The older section has no multi-target or single-target counts, so those two names do not
    // appear at all for such servers.
    PutRows(w, deprecated_cursors, kDeprecatedCursors);
  }
  PutRows(w, metrics, kMetrics);
  // Without this check PutRows would give zeros for servers that have no such section.
  if (IsDoc(Last(metrics, "storage"))) PutRows(w, SubDoc(metrics, "storage"), kStorage);
}

// The top-level members the flattening reads, found in one pass over the
// reply (it is large: most of it is sections no metric comes from).
enum Member : size_t {
  // Each enumerator is an index into both kMemberKeys and Members::values, so the order here must
  // match the order of the keys.
  kAssertsM, kBackgroundFlushingM, kConnectionsM, kDurM, kExtraInfoM, kGlobalLockM, kIndexCountersM, kNetworkM,
  kOpcountersM, kOpcountersReplM, kRecordStatsM, kMemM, kMetricsM, kCursorsM, kLocksM, kLocalTimeM,
  // kMemberCount has to stay last, as it sizes both arrays.
  kWriteBacksQueuedM, kMemberCount
};
// A key left out here would still compile, with an empty key at the end, and every section after
// the gap would read its neighbour's member. Add a key and its enumerator at the same position.
constexpr std::string_view kMemberKeys[kMemberCount] = {
    "asserts", "backgroundFlushing", "connections", "dur", "extra_info", "globalLock", "indexCounters", "network",
    "opcounters", "opcountersRepl", "recordStats", "mem", "metrics", "cursors", "locks", "localTime",
    "writeBacksQueued"};

struct Members {
  // The keys are plain strings, so the function that extracts the key from a table element returns
  // it unchanged; for the opcounter rows it returns the row's key.
  explicit Members(DocView reply) {
    Collect(reply, kMemberKeys, [](std::string_view k) { return k; }, values);
  }
  // The member as a document; empty when absent or of another type.
  DocView Doc(Member m) const { return IsDoc(values[m]) ? *values[m].AsDoc() : DocView(); }
  Value values[kMemberCount];
};

}  // namespace

// `prefix` must end in ".", because the section names are appended to it directly.
void AddStatusMetrics(Sample& sample, const ServerStatus& status, std::string_view prefix) {
  const Members m(status.Reply.view());
  PointWriter w(sample, prefix);
  // The scope ends when the lambda returns, so one section's name never carries over into the
  // next.
  auto section = [&](std::string_view part, Member member, std::span<const Row> rows) {
    PointWriter::Scope s(w, part);
    PutRows(w, m.Doc(member), rows);
  };
  section("asserts.", kAssertsM, kAsserts);
  {
    PointWriter::Scope bf(w, "background_flushing.");
    // The local time goes in as a raw value because it is a date; Doc() would turn it into an
    // empty document.
    AddBackgroundFlushing(w, m.Doc(kBackgroundFlushingM), m.values[kLocalTimeM]);
  }
  section("connections.", kConnectionsM, kConnections);
  section("dur.", kDurM, kDur);
  section("extra_info.", kExtraInfoM, kExtraInfo);
  section("global_lock.", kGlobalLockM, kGlobalLock);
  section("index_counters.", kIndexCountersM, kIndexCounters);
  section("network.", kNetworkM, kNetwork);

  {
    PointWriter::Scope opw(w, "opcounters.");
    const DocView ops = m.Doc(kOpcountersM);
    PutRows(w, ops, kOpcounters);
    Value counts[std::size(kOpcounters)];
    // Uses the same table as the rows above, so an operation added to kOpcounters also enters the
    // total.
    Collect(ops, kOpcounters, [](const Row& r) { return r.key; }, counts);
    int64_t total = 0;
    // Saturating, so that huge counts from the server stop at the limit instead of overflowing.
    // Inserts of 5 and queries of 7 with nothing else give 12.
    for (const Value& v : counts) total = kit::SaturatingAdd(total, ToInt(v));
    w.Put("total", static_cast<double>(total), kCounter);
  }

  section("opcounters_repl.", kOpcountersReplM, kOpcounters);
  {
    PointWriter::Scope rs(w, "record_stats.");
    AddRecordStats(w, m.Doc(kRecordStatsM));
  }
  section("mem.", kMemM, kMem);
  {
    PointWriter::Scope mw(w, "metrics.");
    AddMetrics(w, m.Doc(kMetricsM), m.Doc(kCursorsM));
  }
  // Gets the sample and a full prefix, since it does not write through `w` and the scopes opened
  // there would not apply to it.
  AddWiredTigerStats(sample, status, std::string(prefix) + "wired_tiger.");
  {
    PointWriter::Scope lw(w, "locks.");
    AddLocks(w, m.Doc(kLocksM), status.LocksVersion);
  }

  const DocView global = m.Doc(kGlobalLockM);
  // Operations waiting for the lock plus those running: 3 queued, 2 active readers and 1 active
  // writer give 6. Each number becomes a double before the addition, so the sum cannot overflow an
  // integer.
  const double inflight = static_cast<double>(ToInt(Lookup(global, "currentQueue.total"))) +
                          static_cast<double>(ToInt(Lookup(global, "activeClients.readers"))) +
                          static_cast<double>(ToInt(Lookup(global, "activeClients.writers")));
  w.Put("inflight_ops.total", inflight, kGauge);
  // Put as 1 or 0; a missing member or one that is not a boolean counts as false.
  w.Put("write_backs_queued", m.values[kWriteBacksQueuedM].AsBool().value_or(false) ? 1 : 0, kGauge);
}

}  // namespace bm::bm_mongo_metrics::status
