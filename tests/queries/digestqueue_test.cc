#include "queries/queries.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "kit/panic.h"
#include "support/chan_within.h"
#include "support/log_capture.h"
#include "support/stub_service.h"

namespace bm::queries {
namespace {

using nlohmann::json;

constexpr std::string_view kPath = "/api/v2/queries";
constexpr std::string_view kCheckin = "SendDigestsToAPI";

Query Q(uint64_t id, std::string digest = "") {
  Query q;
  q.id = id;
  q.digest = digest.empty() ? "db.c.find(x:?) #" + std::to_string(id) : std::move(digest);
  return q;
}

// The queue against the service stand-in, its sender driven by hand-over
// ticks: a tick is delivered once the sender has finished with the one before.
class DigestQueueTest : public ::testing::Test {
 protected:
  void Start(size_t queue_size = 2000, uint32_t lru_size = 20000, int64_t obfuscation = 0) {
    Answer(200);
    queue_ = NewDigestQueue(queue_size, lru_size, obfuscation, std::make_shared<ServiceClient>(svc_.client), *ticks_,
                            [done = done_] { done->Close(); });
  }
  // The queue, destroyed after this, waits for its sender.
  void TearDown() override { ticks_->Close(); }
  void Answer(int status) { svc_.stub.On("PUT", std::string(kPath), {.status = status, .body = "{}"}); }
  void OneTick() { ASSERT_TRUE(testing::SendWithin(*ticks_, kit::WallTime{})) << "the sender took no tick"; }
  // Waits for the sender to end.
  void Ended() {
    kit::RecvStatus st = kit::RecvStatus::kValue;
    done_->RecvFor(testing::kPatience, &st);
    ASSERT_EQ(st, kit::RecvStatus::kClosed) << "the sender did not end";
  }
  // Ticks and waits for the request it makes.
  void TickAndSend() {
    size_t before = svc_.stub.RequestCount();
    OneTick();
    ASSERT_TRUE(svc_.stub.WaitForRequests(before + 1, testing::kPatience));
  }
  void Queue(uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) ASSERT_EQ(queue_->QueueQueryDigest(Q(id)), QueueStatus::kQueued);
  }
  // The records of each request, in order.
  std::vector<json> Bodies() {
    std::vector<json> out;
    for (auto& r : svc_.RequestsTo("PUT", kPath)) out.push_back(json::parse(r.body));
    return out;
  }
  std::vector<size_t> Sizes() {
    std::vector<size_t> out;
    for (auto& b : Bodies()) out.push_back(b.size());
    return out;
  }

  testing::StubService svc_;
  kit::ChanPtr<Tick> ticks_ = kit::MakeChan<Tick>(0);
  kit::ChanPtr<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  std::shared_ptr<DigestQueue> queue_;
};

TEST_F(DigestQueueTest, RepeatsAndEmptyDigestsAreSkipped) {
  Start();
  EXPECT_EQ(queue_->QueueQueryDigest(Q(0)), QueueStatus::kSkipped);
  Query no_text = Q(5);
  no_text.digest.clear();
  EXPECT_EQ(queue_->QueueQueryDigest(no_text), QueueStatus::kSkipped);
  EXPECT_EQ(queue_->String(), "queue[2000]:0 lru[20000]:{}");  // no trace of either

  EXPECT_EQ(queue_->QueueQueryDigest(Q(7)), QueueStatus::kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(8)), QueueStatus::kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(7)), QueueStatus::kSkipped);  // and now the newest
  EXPECT_EQ(queue_->String(), "queue[2000]:2 lru[20000]:{7 8}");
  TickAndSend();
  EXPECT_EQ(queue_->QueueQueryDigest(Q(8)), QueueStatus::kSkipped);  // also once sent
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], json::parse(R"([{"id": "7", "created": 0, "type": "", "digest": "db.c.find(x:?) #7"},
                                       {"id": "8", "created": 0, "type": "", "digest": "db.c.find(x:?) #8"}])"));
}

TEST_F(DigestQueueTest, AFullQueueRefusesWithoutRememberingTheId) {
  Start();
  Queue(1, 2000);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(2001)), QueueStatus::kFull);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(2001)), QueueStatus::kFull);
  TickAndSend();  // drains the hand-over queue into the sender's buffer
  EXPECT_EQ(queue_->QueueQueryDigest(Q(2001)), QueueStatus::kQueued);
}

TEST_F(DigestQueueTest, BatchesGrowAfterThreeFullSendsWithABacklog) {
  Start();
  Queue(1, 300);
  for (int i = 0; i < 4; ++i) TickAndSend();
  OneTick();  // nothing left: no request
  OneTick();
  EXPECT_EQ(Sizes(), (std::vector<size_t>{64, 64, 64, 108}));
  auto bodies = Bodies();
  EXPECT_EQ(bodies[0][0]["id"], "1");
  EXPECT_EQ(bodies[3][107]["id"], "300");
  EXPECT_EQ(checkin::Default().Get(kCheckin), "OK");
}

