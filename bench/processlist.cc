// Cost of one poll of the current-operations poller on a busy server: a
// currentOp reply of 5,000 operations (about 60 % active, finds and commands
// of 200 shapes from 50 client hosts, 5 % waiting for a lock), from the BSON
// reply in memory through decoding, classification, digests and their ids,
// the digest queue and the finished sample of gauges.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bm-mongo-metrics/processlist/processlist.h"
#include "kit/fmt.h"
#include "queries/queries.h"

namespace {

using bm::mongoclient::DocBuilder;
using bm::mongoclient::Document;

class NoService final : public bm::queries::ApiClient {
 public:
  bm::api_client::ApiResult BulkCreate(const std::vector<bm::queries::Query>&) override { return {}; }
};

// A reply in the shape of a 3.4 server, whose operations carry query documents.
Document Reply(int operations) {
  static const char* const kModes[] = {"r", "w", "R", "W"};
  DocBuilder b;
  b.OpenArray("inprog");
  for (int i = 0; i < operations; ++i) {
    const int shape = i % 200;
    b.OpenDoc("");
    b.String("desc", bm::kit::Sprintf("conn%d", i));
    b.Int32("connectionId", i + 1);
    if (i % 50 != 49) b.String("client", bm::kit::Sprintf("10.0.%d.%d:%d", i % 5, i % 50, 40000 + i));
    b.Bool("active", i % 10 < 6);
    b.Int32("opid", 100000 + i);
    b.Int64("secs_running", i % 7);
    b.Int64("microsecs_running", (i % 7) * 1000000 + i);
    const bool command = shape % 3 == 0;
    b.String("op", command ? "command" : "query");
    b.String("ns", command ? "shop.$cmd" : bm::kit::Sprintf("shop.orders%d", shape % 20));
    b.OpenDoc("query");
    if (command) {
      b.String("aggregate", bm::kit::Sprintf("orders%d", shape % 20));
      b.OpenArray("pipeline").OpenDoc("").OpenDoc("$match").Int32("status", i).Close().Close().Close();
      b.OpenDoc("cursor").Int32("batchSize", 100).Close();
    } else {
      b.Int32(bm::kit::Sprintf("field%d", shape), i);
      b.OpenDoc("createdAt").Int64("$gt", 1700000000000 + i).Close();
      b.String("status", "A");
    }
    b.Close();
    b.Int32("numYields", i % 13);
    b.OpenDoc("locks").String("Global", kModes[i % 4]).String("Database", kModes[(i + 1) % 4]);
    b.String("Collection", kModes[(i + 2) % 4]).Close();
    b.Bool("waitingForLock", i % 20 == 7);
    b.OpenDoc("lockStats").OpenDoc("Global").OpenDoc("acquireCount").Int64("r", 2).Close().Close().Close();
    b.Close();
  }
  b.Close();
  b.Double("ok", 1);
  return b.Finish();
}

void BM_ProcesslistPoll(benchmark::State& state) {
  const Document reply = Reply(static_cast<int>(state.range(0)));
  auto ticks = bm::kit::MakeChan<bm::queries::Tick>(0);
  auto queue = bm::queries::NewDigestQueue(2000, 20000, 0, std::make_shared<NoService>(), *ticks, [ticks] {});
  bm::bm_mongo_metrics::processlist::ProcesslistPoller poller(
      {.host = 1}, [queue](const bm::api_client::Query& q) { (void)queue->QueueQueryDigest(q); });
  size_t points = 0;
  for (auto _ : state) {
    auto ops = bm::bm_mongo_metrics::processlist::DecodeProcessList(reply.view());
    auto poll = poller.Poll(ops, bm::kit::WallTime{});
    points = poll->sample.GetNumMetrics();
    benchmark::DoNotOptimize(poll);
  }
  state.counters["points"] = static_cast<double>(points);
  ticks->Close();
}
BENCHMARK(BM_ProcesslistPoll)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
