// Cost of one query digest (ParseBSON and the query id of its text) per
// command document, beside libbson's relaxed extended JSON of the same
// document: the floor of one full walk that produces text. And the LRU set of
// the digest queue at its default size. Each reports its allocations per
// operation.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <string>
#include <vector>

#include "allocations.h"
#include "core/ident/ident.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "mongoclient/document.h"
#include "proto/mongo/digest.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/utils/u64lru/u64lru.h"

namespace {

using bm::mongoclient::Document;
namespace mongo = bm::proto::mongo;

Document Json(const std::string& json) {
  auto d = Document::FromJson(json);
  if (!d.ok()) std::abort();
  return *d;
}

const char* kSession =
    R"("lsid": {"id": {"$binary": {"base64": "n1EnK7zXTvi0fh0MxAn8Gg==", "subType": "04"}}},
       "$clusterTime": {"clusterTime": {"$timestamp": {"t": 1700000000, "i": 3}},
                        "signature": {"hash": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "subType": "00"}},
                                      "keyId": 0}},
       "$db": "shop")";

// Commands as drivers send them.
std::vector<std::pair<std::string, Document>> Corpus() {
  std::vector<std::pair<std::string, Document>> out;
  out.emplace_back("find", Json(std::string(R"({"find": "orders",
      "filter": {"status": {"$in": ["A", "D"]}, "$or": [{"qty": {"$lt": 30}}, {"item.sku": {"$regex": "^ab"}}],
                 "cust": {"address": {"city": "Leeds", "zip": {"$exists": true}}}, "ts": {"$gte": {"$date": "2024-01-01T00:00:00Z"}}},
      "projection": {"_id": 0, "item": 1, "qty": 1}, "sort": {"ts": -1}, "limit": 50, "batchSize": 50,
      "readConcern": {"level": "majority"}, )") + kSession + "}"));
  out.emplace_back("aggregate", Json(std::string(R"({"aggregate": "orders", "pipeline": [
      {"$match": {"status": "A", "ts": {"$gte": {"$date": "2024-01-01T00:00:00Z"}}}},
      {"$lookup": {"from": "customers", "localField": "cust_id", "foreignField": "_id", "as": "cust"}},
      {"$unwind": "$cust"},
      {"$group": {"_id": {"region": "$cust.region", "day": {"$dateToString": {"format": "%Y-%m-%d", "date": "$ts"}}},
                  "total": {"$sum": "$amount"}, "n": {"$sum": 1}, "avg": {"$avg": "$amount"}}},
      {"$sort": {"total": -1}}, {"$limit": 20},
      {"$project": {"region": "$_id.region", "day": "$_id.day", "total": 1, "n": 1, "_id": 0}}],
      "cursor": {"batchSize": 101}, "allowDiskUse": true, "$comment": {"app": "billing", "job": "daily"}, )") +
      kSession + "}"));
  std::string docs;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) docs += ", ";
    docs += bm::kit::Sprintf(
        R"({"_id": {"$oid": "65a1b2c3d4e5f6a7b8c9%04x"}, "ts": {"$date": "2024-03-01T12:00:00Z"}, "user": {"id": %d, "name": "user%d", "roles": ["reader", "writer"]}, "amount": %d.5, "tags": ["a", "b"], "note": "order number %d"})",
        i, i, i, i, i);
  }
  out.emplace_back("insert1000",
                   Json(R"({"insert": "events", "ordered": true, "documents": [)" + docs + "], " + kSession + "}"));
  out.emplace_back("update", Json(std::string(R"({"update": "users", "updates": [
      {"q": {"_id": {"$oid": "65a1b2c3d4e5f6a7b8c90001"}}, "u": {"$set": {"name": "x", "profile.age": 41}, "$inc": {"visits": 1}}, "upsert": false, "multi": false},
      {"q": {"email": "a@b.c", "active": true}, "u": {"$push": {"log": {"at": {"$date": "2024-01-01T00:00:00Z"}, "what": "login"}}}, "upsert": true}],
      "ordered": true, "writeConcern": {"w": "majority", "wtimeout": 5000}, )") + kSession + "}"));
  out.emplace_back("getmore", Json(std::string(R"({"getMore": {"$numberLong": "8723487234987"}, "collection": "orders", "batchSize": 100, )") +
                                   kSession + "}"));
  return out;
}