TEST_F(DigestQueueTest, AFailureHalvesTheBatchAndKeepsASmallBacklog) {
  testing::LogCapture log(log::WARN);
  Start();
  Queue(1, 700);
  Answer(500);
  TickAndSend();
  TickAndSend();  // handed over once the first failure was recorded
  EXPECT_EQ(checkin::Default().Get(kCheckin), "Error");
  Answer(200);
  TickAndSend();
  EXPECT_EQ(Sizes(), (std::vector<size_t>{64, 32, 16}));
  // The failed batch goes first once the service takes it again.
  auto bodies = Bodies();
  EXPECT_EQ(bodies[2][0]["id"], "1");
  EXPECT_EQ(bodies[2][15]["id"], "16");
  // The kept ids are still known.
  EXPECT_EQ(queue_->QueueQueryDigest(Q(700)), QueueStatus::kSkipped);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[WARN] error sending 64 digests to the API: ", 0), 0u) << lines[0];
}

TEST_F(DigestQueueTest, AFailureWithALargeBacklogDropsItAndForgetsItsIds) {
  Start();
  Queue(1, 1001);
  Answer(500);
  TickAndSend();
  OneTick();  // the sender has finished the failed tick; nothing is left to send
  EXPECT_EQ(svc_.stub.RequestCount(), 1u);
  EXPECT_EQ(queue_->String(), "queue[2000]:0 lru[20000]:{}");
  // The next sighting queues them again.
  Queue(1, 1001);
}

TEST_F(DigestQueueTest, TheBatchStaysAtOneUntilThreeFullSendsWithABacklog) {
  Start();
  Answer(500);
  Queue(1, 10);
  for (int i = 0; i < 7; ++i) TickAndSend();  // 64 down to 1, then 1 stays
  Answer(200);
  for (int i = 0; i < 4; ++i) TickAndSend();
  EXPECT_EQ(Sizes(), (std::vector<size_t>{10, 10, 10, 8, 4, 2, 1, 1, 1, 1, 2}));
}

TEST_F(DigestQueueTest, ObfuscationSendsIdsWithoutTheirText) {
  Start(2000, 100, 2);
  Queue(41, 42);
  TickAndSend();
  EXPECT_EQ(Bodies()[0], json::parse(R"([{"id": "41", "created": 0, "type": "", "digest": ""},
                                          {"id": "42", "created": 0, "type": "", "digest": ""}])"));
}

TEST_F(DigestQueueTest, ClosingSendsEverythingOnTheNextTickAndEnds) {
  Start();
  Queue(1, 100);
  queue_->Close();
  EXPECT_EQ(queue_->QueueQueryDigest(Q(101)), QueueStatus::kFull);  // refused, not undefined
  TickAndSend();
  Ended();
  EXPECT_EQ(Sizes(), (std::vector<size_t>{100}));  // past the batch size
  queue_.reset();  // waits for the sender to be gone
  EXPECT_EQ(checkin::Default().Get(kCheckin), "ExitedOK");
}

TEST_F(DigestQueueTest, AClosedQueueFullerThanTheBufferFirstWorksAsUsual) {
  Start(10, 100);
  Answer(500);
  Queue(1, 4);
  TickAndSend();  // fails; 4 of 10 buffered are kept
  Answer(200);
  Queue(5, 14);
  queue_->Close();
  TickAndSend();  // the buffer fills up to 10: sent as usual
  TickAndSend();  // the last 4, then the end
  Ended();
  EXPECT_EQ(Sizes(), (std::vector<size_t>{4, 10, 4}));
  EXPECT_EQ(Bodies()[2][3]["id"], "14");
}

TEST_F(DigestQueueTest, EndingTheTicksDiscardsWhatIsPending) {
  Start();
  Queue(1, 100);
  ticks_->Close();
  Ended();
  queue_->Close();
  EXPECT_EQ(svc_.stub.RequestCount(), 0u);
  queue_.reset();  // waits for the sender to be gone
  EXPECT_EQ(checkin::Default().Get(kCheckin), "ExitedOK");
}

TEST(DigestQueueMisuseTest, AnEmptyIdSetIsRefused) {
  auto ticks = kit::MakeChan<Tick>(0);
  try {
    NewDigestQueue(10, 0, 0, nullptr, *ticks, {});
    ADD_FAILURE() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "invalid list capacity");
  }
}

}  // namespace
}  // namespace bm::queries
