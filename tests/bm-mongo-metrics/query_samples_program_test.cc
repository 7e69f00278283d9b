// The query-sample path of the real program: a test client on the local link
// acts as the query agent, the MongoDB stand-in answers profile, explain and
// listIndexes, the service stand-in takes the samples and a UDP listener the
// no-index metrics.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "aggregator/records.h"
#include "api-client/json_codec.h"
#include "common/link.h"
#include "common/query_sample_stream.h"
#include "mongoclient/document.h"
#include "npipe/npipe.h"
#include "service_stub/service_stub.h"
#include "support/mongo_server/mongo_server.h"
#include "support/subprocess.h"

namespace bm::bm_mongo_metrics {
namespace {

namespace fs = std::filesystem;
namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using nlohmann::json;

// Gives the encoded bytes of the document as a string. JSON that does not parse records a test
// failure and yields an empty string, so the calling test goes on with an empty payload rather
// than stopping here.
std::string Bson(const std::string& text) {
  auto d = mongoclient::Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << d.error().message();
  return d.ok() ? std::string(reinterpret_cast<const char*>(d->bytes().data()), d->bytes().size()) : "";
}

// A file that cannot be opened reads as an empty string. Trailing newlines are dropped, so a final
// newline in a testdata file does not upset an exact comparison with a plan that has none.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The filter is pasted as it stands into both the shell text and the JSON command, so it must be
// valid JSON. For "items" and {"sku": "X-1"} the text is db.items.find({"sku": "X-1"}) and the
// bson entry encodes {"find": "items", "filter": {"sku": "X-1"}}.
api_client::QuerySample Find(uint64_t id, const std::string& db, const std::string& collection,
                             const std::string& filter) {
  api_client::QuerySample s;
  s.query = id;
  s.database = db;
  s.text = "db." + collection + ".find(" + filter + ")";
  s.internal = {{"bson", Bson(R"({"find": ")" + collection + R"(", "filter": )" + filter + "}")},
                {"collection", collection}};
  return s;
}

class QuerySamplesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. A later process can get
    // the same id, hence the removal of whatever an earlier run left before the directories are
    // made.
    dir_ = fs::temp_directory_path() / ("bmq" + std::to_string(getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"log", "lock", "run"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "agent.conf") << "{}";
    stub_.On("GET", "/api/v2/hosts/42/agents/bm-mongo-metrics/config", {.body = "{}"});
    stub_.OnOther({.body = "{}"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<testing::Child> Start(const ms::Server& mongo) {
    // The stream is a temporary, destroyed at the end of this statement, so the credentials are
    // flushed and closed before the agent is launched and can read them.
    std::ofstream(dir_ / "creds.json") << json{{"host", "127.0.0.1"},
                                               {"port", std::to_string(mongo.port())},
                                               {"user", "admin"},
                                               {"pass", "stand-in-admin"},
                                               {"db", "admin"}}
                                              .dump();
    std::vector<std::string> args = {"-config-file=" + (dir_ / "agent.conf").string(),
                                     "-host-id", "42", "-api-token", "t", "-log-type", "stderr",
                                     "-api-uri", stub_.BaseURL() + "/api",
                                     "-log-dir", (dir_ / "log").string(),
                                     "-lock-dir", (dir_ / "lock").string(),
                                     "-run-dir", (dir_ / "run").string(),
                                     "-aggr-uri", aggregator_.Address(),
                                     "-credentials-file", (dir_ / "creds.json").string()};
    return std::make_unique<testing::Child>(BM_AGENT_BINARY, args, std::vector<std::string>{"HOME=" + dir_.string()});
  }

  // The samples posted so far, by query id.
  std::map<uint64_t, json> Posted() {
    // Keyed by id, so a sample posted twice counts once and the later post wins. The service gets
    // the id as a decimal string: 0xb0d arrives as "2829".
    std::map<uint64_t, json> out;
    for (const auto& r : stub_.Requests()) {
      if (r.method != "POST" || r.path != "/api/v2/queries/samples") continue;
      for (const auto& s : json::parse(r.body)) out[std::stoull(s.at("query").get<std::string>())] = s;
    }
    return out;
  }

  fs::path dir_;
  testsupport::UdpListener aggregator_;
  testing::ServiceStub stub_{testing::ServiceStub::Options{.tls = false}};
};

TEST_F(QuerySamplesProgramTest, SamplesFromTheQueryAgentAreExplainedAndUploaded) {
  auto mongo = ms::Server::Start(ms::ScenarioPath("query-samples.json"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  auto agent = Start(**mongo);

  // The query agent dials the link and writes its samples.
  auto name = common::ResolvePipeName((dir_ / "run" / "bm-mongo-metrics_42" / "ipc").string());
  ASSERT_TRUE(name.ok());
  std::shared_ptr<npipe::PipeConn> link;
  // The agent has only just been launched and may not be listening yet, so a refused dial is tried
  // again after 10 ms, up to 500 times.
  for (int i = 0; i < 500 && !link; ++i) {
    auto c = npipe::DialTimeout(*name, 1s);
    if (c.ok()) {
      link = *c;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(link) << agent->Err();
  common::TypeRegistry types;
  common::RecordWriter writer(*link, types);
  // The ids are easy to spot in hexadecimal, which is how the metric name below spells them: 0xb0d
  // padded to 16 digits.
  const uint64_t kBad = 0xb0d, kGood = 0x600d, kForbidden = 0xf0;
  ASSERT_FALSE(writer.Write(Find(kBad, "shop", "orders", R"({"customer": "A&B <Ltd>", "total": {"$gt": 100}})")));
  ASSERT_FALSE(writer.Write(Find(kGood, "catalog", "items", R"({"sku": "X-1"})")));
  ASSERT_FALSE(writer.Write(Find(kForbidden, "shop.v2", "orders", R"({"a": 1})")));

  // The server's slow-operation threshold comes back over the link.
  common::RecordReader reader(*link);
  common::MetricAgentData fact;
  ASSERT_FALSE(reader.Read(fact)) << agent->Err();
  EXPECT_EQ(fact, (common::MetricAgentData{1, "slowOpThresholdMs", "100"}));

  // Polls for about 10 s until three different ids have arrived. The assertion on the size then
  // stops the test early, as looking up a missing id would throw.
  for (int i = 0; i < 1000 && Posted().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 3u) << agent->Err();

  // The bad plan's explain JSON, byte for byte.
  const auto& bad = posted.at(kBad);
  EXPECT_EQ(bad.at("plan").get<std::string>(),
            ReadFile(fs::path(BM_SOURCE_DIR) / "tests/bm-mongo-metrics/testdata/explain-shop-orders.json"));
  EXPECT_EQ(bad.at("db"), "shop");
  EXPECT_EQ(bad.at("text"), api_client::codec::Base64("db.orders.find({\"customer\": \"A&B <Ltd>\", \"total\": "
                                                      "{\"$gt\": 100}})"));
  // The plan is a JSON document carried inside a string, so it needs a parse of its own.
  EXPECT_EQ(json::parse(posted.at(kGood).at("plan").get<std::string>()).at("Explain").at("stage"), "FETCH");
  EXPECT_FALSE(posted.at(kForbidden).contains("plan"));
  // Two explains for three samples: the one without a plan is still uploaded, but no explain is
  // journaled for it.
  EXPECT_EQ(mongo.value()->Journal("explain").size(), 2u);

  // The no-index metrics of the bad plan reach the aggregator.
  const std::string per_query = "host.queries.q.0000000000000b0d.no_index.tput";
  // The two metrics may come in different datagrams and among unrelated ones, so each is ticked
  // off on its own. The short receive timeout lets the loop look at the deadline again when
  // nothing arrives.
  bool query_metric = false, total_metric = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(query_metric && total_metric) && std::chrono::steady_clock::now() < deadline) {
    auto d = aggregator_.Recv(200ms);
    if (!d || d->empty()) continue;
    auto record = testsupport::ParseRecord(*d);
    if (!record.ok()) continue;
    for (const auto& o : record->obs) {
      if (o.name == per_query && o.type == 'g' && o.value == 1) query_metric = true;
      // A total of 1, not 2 or 3, shows that neither the good plan nor the sample without a plan
      // was counted along with the bad one.
      if (o.name == "host.totals.queries.no_index.tput" && o.type == 'c' && o.value == 1) total_metric = true;
    }
  }
  EXPECT_TRUE(query_metric);
  EXPECT_TRUE(total_metric);

  // The test still holds its end of the link here, so the agent has to finish its shutdown with a
  // query agent connected.
  agent->Signal(SIGINT);
  auto r = agent->Wait(10s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on interrupt [event:sent] [extra:clean]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
