// The query-sample collector on a real pipe connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "checkin/checkin.h"
#include "common/link.h"
#include "common/query_sample_stream.h"
#include "metricagent/cts.h"
#include "metricagent/metricagent.h"
#include "npipe/npipe.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace bm::metricagent {
namespace {

using namespace std::chrono_literals;

// Joins a record writer to the collector through a pipe: Write sends from the client end, a thread
// runs CollectQuerySamples on the server end, and accepted samples arrive in samples_. The
// check-in table and DisableSampling are process-wide, so what one test leaves there is visible to
// the next.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto name = common::ResolvePipeName("/tmp/bm-collect-" + std::to_string(getpid()) + "/ipc");
    ASSERT_TRUE(name.ok());
    auto listener = npipe::Listen(*name);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
    auto client = npipe::DialTimeout(*name, testing::kPatience);
    ASSERT_TRUE(client.ok());
    client_ = *client;
    auto server = listener_->Accept();
    ASSERT_TRUE(server.ok());
    server_ = *server;
    writer_ = std::make_unique<common::RecordWriter>(*client_, query_agent_types_);
    collector_ = std::thread([this] { CollectQuerySamples(*server_, *samples_, /*blocking=*/false); });
  }
  void TearDown() override {
    // Closing the client ends the stream the collector reads; without that the join would not
    // return. The join must come before the members the thread uses are destroyed.
    if (client_) (void)client_->Close();
    if (collector_.joinable()) collector_.join();
    DisableSampling = false;
  }

  void Write(uint64_t query) {
    api_client::QuerySample s;
    s.query = query;
    s.text = "db.c.find()";
    ASSERT_FALSE(writer_->Write(s));
  }
  // Waits (real time, bounded) until the collector's last report is `word`.
  bool Reported(const std::string& word) {
    return testing::WaitUntil([&] { return checkin::Default().Get("collectQuerySamples") == word; });
  }
  // Waits for at least n and then compares exactly, so both a missing sample and one too many give
  // false.
  bool Queued(size_t n) {
    testing::WaitUntil([&] { return samples_->Len() >= n; });
    return samples_->Len() == n;
  }

  testing::LogCapture log_;
  std::unique_ptr<npipe::PipeListener> listener_;
  std::shared_ptr<npipe::PipeConn> client_, server_;
  common::TypeRegistry query_agent_types_;
  std::unique_ptr<common::RecordWriter> writer_;
  // Room for two, so a third unread sample overflows it.
  kit::ChanPtr<QuerySamplePtr> samples_ = kit::MakeChan<QuerySamplePtr>(2);
  std::thread collector_;
};

TEST_F(CollectTest, AFullQueueDropsSamplesAndTheStreamsEndEndsTheCollector) {
  Write(1);
  Write(2);
  ASSERT_TRUE(Queued(2));
  EXPECT_EQ(checkin::Default().Get("collectQuerySamples"), "OK");
  // Nobody has received yet and the collector runs with blocking off, so this sample is discarded
  // instead of holding up the stream.
  Write(3);
  ASSERT_TRUE(Reported("Error"));
  EXPECT_EQ((*samples_->TryRecv())->query, 1u);
  EXPECT_EQ((*samples_->TryRecv())->text, "db.c.find()");
  // The two receives above made room. Sample 5 is queued, which ends a run of one discard and
  // brings the state back to OK.
  Write(5);
  ASSERT_TRUE(Queued(1));
  EXPECT_EQ((*samples_->TryRecv())->query, 5u);
  ASSERT_TRUE(Reported("OK"));

  (void)client_->Close();
  collector_.join();
  EXPECT_EQ(checkin::Default().Get("collectQuerySamples"), "Exited");
  auto lines = log_.Lines();
  const std::vector<std::string> want = {
      "[WARN] collectQuerySamples: cannot queue sample",
      "[INFO] collectQuerySamples: queued sample successfully after discarding 1",
  };
  ASSERT_GE(lines.size(), 3u) << log_.Text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want) << log_.Text();
  EXPECT_TRUE(lines[2].starts_with("[WARN] error reading sample: ")) << log_.Text();
}

TEST_F(CollectTest, WhileSamplingIsOffNothingIsQueued) {
  DisableSampling = true;
  Write(1);
  Write(2);
  (void)client_->Close();
  collector_.join();
  // Read after the join, so zero cannot mean that a sample was merely late.
  EXPECT_EQ(samples_->Len(), 0u);
}

}  // namespace
}  // namespace bm::metricagent
