// The explain stage on arbitrary bytes, both ways they arrive: as the raw
// query document a sample carries over the local link (rebuilt into a find),
// and as an explain or listIndexes reply of the server (classified, its plan
// analysed, its parsed query turned into an index suggestion, and all of it
// written as the explain JSON, which must then be valid JSON).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "bm-mongo-metrics/explain.h"
#include "log/log.h"

namespace mm = bm::bm_mongo_metrics;
using bm::mongoclient::Document;
using bm::mongoclient::DocView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    return true;
  }();
  (void)quiet;
  mm::ExplainRequest request;
  request.query = 1;
  request.database = "shop";
  request.collection = "orders";
  request.is_find = size % 2 == 0;
  request.raw_bson = std::string_view(reinterpret_cast<const char*>(data), size);
  auto rebuilt = mm::RebuildQuery(request);
  if (auto* q = std::get_if<mm::RebuiltQuery>(&rebuilt)) {
    if (q->collection.empty() || q->conditions.empty()) std::abort();
  }

  auto reply = Document::FromBytes(std::span(data, size));
  if (!reply.ok()) return 0;
  (void)mm::CheckExplainReply(*reply);
  DocView planner = reply->Get("queryPlanner").AsDoc().value_or(reply->view());
  const bool bad = mm::analyzePlan(planner["winningPlan"]);
  auto check = mm::getIndexes(planner["parsedQuery"], [&]() -> bm::kit::Result<std::vector<Document>> {
    std::vector<Document> indexes;
    for (const auto& e : planner["indexes"].AsArray().value_or(DocView())) {
      if (auto d = e.value.AsDoc()) indexes.push_back(*Document::FromBytes(d->bytes()));
    }
    return indexes;
  });
  for (size_t i = 1; i < check.indexes.size(); ++i) {
    if (check.indexes[i - 1].Name > check.indexes[i].Name) std::abort();
  }
  auto json = mm::ExplainJson(planner, "orders", check, bad);
  if (json.ok() && !nlohmann::json::accept(*json)) std::abort();
  return 0;
}
