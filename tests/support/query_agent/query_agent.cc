// query-agent-stand-in: dials the agent's local link as the query agent
// would, writes three query samples (a find on shop.orders that has no index
// for it, one on catalog.items served by an index, and one on a database
// whose name is never explained), then prints each fact the agent sends back
// ("fact slowOpThresholdMs=100") until the link closes or SIGINT/SIGTERM.
//
//   query-agent-stand-in <link path>   (run-dir/<agent>_<host id>/ipc)
//
// Its first line says whether it connected. Test support; no part of the agent.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "common/link.h"
#include "common/query_sample_stream.h"
#include "mongoclient/document.h"
#include "npipe/npipe.h"

namespace {

bm::api_client::QuerySample Find(uint64_t id, const std::string& db, const std::string& collection,
                             const std::string& filter) {
  auto doc = bm::mongoclient::Document::FromJson(R"({"find": ")" + collection + R"(", "filter": )" + filter + "}");
  bm::api_client::QuerySample s;
  s.query = id;
  s.database = db;
  s.text = "db." + collection + ".find(" + filter + ")";
  if (doc.ok()) s.internal["bson"] = std::string(reinterpret_cast<const char*>(doc->bytes().data()), doc->bytes().size());
  s.internal["collection"] = collection;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <link path>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto name = bm::common::ResolvePipeName(argv[1]);
  if (!name.ok()) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    return 1;
  }
  std::shared_ptr<bm::npipe::PipeConn> link;
  for (int i = 0; i < 300 && !link; ++i) {
    auto c = bm::npipe::DialTimeout(*name, std::chrono::seconds(1));
    if (c.ok()) {
      link = *c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!link) {
    std::printf("could not connect to %s\n", argv[1]);
    return 1;
  }
  std::printf("connected to %s\n", argv[1]);
  std::fflush(stdout);
  bm::common::TypeRegistry types;
  bm::common::RecordWriter writer(*link, types);
  for (const auto& s : {Find(0xb0d, "shop", "orders", R"({"customer": "A&B <Ltd>", "total": {"$gt": 100}})"),
                        Find(0x600d, "catalog", "items", R"({"sku": "X-1"})"),
                        Find(0xf0, "shop.v2", "orders", R"({"a": 1})")}) {
    if (auto err = writer.Write(s)) {
      std::printf("write failed: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("sample %016llx on %s\n", static_cast<unsigned long long>(s.query), s.database.c_str());
  }
  std::fflush(stdout);
  bm::common::RecordReader reader(*link);
  for (;;) {
    bm::common::MetricAgentData fact;
    if (reader.Read(fact)) return 0;
    std::printf("fact %s=%s\n", fact.name.c_str(), fact.value.c_str());
    std::fflush(stdout);
  }
}
