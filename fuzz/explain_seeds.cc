// Seeds of the explain target: query documents as samples carry them and
// replies as servers answer explain, written as BSON into the directory given.
#include <cstdio>
#include <fstream>
#include <string>

#include "mongoclient/document.h"

// Query texts and reply texts sit in one array and take the same path: parsed from JSON to BSON,
// then written as seed-0, seed-1 and so on. They need no marking by kind, since the fuzz target
// reads the same bytes both as a query and as a reply. A text that does not parse stops the run
// with status 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  // The last text has no queryPlanner, which leads the target to use the whole reply as the
  // planner document. The ttl index carries the largest signed 64-bit value as its expiry.
  const char* seeds[] = {
      R"({"find": "orders", "filter": {"customer": "A&B <Ltd>", "total": {"$gt": 100}}, "sort": {"placed": -1}})",
      R"({"$query": {"a": 1}, "$orderby": {"b": 1}})",
      R"({"a": {"$in": [1, 2]}, "b": {"$exists": true}})",
      R"({"queryPlanner": {"plannerVersion": 1, "namespace": "shop.orders", "indexFilterSet": false,
          "parsedQuery": {"$and": [{"a": {"$eq": 1}}, {"b": {"$gt": 2}}, {"c": {"$in": [1, 2]}}]},
          "winningPlan": {"stage": "SHARD_MERGE", "shards": [{"winningPlan": {"stage": "COLLSCAN"}},
            {"winningPlan": {"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "indexName": "a_1"}}}]},
          "indexes": [{"key": {"a": 1, "b": -1}, "name": "a_1_b_-1"}, {"key": {"c": "hashed"}, "name": "c_hashed"},
            {"key": {"_fts": "text"}, "name": "t", "weights": {"x": 2}, "textIndexVersion": 3},
            {"key": {"t": 1}, "name": "ttl", "expireAfterSeconds": {"$numberLong": "9223372036854775807"}}]},
          "ok": 1.0})",
      R"({"ok": 0.0, "code": 13, "errmsg": "not authorized on shop"})",
      R"({"executionStats": {"nReturned": 0}, "ok": 1.0})",
  };
  int n = 0;
  for (const char* json : seeds) {
    auto doc = bm::mongoclient::Document::FromJson(json);
    if (!doc.ok()) {
      // The counter has not stepped yet, so the number printed is the one the file name would have
      // had.
      std::fprintf(stderr, "seed %d: %s\n", n, doc.error().message().c_str());
      return 1;
    }
    // Binary mode keeps newline bytes inside the BSON from being translated on some platforms.
    std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(doc->bytes().data()), static_cast<std::streamsize>(doc->bytes().size()));
  }
  return 0;
}
