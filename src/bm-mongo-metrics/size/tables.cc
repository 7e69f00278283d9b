// The statistics task's picture of the collections and the size samples.
//
// A pass over 50,000 collections happens every second, so everything that
// depends only on a collection's names (its metric-name components, which
// collections merge into one entry, the prefixes of the points) is worked out
// once, when the set of collections changes; a tick only adds numbers up and
// keeps the top N lists.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "bm-mongo-metrics/size/size.h"
#include "kit/saturate.h"
#include "metricagent/metricagent.h"

namespace bm::bm_mongo_metrics::size {

namespace {

using core::telemetry::ScrubMetricNameComponent;

// The six ranking statistics, in order.
using Getter = int64_t TableData::*;
constexpr Getter kRanking[] = {&TableData::count,       &TableData::indexCount,  &TableData::size,
                               &TableData::avgObjSize,  &TableData::storageSize, &TableData::totalIndexSize};

// The component of a collection-less (database) entry: that of an empty name.
constexpr std::string_view kNoTable = "_";

// Inserts `item` into the sorted `list`, which never grows beyond `n`; an item
// that would land at position n or later is left out.
template <class Less>
void BoundedInsert(std::vector<uint32_t>& list, uint32_t item, size_t n, const Less& less) {
  if (n == 0) return;
  if (list.size() == n && !less(item, list.back())) return;
  list.insert(std::upper_bound(list.begin(), list.end(), item, less), item);
  if (list.size() > n) list.pop_back();
}

// One merged entry of a tick: the sums of its fetched collections.
struct Merged {
  TableData data;
  int64_t updated = 0;  // the largest of its collections; 0: none fetched

