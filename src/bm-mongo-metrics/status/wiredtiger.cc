// The WiredTiger statistics of a status: the engine's own phrases, picked
// and named by the tables below. Each table row is one statistic: its key in
// the reply, the metric's suffix and its type (and, for four times the engine
// gives in milliseconds, the factor to microseconds). Statistics no row names
// are ignored. Rows stay on one line each, however long, so that a table
// reads row by row.
#include <array>
#include <span>
#include <string_view>

#include "bm-mongo-metrics/status/read.h"
#include "bm-mongo-metrics/status/status.h"

namespace bm::bm_mongo_metrics::status {

namespace {

using namespace detail;
using core::telemetry::kCounter;
using core::telemetry::kGauge;

// One row of the tables below, filled by position, so the order of the fields matters to every
// table. Fixed blocks and translated groups share this type but use it differently: PutBlock
// starts from the rows and looks for their values, while PutTranslated starts from the reply and
// looks for a row.
struct Stat {
  // Compared whole and byte for byte with the key in the reply, case and punctuation included. A
  // misspelt phrase raises no error: in a fixed block the metric then reads 0 for good, and in a
  // translated group it is simply not written.
  std::string_view statistic;
  // In a fixed block this already holds the group's part, as in "lsm.tree_queue_hit_maximum". In a
  // translated table it does not, as in "bytes_in_cache", because the group's `part` is put in
  // front while the group is written.
  std::string_view suffix;
  // Handed to the sample as it is; it has no effect on how the value is read or scaled.
  uint8_t type;
  // Multiplies the value after it was cut to an integer: 12 ms with factor 1000 is written as
  // 12000, and a double of 1.7 becomes 1 and then 1000. Only PutBlock applies it, so a factor on a
  // row of a translated table would have no effect.
  double factor = 1;
};

// Block "LSM" (10 names).
constexpr Stat kLsm[] = {
    {"sleep for LSM checkpoint throttle", "lsm.sleep_checkpoint_throttle", kCounter},
    {"sleep for LSM merge throttle", "lsm.sleep_merge_throttle", kCounter},
    {"rows merged in an LSM tree", "lsm.rows_merged_tree", kCounter},
    {"application work units currently queued", "lsm.app_work_units_queued", kGauge},
    {"merge work units currently queued", "lsm.merge_work_units_queued", kGauge},
    {"tree queue hit maximum", "lsm.tree_queue_hit_maximum", kCounter},
    {"switch work units currently queued", "lsm.switch_work_units_queued", kCounter},
    {"tree maintenance operations scheduled", "lsm.tree_maintenance_ops_sched", kCounter},
    {"tree maintenance operations discarded", "lsm.tree_maintenance_ops_disc", kCounter},
    {"tree maintenance operations executed", "lsm.tree_maintenance_ops_exec", kCounter},
};

// Block "async" (13 names).
constexpr Stat kAsync[] = {
    {"number of allocation state races", "async.num_allocs_state_races", kCounter},
    {"number of operation slots viewed for allocation", "async.num_op_slots_viewed_alloc", kCounter},
    {"current work queue length", "async.work_queue_length", kGauge},
    {"number of flush calls", "async.num_flush_calls", kCounter},
    {"number of times operation allocation failed", "async.num_op_alloc_failed", kCounter},
    {"maximum work queue length", "async.max_work_queue_length", kCounter},
    {"number of times worker found no work", "async.num_worker_found_no_work", kCounter},
    {"total allocations", "async.total_allocs", kCounter},
    {"total compact calls", "async.total_compact_calls", kCounter},
    {"total insert calls", "async.total_insert_calls", kCounter},
    {"total remove calls", "async.total_remove_calls", kCounter},
    {"total search calls", "async.total_search_calls", kCounter},
    {"total update calls", "async.total_update_calls", kCounter},
};

// Block "block-manager" (8 names).
constexpr Stat kBlockManager[] = {
    {"mapped bytes read", "block_manager.mapped_bytes_read", kCounter},
    {"bytes read", "block_manager.bytes_read", kCounter},
    {"bytes written", "block_manager.bytes_written", kCounter},
    {"bytes written for checkpoint", "block_manager.bytes_written_for_checkpoint", kCounter},
    {"mapped blocks read", "block_manager.mapped_blocks_read", kCounter},
    {"blocks pre-loaded", "block_manager.blocks_preloaded", kCounter},
    {"blocks read", "block_manager.blocks_read", kCounter},
    {"blocks written", "block_manager.blocks_written", kCounter},
};

// Block "cursor" (11 names).
constexpr Stat kCursor[] = {
    {"cursor create calls", "cursor.create_calls", kCounter},
    {"cursor insert calls", "cursor.insert_calls", kCounter},
    {"cursor next calls", "cursor.next_calls", kCounter},
    {"cursor prev calls", "cursor.prev_calls", kCounter},
    {"cursor remove calls", "cursor.remove_calls", kCounter},
    {"cursor reset calls", "cursor.reset_calls", kCounter},
    {"cursor restarted searches", "cursor.restarted_searches", kCounter},
    {"cursor search calls", "cursor.search_calls", kCounter},
    {"cursor search near calls", "cursor.search_near_calls", kCounter},
    {"truncate calls", "cursor.truncate_calls", kCounter},
    {"cursor update calls", "cursor.update_calls", kCounter},
};

// Block "data-handle" (8 names).
constexpr Stat kDataHandle[] = {
    {"connection data handles currently active", "data_handle.conn_data_handles_active", kGauge},
    {"session dhandles swept", "data_handle.session_dhandles_swept", kCounter},
    {"session sweep attempts", "data_handle.session_sweep_attempts", kCounter},
    {"connection sweep dhandles closed", "data_handle.conn_sweep_dhandles_closed", kCounter},
    {"connection sweep candidate became referenced", "data_handle.conn_sweep_candidate_referenced", kCounter},
    {"connection sweep dhandles removed from hash list", "data_handle.conn_sweep_dhandles_removed_from_hash_list", kCounter},
    {"connection sweep time-of-death sets", "data_handle.conn_sweep_time_of_death_sets", kCounter},
    {"connection sweeps", "data_handle.conn_sweeps", kCounter},
};

// Block "lock" (13 names).
constexpr Stat kLock[] = {
    {"checkpoint lock acquisitions", "lock.checkpoint_lock_acquisitions", kCounter},
    {"checkpoint lock application thread wait time (usecs)", "lock.checkpoint_lock_application_thread_wait.time_us", kCounter},
    {"checkpoint lock internal thread wait time (usecs)", "lock.checkpoint_lock_internal_thread_wait.time_us", kCounter},
    {"handle-list lock eviction thread wait time (usecs)", "lock.handle_list_lock_eviction_thread_wait.time_us", kCounter},
    {"metadata lock acquisitions", "lock.metadata_lock_acquisitions", kCounter},
    {"metadata lock application thread wait time (usecs)", "lock.metadata_lock_application_thread_wait.time_us", kCounter},
    {"metadata lock internal thread wait time (usecs)", "lock.metadata_lock_internal_thread_wait.time_us", kCounter},
    {"schema lock acquisitions", "lock.schema_lock_acquisitions", kCounter},
    {"schema lock application thread wait time (usecs)", "lock.schema_lock_application_thread_wait.time_us", kCounter},
    {"schema lock internal thread wait time (usecs)", "lock.schema_lock_internal_thread_wait.time_us", kCounter},
    {"table lock acquisitions", "lock.table_lock_acquisitions", kCounter},
    {"table lock application thread time waiting for the table lock (usecs)", "lock.table_lock_application_thread_wait.time_us", kCounter},
    {"table lock internal thread time waiting for the table lock (usecs)", "lock.table_lock_internal_thread_wait.time_us", kCounter},
};

// Block "log" (32 names).
constexpr Stat kLog[] = {
    {"total log buffer size", "log.total_buffer_size", kCounter},
    {"log bytes of payload data", "log.total_bytes_payload_data", kCounter},
    {"log bytes written", "log.bytes_written", kCounter},
    {"yields waiting for previous log file close", "log.yields_previous_log_file_close", kCounter},
    {"total size of compressed records", "log.total_size_compressed_records", kCounter},
    {"total in-memory size of compressed records", "log.total_in_memory_size_compressed_records", kCounter},
    {"log records too small to compress", "log.records_too_small_to_compress", kGauge},
    {"log records not compressed", "log.records_not_compressed", kGauge},
    {"log records compressed", "log.records_compressed", kGauge},
    {"log flush operations", "log.flush_operations", kCounter},
    {"maximum log file size", "log.max_log_file_size", kGauge},
    {"pre-allocated log files prepared", "log.pre_allocated_log_files_prepared", kCounter},
    {"number of pre-allocated log files to create", "log.num_pre_allocated_log_files_to_create", kCounter},
    {"pre-allocated log files not ready and missed", "log.pre_allocated_log_files_not_ready_missed", kCounter},
    {"pre-allocated log files used", "log.pre_allocated_log_files_used", kCounter},
    {"log release advances write LSN", "log.release_advances_write_lsn", kCounter},
    {"records processed by log scan", "log.records_processed_log_scan", kCounter},
    {"log scan records requiring two reads", "log.scan_records_requiring_two_reads", kCounter},
    {"log scan operations", "log.scan_operations", kCounter},
    {"consolidated slot closures", "log.consolidated_slot_closures", kCounter},
    {"written slots coalesced", "log.written_slots_coalesced", kCounter},
    {"logging bytes consolidated", "log.logging_bytes_consolidated", kCounter},
    {"consolidated slot joins", "log.consolidated_slot_joins", kCounter},
    {"consolidated slot join races", "log.consolidated_slot_join_races", kCounter},
    {"busy returns attempting to switch slots", "log.busy_returns_attempting_switch_slots", kCounter},
    {"consolidated slot join transitions", "log.consolidated_slot_join_transitions", kCounter},
    {"consolidated slot unbuffered writes", "log.consolidated_slot_unbuffered_writes", kCounter},
    {"log sync operations", "log.sync_operations", kCounter},
    {"log sync_dir operations", "log.sync_dir_operations", kCounter},
    {"log server thread advances write LSN", "log.server_thread_advances_write_lsn", kCounter},
    {"log write operations", "log.write_ops", kCounter},
    {"log files manually zero-filled", "log.files_manually_zero_filled", kCounter},
};

// Block "reconciliation" (6 names).
constexpr Stat kReconciliation[] = {
    {"pages deleted", "reconciliation.pages_deleted", kCounter},
    {"fast-path pages deleted", "reconciliation.fast_path_pages_deleted", kCounter},
    {"page reconciliation calls", "reconciliation.page_reconciliation_calls", kCounter},
    {"page reconciliation calls for eviction", "reconciliation.page_reconciliation_calls_eviction", kCounter},
    {"split bytes currently awaiting free", "reconciliation.split_bytes_awaiting_free", kCounter},
    {"split objects currently awaiting free", "reconciliation.split_objects_awaiting_free", kCounter},
};

// Block "session" (2 names).
constexpr Stat kSession[] = {
    {"open cursor count", "session.open_cursor_count", kGauge},
    {"open session count", "session.open_session_count", kGauge},
};

// Block "thread-state" (3 names).
constexpr Stat kThreadState[] = {
    {"active filesystem fsync calls", "thread_state.active_filesystem_fsync_calls", kGauge},
    {"active filesystem read calls", "thread_state.active_filesystem_read_calls", kGauge},
    {"active filesystem write calls", "thread_state.active_filesystem_write_calls", kGauge},
};

// Block "thread-yield" (7 names).
constexpr Stat kThreadYield[] = {
    {"application thread time evicting (usecs)", "thread_yield.application_thread_time_evicting.time_us", kCounter},
    {"application thread time waiting for cache (usecs)", "thread_yield.application_thread_time_waiting_for_cache.time_us", kCounter},
    {"page acquire busy blocked", "thread_yield.page_acquire_busy_blocked", kCounter},
    {"page acquire eviction blocked", "thread_yield.page_acquire_eviction_blocked", kCounter},
    {"page acquire locked blocked", "thread_yield.page_acquire_locked_blocked", kCounter},
    {"page acquire read blocked", "thread_yield.page_acquire_read_blocked", kCounter},
    {"page acquire time sleeping (usecs)", "thread_yield.page_acquire_time_sleeping_us", kCounter},
};

// Block "transaction" (17 names).
constexpr Stat kTransaction[] = {
    {"transaction begins", "transaction.begins", kCounter},
    {"transaction checkpoints", "transaction.checkpoints", kCounter},
    {"transaction checkpoint generation", "transaction.checkpoint_generation", kCounter},
    {"transaction checkpoint currently running", "transaction.checkpoint_currently_running", kGauge},
    {"transaction checkpoint max time (msecs)", "transaction.checkpoint_max_time_us", kGauge, 1000},
    {"transaction checkpoint min time (msecs)", "transaction.checkpoint_min_time_us", kGauge, 1000},
    {"transaction checkpoint most recent time (msecs)", "transaction.checkpoint_most_recent_time_us", kGauge, 1000},
    {"transaction checkpoint total time (msecs)", "transaction.checkpoint_total_time_us", kCounter, 1000},
    {"transactions committed", "transaction.committed", kCounter},
    {"transaction failures due to cache overflow", "transaction.failures_due_to_cache_overflow", kCounter},
    {"transaction range of IDs currently pinned by a checkpoint", "transaction.range_of_ids_pinned_by_checkpoint", kGauge},
    {"transaction range of IDs currently pinned", "transaction.range_of_ids_pinned", kGauge},
    {"transaction range of IDs currently pinned by named snapshots", "transaction.range_of_ids_pinned_by_snapshots", kGauge},
    {"transactions rolled back", "transaction.rolledback", kCounter},
    {"number of named snapshots created", "transaction.num_named_snapshots_created", kCounter},
    {"number of named snapshots dropped", "transaction.num_named_snapshots_dropped", kCounter},
    {"transaction sync calls", "transaction.sync_calls", kCounter},
};

// Block "read" of "concurrentTransactions" (3 names).
constexpr Stat kConcRead[] = {
    {"out", "concurrent_transactions.read.out", kGauge},
    {"available", "concurrent_transactions.read.available", kGauge},
    {"totalTickets", "concurrent_transactions.read.total_tickets", kGauge},
};

// Block "write" of "concurrentTransactions" (3 names).
constexpr Stat kConcWrite[] = {
    {"out", "concurrent_transactions.write.out", kGauge},
    {"available", "concurrent_transactions.write.available", kGauge},
    {"totalTickets", "concurrent_transactions.write.total_tickets", kGauge},
};

// The "cache" translation table (46 rows), under "cache.".
constexpr Stat kCacheTable[] = {
    {"application threads page read from disk to cache count", "application_threads_page_read_from_disk_to_cache.tput", kCounter},
    {"application threads page read from disk to cache time (usecs)", "application_threads_page_read_from_disk_to_cache.time_us", kCounter},
    {"application threads page write from cache to disk count", "application_threads_page_write_from_cache_to_disk.tput", kCounter},
    {"application threads page write from cache to disk time (usecs)", "application_threads_page_write_from_cache_to_disk.time_us", kCounter},
    {"bytes currently in the cache", "bytes_in_cache", kGauge},
    {"bytes read into cache", "bytes_read_cache", kCounter},
    {"bytes written from cache", "bytes_written_cache", kCounter},
    {"checkpoint blocked page eviction", "checkpoint_blocked_page_eviction", kCounter},
    {"eviction server candidate queue empty when topping up", "eviction_server_candidate_queue_empty_topping_up", kCounter},
    {"eviction server candidate queue not empty when topping up", "eviction_server_candidate_queue_not_empty_topping_up", kCounter},
    {"eviction server evicting pages", "eviction_server_evicting_pages", kCounter},
    {"eviction server populating queue, but not evicting pages", "eviction_server_populating_queue_not_evicting_pages", kCounter},
    {"eviction server unable to reach eviction goal", "eviction_server_unable_reach_eviction_goal", kCounter},
    {"eviction worker thread evicting pages", "eviction_worker_thread_evicting_pages", kCounter},
    {"failed eviction of pages that exceeded the in-memory maximum", "failed_eviction_pages_exceeded_in_memory_max", kCounter},
    {"hazard pointer blocked page eviction", "hazard_pointer_blocked_page_eviction", kCounter},
    {"in-memory page passed criteria to be split", "in_memory_page_passed_criteria_split", kCounter},
    {"in-memory page splits", "in_memory_page_splits", kCounter},
    {"internal pages evicted", "internal_pages_evicted", kCounter},
    {"internal pages split during eviction", "internal_pages_split_during_eviction", kCounter},
    {"leaf pages split during eviction", "leaf_pages_split_during_eviction", kCounter},
    {"lookaside table insert calls", "lookaside_table_insert_calls", kCounter},
    {"lookaside table remove calls", "lookaside_table_remove_calls", kCounter},
    {"maximum bytes configured", "max_bytes_configured", kCounter},
    {"maximum page size at eviction", "max_page_size_eviction", kCounter},
    {"modified pages evicted", "modified_pages_evicted", kCounter},
    {"page split during eviction deepened the tree", "page_split_eviction_deepened_tree", kCounter},
    {"page written requiring lookaside records", "page_written_requiring_lookaside_records", kCounter},
    {"pages currently held in the cache", "pages_held_in_cache", kGauge},
    {"pages evicted because they exceeded the in-memory maximum", "pages_evicted_exceeded_in_memory_max", kCounter},
    {"pages evicted because they had chains of deleted items", "pages_evicted_had_chain_deleted_items", kCounter},
    {"pages evicted by application threads", "pages_evicted_app_threads", kCounter},
    {"pages queued for eviction", "pages_queued_for_eviction", kCounter},
    {"pages read into cache", "pages_read_into_cache", kCounter},
    {"pages read into cache requiring lookaside entries", "pages_read_into_cache_requiring_lookaside_entries", kCounter},
    {"pages selected for eviction unable to be evicted", "pages_selected_eviction_not_evicted", kCounter},
    {"pages walked for eviction", "pages_walked_eviction", kCounter},
    {"pages written from cache", "pages_written_from_cache", kCounter},
    {"pages written requiring in-memory restoration", "pages_written_requiring_in_memory_restoration", kCounter},
    {"percentage overhead", "percentage_overhead", kCounter},
    {"tracked bytes belonging to internal pages in the cache", "bytes_internal_pages_cache", kGauge},
    {"tracked bytes belonging to leaf pages in the cache", "bytes_leaf_pages_cache", kGauge},
    {"tracked bytes belonging to overflow pages in the cache", "bytes_overflow_pages_cache", kGauge},
    {"tracked dirty bytes in the cache", "dirty_bytes_in_cache", kGauge},
    {"tracked dirty pages in the cache", "tracked_dirty_pages_in_cache", kGauge},
    {"unmodified pages evicted", "unmodified_pages_evicted", kCounter},
};

// The "connection" translation table (10 rows), under "connection.".
constexpr Stat kConnectionTable[] = {
    {"files currently open", "files_currently_open", kGauge},
    {"memory allocations", "memory_allocations", kCounter},
    {"memory frees", "memory_frees", kCounter},
    {"memory re-allocations", "memory_reallocations", kCounter},
    {"pthread mutex condition wait calls", "pthread_mutex_condition_wait_calls", kCounter},
    {"pthread mutex shared lock read-lock calls", "pthread_mutex_shared_lock_read_lock_calls", kCounter},
    {"pthread mutex shared lock write-lock calls", "pthread_mutex_shared_lock_write_lock_calls", kCounter},
    {"total fsync I/Os", "total_fsync_ios", kCounter},
    {"total read I/Os", "total_read_ios", kCounter},
    {"total write I/Os", "total_write_ios", kCounter},
};
// The groups in the order they are written. A fixed block the reply lacks is
// skipped whole; one that is there writes every row, 0 for the statistics it
// lacks. A translated group writes only the statistics that the reply has
// and the table names, under a part of its own.
struct Group {
  // Split at its dots by Resolve, so "concurrentTransactions.read" means the member "read" inside
  // the document "concurrentTransactions". A member whose own name holds a dot could not be
  // reached this way.
  std::string_view key;  // a path in "wiredTiger"
  // A view of one of the constexpr tables above, which live as long as the program. It carries the
  // table's length, so tables of different sizes fit in one list.
  std::span<const Stat> stats;
  // Picks the writer: PutTranslated when true, PutBlock when false. For an empty document in the
  // reply the first writes nothing, while the second writes a 0 for each row.
  bool translated = false;
  // Read only for translated groups, and appended as it stands, so it must bring its own trailing
  // dot.
  std::string_view part = {};
};

// The list that drives everything below: the row limit, the array of keys and the array of
// resolved documents are all derived from it, so a new group needs only its table and a line here.
// The 16 entries are resolved in one call, which panics above kMaxPaths (64). A fixed block's
// suffixes must spell out their group, since nothing else keeps the names of two groups apart.
constexpr Group kGroups[] = {
    {"LSM", kLsm},
    {"async", kAsync},
    {"block-manager", kBlockManager},
    {"cache", kCacheTable, true, "cache."},
    {"connection", kConnectionTable, true, "connection."},
    {"cursor", kCursor},
    {"data-handle", kDataHandle},
    {"lock", kLock},
    {"log", kLog},
    {"reconciliation", kReconciliation},
    {"session", kSession},
    {"thread-state", kThreadState},
    {"thread-yield", kThreadYield},
    {"transaction", kTransaction},
    {"concurrentTransactions.read", kConcRead},
    {"concurrentTransactions.write", kConcWrite},
};

// The length of the longest fixed block, worked out at compile time to size the array in PutBlock.
// With these tables it is 32, from "log". It follows the tables by itself, so adding rows to a
// block cannot make that array too short.
constexpr size_t kMaxBlockRows = [] {
  size_t n = 0;
  for (const Group& g : kGroups) {
    // Translated tables are left out because PutTranslated writes each value as it meets it and
    // keeps none. Counting them would raise the limit to the 46 rows of "cache" for no use.
    if (!g.translated && g.stats.size() > n) n = g.stats.size();
  }
  return n;
}();

// Looks a key of the reply up in a table by trying the rows in order, so a key the table does not
// name costs a comparison with every row. If two rows held the same statistic, only the first
// would ever be found. The pointer leads into the table itself and stays valid as long as the
// table does.
const Stat* FindStat(std::span<const Stat> stats, std::string_view statistic) {
  for (const Stat& s : stats) {
    // The whole text must match, which keeps "pages read into cache" apart from "pages read into
    // cache requiring lookaside entries", although one begins with the other.
    if (s.statistic == statistic) return &s;
  }
  // An ordinary outcome, not an error: the reply may hold statistics that the table does not name,
  // and the caller passes over them.
  return nullptr;
}

// Writes a fixed block in two steps, first collecting all values and then writing them, so that
// the points come out in table order whatever the order in the reply. `stats` must have at most
// kMaxBlockRows rows; this holds for each group in kGroups that is not translated.
void PutBlock(PointWriter& w, DocView block, std::span<const Stat> stats) {
  // Each slot starts out absent and stays so when the block has no such key; that is what later
  // gives the 0. Slots past the end of a shorter table are neither filled nor read.
  Value values[kMaxBlockRows];
  // values[i] belongs to stats[i]. The block is walked once, each element being compared with
  // every row, and when a key comes twice the later element overwrites the earlier one.
  Collect(block, stats, [](const Stat& s) { return s.statistic; }, values);
  for (size_t i = 0; i < stats.size(); i++) {
    // ToInt turns an absent or non-numeric value into 0, which any factor leaves at 0, so the set
    // of names is the same on each run that has the block. The cast to double is exact up to 2^53;
    // larger counters are rounded to the nearest double.
    w.Put(stats[i].suffix, static_cast<double>(ToInt(values[i])) * stats[i].factor, stats[i].type);
  }
}

// Writes a translated group in a single walk of the reply, in the reply's order and without a
// buffer. The names can therefore differ from one sample to the next, as a statistic the server
// leaves out gets no point at all. The caller must have extended the writer's prefix by the
// group's part already.
void PutTranslated(PointWriter& w, DocView group, std::span<const Stat> table) {
  for (const auto& e : group) {
    const Stat* s = FindStat(table, e.key);
    // A known statistic holding a string or a document is dropped, where PutBlock would write 0
    // for it. This also matters for a repeated key: if a number is followed by a non-number, the
    // number's point stands, while in a fixed block the last element would win and read 0.
    if (s == nullptr || !e.value.IsNumber()) continue;
    // Fractions are cut off here as well, so 8.7 is written as 8. When a key comes twice with
    // numbers, both are put, and the later one replaces the earlier in the sample.
    w.Put(s->suffix, static_cast<double>(ToInt(e.value)), s->type);
  }
}

}  // namespace

// Works in three steps: find the "wiredTiger" document, resolve all group documents in it
// together, then write group by group. The values on the way are read out of status.Reply, so the
// status must stay unchanged until the call returns.
void AddWiredTigerStats(Sample& sample, const ServerStatus& status, std::string_view prefix) {
  const Value v = Last(status.Reply.view(), "wiredTiger");
  // A missing member and one of another type end the call alike, before any point is written.
  // There are no zeros at this level, unlike for a statistic missing from a fixed block.
  if (!IsDoc(v)) return;
  const DocView wt = *v.AsDoc();
  // Resolve wants plain string views, while the keys sit inside the Group entries, so they are
  // copied out once at compile time. Position i here is position i in kGroups, and the loop at the
  // end relies on that.
  static constexpr auto kGroupKeys = [] {
    std::array<std::string_view, std::size(kGroups)> keys{};
    for (size_t i = 0; i < keys.size(); i++) keys[i] = kGroups[i].key;
    return keys;
  }();
  // One slot for each group, absent until Resolve finds its document.
  Value groups[std::size(kGroups)];
  // Walks `wt` once for all the keys rather than once for each group. The two paths through
  // "concurrentTransactions" share one further walk of that document, and both come back absent
  // when it is missing.
  Resolve(wt, kGroupKeys, groups);
  // A single writer serves all groups and reuses its name buffer. Nothing is inserted between
  // prefix and suffix, so the prefix must end in its own dot: "mongo.status.wired_tiger." and
  // "log.flush_operations" give "mongo.status.wired_tiger.log.flush_operations".
  PointWriter w(sample, prefix);
  for (size_t i = 0; i < std::size(kGroups); i++) {
    // Covers an absent group as well as one that holds a number or a string. Only this group is
    // passed over, and the check must come before the AsDoc results below are dereferenced.
    if (!IsDoc(groups[i])) continue;
    const Group& g = kGroups[i];
    if (g.translated) {
      // Must be a named variable: its destructor cuts the part off again at the closing brace,
      // whereas a temporary would do so before PutTranslated ran. Under it "bytes_in_cache" comes
      // out as the prefix followed by "cache.bytes_in_cache", and the next group starts from the
      // bare prefix again.
      PointWriter::Scope t(w, g.part);
      PutTranslated(w, *groups[i].AsDoc(), g.stats);
    } else {
      // No scope is opened here, since the suffixes of a fixed block name their group themselves.
      PutBlock(w, *groups[i].AsDoc(), g.stats);
    }
  }
}

}  // namespace bm::bm_mongo_metrics::status