const std::vector<std::pair<std::string, Document>>& Docs() {
  static const auto docs = Corpus();
  return docs;
}

// ParseBSON plus the query id, from the raw bytes on, under the default
// levels (2/2) or with every value shown and every document sorted (3/0).
void BM_DigestAndId(benchmark::State& state) {
  const Document& doc = Docs()[static_cast<size_t>(state.range(0))].second;
  int sort = static_cast<int>(state.range(1)), strip = static_cast<int>(state.range(2));
  bm::proto::mongo::digestlevel::SetLevels(sort, strip);
  std::string buf;
  buf.reserve(4096);
  uint64_t id = 0;
  // Warm the per-thread scratch and the MD5 context.
  {
    auto r = mongo::ParseBSON(mongo::OrderedDoc(doc.view()), buf, false);
    id = bm::core::ident::IDFromString(buf);
  }
  long before = allocations.load();
  for (auto _ : state) {
    buf.clear();
    auto r = mongo::ParseBSON(mongo::OrderedDoc(doc.view()), buf, false);
    id ^= bm::core::ident::IDFromString(buf);
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(id);
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["digest_bytes"] = static_cast<double>(buf.size());
  state.SetLabel(Docs()[static_cast<size_t>(state.range(0))].first);
  bm::proto::mongo::digestlevel::SetLevels(2, 2);
}

// libbson's relaxed extended JSON of the same bytes.
void BM_RelaxedJsonFloor(benchmark::State& state) {
  const Document& doc = Docs()[static_cast<size_t>(state.range(0))].second;
  long before = allocations.load();
  size_t len = 0;
  for (auto _ : state) {
    bson_t b;
    bson_init_static(&b, doc.bytes().data(), doc.bytes().size());
    char* json = bson_as_relaxed_extended_json(&b, &len);
    benchmark::DoNotOptimize(json);
    bson_free(json);
  }
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(len);
  state.SetLabel(Docs()[static_cast<size_t>(state.range(0))].first);
}

void DigestArgs(benchmark::internal::Benchmark* b) {
  for (int doc = 0; doc < 5; ++doc) {
    b->Args({doc, 2, 2});
    b->Args({doc, 3, 0});
  }
}
BENCHMARK(BM_DigestAndId)->Apply(DigestArgs);
BENCHMARK(BM_RelaxedJsonFloor)->DenseRange(0, 4);

// The query id of a digest text alone.
void BM_IDFromString(benchmark::State& state) {
  std::string text = "orders.aggregate(pipeline:{$match:{status:?}}, {$group:{_id:?, total:{$sum:?}}}, cursor:{})";
  uint64_t id = bm::core::ident::IDFromString(text);
  long before = allocations.load();
  for (auto _ : state) id ^= bm::core::ident::IDFromString(text);
  benchmark::DoNotOptimize(id);
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IDFromString);

// The digest queue's id set at its default size, full, under a mix of new
// ids (each evicting the oldest) and refreshes of known ones, as the
// current-operations poller produces them: one new id in four.
void BM_LruPushRefresh(benchmark::State& state) {
  const uint32_t kSlots = 20000;
  bm::proto::utils::u64lru::Lru lru(kSlots);
  uint64_t next = 1;
  auto id = [](uint64_t n) { return n * 0x9e3779b97f4a7c15ULL; };
  for (; next <= kSlots; ++next) lru.Push(id(next));
  uint64_t i = 0;
  long before = allocations.load();
  for (auto _ : state) {
    if ((i++ & 3) == 0) {
      benchmark::DoNotOptimize(lru.Push(id(next++)));
    } else {
      // A known id among the newest half.
      benchmark::DoNotOptimize(lru.Refresh(id(next - 1 - (i * 7919) % (kSlots / 2))));
    }
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LruPushRefresh);

}  // namespace