  // Counts a collection in; the first (in name order) gives the average
  // object size, so that the samples do not depend on the visiting order.
  void Add(const TableData& d, int64_t upd, bool with_avg) {
    if (updated == 0) {
      data = d;
      if (!with_avg) data.avgObjSize = 0;
    } else {
      // A server's numbers are not trusted to stay small enough to add.
      using kit::SaturatingAdd;
      data.count = SaturatingAdd(data.count, d.count);
      data.size = SaturatingAdd(data.size, d.size);
      data.storageSize = SaturatingAdd(data.storageSize, d.storageSize);
      data.indexCount = SaturatingAdd(data.indexCount, d.indexCount);
      data.totalIndexSize = SaturatingAdd(data.totalIndexSize, d.totalIndexSize);
    }
    updated = std::max(updated, upd);
  }
};

}  // namespace

void addObjectSizeMetrics(Sample& sample, std::string_view prefix, const TableData& data) {
  struct Point {
    std::string_view suffix;
    double value;
  };
  const Point points[] = {
      {".data_length", static_cast<double>(data.storageSize)},
      {".index_length", static_cast<double>(data.totalIndexSize)},
      {".total_length", static_cast<double>(data.storageSize) + static_cast<double>(data.totalIndexSize)},
      {".avg_obj_length", static_cast<double>(data.avgObjSize)},
      {".mem_length", static_cast<double>(data.size)},
      {".row_count", static_cast<double>(data.count)},
      {".index_count", static_cast<double>(data.indexCount)},
  };
  std::string name(prefix);
  for (const Point& p : points) {
    name.resize(prefix.size());
    name.append(p.suffix);
    sample.Put(name, p.value, core::telemetry::kGauge);
  }
}

size_t TableSet::CountWith(const NamespaceSet& seen) const {
  size_t n = tables_.size();
  auto old = tables_.begin();
  for (const Namespace& ns : seen) {
    while (old != tables_.end() && old->ns < ns) ++old;
    if (old == tables_.end() || old->ns != ns) n++;
  }
  return n;
}

void TableSet::Replace(const NamespaceSet& seen) {
  std::vector<TableWork> next;
  next.reserve(seen.size());
  bool changed = seen.size() != tables_.size();
  auto old = tables_.begin();
  const std::string* last_db = nullptr;
  std::string db_component;
  for (const Namespace& ns : seen) {
    while (old != tables_.end() && old->ns < ns) {
      ++old;
      changed = true;
    }
    if (old != tables_.end() && old->ns == ns) {
      next.push_back(std::move(*old++));
      continue;
    }
    changed = true;
    if (last_db == nullptr || *last_db != ns.database) {
      db_component = metricagent::ObjectNameToMetricComponent(ns.database);
      last_db = &ns.database;
    }
    TableWork w;
    w.ns = ns;
    w.database_component = db_component;
    w.table_component = metricagent::ObjectNameToMetricComponent(ns.table);
    next.push_back(std::move(w));
  }
  tables_ = std::move(next);
  if (changed) Regroup();
}

void TableSet::Regroup() {
  groups_.clear();
  db_groups_.clear();
  std::unordered_map<std::string, uint32_t> tables;
  std::unordered_map<std::string, uint32_t> dbs;
  std::string key;
  for (TableWork& w : tables_) {
    // Components never hold a ".", so it separates them unambiguously.
    key.assign(w.database_component).append(".").append(w.table_component);
    auto [t, new_table] = tables.try_emplace(key, static_cast<uint32_t>(groups_.size()));
    if (new_table) {
      groups_.push_back({w.database_component, w.table_component, "host.tables." + ScrubMetricNameComponent(key)});
    }
    w.group = t->second;
    auto [d, new_db] = dbs.try_emplace(w.database_component, static_cast<uint32_t>(db_groups_.size()));
    if (new_db) {
      db_groups_.push_back(
          {w.database_component, std::string(kNoTable), "host.dbs." + ScrubMetricNameComponent(w.database_component)});
    }
    w.db_group = d->second;
  }
}

std::vector<Namespace> TableSet::rankLimit(int64_t n) const {
  std::vector<uint32_t> lowest;
  if (n <= 0) return {};
  const size_t limit = static_cast<size_t>(n);
  lowest.reserve(std::min(limit, tables_.size()) + 1);
  // The tables lie in namespace order, so their index breaks ties.
  auto less = [this](uint32_t a, uint32_t b) {
    if (tables_[a].updated != tables_[b].updated) return tables_[a].updated < tables_[b].updated;
    return a < b;
  };
  for (uint32_t i = 0; i < tables_.size(); ++i) BoundedInsert(lowest, i, limit, less);
  std::vector<Namespace> out;
  out.reserve(lowest.size());
  for (uint32_t i : lowest) out.push_back(tables_[i].ns);
  return out;
}

TableWork* TableSet::Find(const Namespace& ns) {
  auto it = std::lower_bound(tables_.begin(), tables_.end(), ns,
                             [](const TableWork& w, const Namespace& n) { return w.ns < n; });
  return it != tables_.end() && it->ns == ns ? &*it : nullptr;
}

namespace {

// The union of each statistic's top `n` of the fetched entries (ties by
// their components in byte order), in entry order.
template <class G>
std::vector<uint32_t> getObjectsToSample(const std::vector<Merged>& entries, const std::vector<G>& groups,
                                         int64_t n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  const size_t limit = static_cast<size_t>(n);
  std::vector<uint32_t> candidates;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (entries[i].updated != 0) candidates.push_back(i);
  }
  std::vector<char> chosen(entries.size(), 0);
  std::vector<uint32_t> top;
  top.reserve(std::min(limit, candidates.size()) + 1);
  for (Getter get : kRanking) {
    auto higher = [&](uint32_t a, uint32_t b) {
      const int64_t va = entries[a].data.*get, vb = entries[b].data.*get;
      if (va != vb) return va > vb;
      if (int c = groups[a].database.compare(groups[b].database); c != 0) return c < 0;
      return groups[a].table < groups[b].table;
    };
    top.clear();
    for (uint32_t c : candidates) BoundedInsert(top, c, limit, higher);
    for (uint32_t t : top) chosen[t] = 1;
  }
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (chosen[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

std::optional<Sample> TableSet::BuildSample(uint64_t host, core::ts::Ts ts, const SampleLimits& limits) const {
  std::vector<Merged> merged(groups_.size());
  bool all_fetched = true;
  for (const TableWork& w : tables_) {
    if (w.updated == 0) {
      all_fetched = false;
      continue;
    }
    merged[w.group].Add(w.data, w.updated, /*with_avg=*/true);
  }
  const std::vector<uint32_t> top_tables = getObjectsToSample(merged, groups_, limits.top_tables);
  if (top_tables.empty()) return std::nullopt;

  Sample sample;
  sample.Host = host;
  sample.Timestamp = ts;
  for (uint32_t g : top_tables) addObjectSizeMetrics(sample, groups_[g].prefix, merged[g].data);

  // Database totals only once every known collection has statistics, and
  // with no average object size of their own.
  if (all_fetched) {
    std::vector<Merged> dbs(db_groups_.size());
    for (const TableWork& w : tables_) dbs[w.db_group].Add(w.data, w.updated, /*with_avg=*/false);
    for (uint32_t g : getObjectsToSample(dbs, db_groups_, limits.top_schemas)) {
      addObjectSizeMetrics(sample, db_groups_[g].prefix, dbs[g].data);
    }
  }
  sample.Finish();
  return sample;
}

}  // namespace bm::bm_mongo_metrics::size
