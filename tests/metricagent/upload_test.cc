// The sample text policy as one table, the gateway offload against the
// service stand-in acting as the gateway, and the upload loop posting to the
// service stand-in.
#include "metricagent/samples.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api-client/json_codec.h"
#include "support/log_capture.h"
#include "support/chan_within.h"
#include "support/stub_service.h"

namespace bm::metricagent {
namespace {

using nlohmann::json;
using queryagent::filter::pattern::PatternFilter;

// The one id the tests put on the whitelist; table rows without an id use 1, which is not on it.
constexpr uint64_t kWhitelisted = 7;

// One row of the policy table: the switches, the sample that comes in and what must come out. A
// row names only what differs from these defaults, so an unnamed want_text means that the text
// must be gone. Designated initializers have to follow the order of declaration, so a new field
// belongs where the rows can name it in turn.
struct PolicyCase {
  const char* name;
  // Options.
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool dynamic = false;
  const char* comment_pattern = nullptr;  // comments-only mode; "*" for every comment
  const char* whitelist = "";
  const char* blacklist = "";
  // The incoming sample.
  uint64_t id = 1;
  // No value and an empty string are separate inputs. Both leave without text, but the empty one
  // gets the reason "text-empty".
  std::optional<std::string> text;
  bool truncated = false;
  std::string reason;
  // What goes on: dropped, or the final text, flag and reason.
  bool dropped = false;
  std::optional<std::string> want_text;
  bool want_truncated = false;
  std::string want_reason;
};

// The rows follow the order of the decisions. Sampling that is off drops the sample unless the
// dynamic switch is on, then the filter may drop it, with the blacklist stronger than the
// whitelist. Only a sample that stays has its text judged: with text off it needs the dynamic
// switch or a whitelisted id, and a comment pattern narrows it further to its comments.
TEST(TextPolicyTest, DecidesWhatOfEachSampleLeavesTheHost) {
  const std::string q = "db.orders.find({a: 1})";
  const std::string tagged = "db.orders.find({a: 1}) /* app=shop user=9 */";
  const PolicyCase cases[] = {
      {.name = "sampling off", .disable_sampling = true, .text = q, .dropped = true},
      {.name = "the switch overrides sampling off", .disable_sampling = true, .dynamic = true, .text = q,
       .truncated = true, .want_text = q, .want_truncated = true},
      {.name = "blacklisted though whitelisted", .whitelist = "orders", .blacklist = "a: 1", .text = q,
       .dropped = true},
      {.name = "not on the whitelist", .whitelist = "users", .text = q, .dropped = true},
      {.name = "on the whitelist", .whitelist = "orders", .text = q, .want_text = q},
      {.name = "the whole text, as it came", .text = q, .truncated = true, .reason = "cut", .want_text = q,
       .want_truncated = true, .want_reason = "cut"},
      {.name = "text off", .disable_sampling_text = true, .text = q, .truncated = true, .reason = "cut",
       .want_reason = "text-disabled"},
      {.name = "text off, the switch on", .disable_sampling_text = true, .dynamic = true, .text = q, .want_text = q},
      {.name = "text off, a whitelisted id", .disable_sampling_text = true, .id = kWhitelisted, .text = q,
       .truncated = true, .want_text = q, .want_truncated = true},
      {.name = "an empty comment", .text = "/**/", .truncated = true, .want_reason = "text-empty"},
      {.name = "no text", .text = "", .want_reason = "text-empty"},
      {.name = "no text, with a reason", .reason = "too long", .want_reason = "too long"},
      {.name = "comments only, not whitelisted", .disable_sampling_text = true, .comment_pattern = "*", .text = tagged,
       .want_reason = "text-disabled"},
      {.name = "comments only, no comment", .disable_sampling_text = true, .comment_pattern = "*", .id = kWhitelisted,
       .text = q, .truncated = true, .want_reason = "comments-empty"},
      {.name = "comments only, every comment", .disable_sampling_text = true, .comment_pattern = "*",
       .id = kWhitelisted, .text = tagged, .truncated = true, .reason = "r", .want_text = "/*  app=shop user=9 */",
       .want_reason = "r"},
      {.name = "comments only, the pattern's match", .disable_sampling_text = true, .comment_pattern = R"(app=\w+)",
       .id = kWhitelisted, .text = tagged, .want_text = "/* app=shop */"},
      {.name = "comments only, a whole comment matched", .disable_sampling_text = true,
       .comment_pattern = R"(/\*.*\*/)", .id = kWhitelisted, .text = tagged, .want_text = "/*  app=shop user=9 */"},
      {.name = "comments only, no match", .disable_sampling_text = true, .comment_pattern = R"(team=\w+)",
       .id = kWhitelisted, .text = tagged, .reason = "r", .want_reason = "comments-mismatch"},
  };
  QueryIdWhitelist ids;
  ids.Set(kWhitelisted, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = queryagent::filter::pattern::New(c.whitelist, c.blacklist);
    ASSERT_TRUE(filter.ok());
    // Declared outside the branch because the policy keeps only a raw pointer to it, which must
    // stay valid until ApplyTextPolicy has run.
    std::unique_ptr<re2::RE2> pattern;
    TextPolicy p;
    p.disable_sampling = c.disable_sampling;
    p.disable_sampling_text = c.disable_sampling_text;
    p.dynamic = c.dynamic;
    p.filter = &*filter;
    p.whitelist = &ids;
    if (c.comment_pattern) {
      p.comments_only = true;
      // With "*" the pattern pointer stays unset, which in comments-only mode lets every comment
      // through.
      if (std::string_view(c.comment_pattern) != "*") {
        pattern = std::make_unique<re2::RE2>(c.comment_pattern);
        p.comment_pattern = pattern.get();
      }
    }
    api_client::QuerySample s;
    s.query = c.id;
    s.text = c.text;
    s.truncated = c.truncated;
    s.text_empty_reason = c.reason;
    bool kept = ApplyTextPolicy(p, s);
    ASSERT_EQ(kept, !c.dropped);
    // A dropped sample goes nowhere, so what is left in it is not checked.
    if (!kept) continue;
    EXPECT_EQ(s.text, c.want_text);
    EXPECT_EQ(s.truncated, c.want_truncated);
    EXPECT_EQ(s.text_empty_reason, c.want_reason);
  }
}

QuerySamplePtr Sample(uint64_t id, std::optional<std::string> text, std::optional<std::string> plan = {},
                      std::string explain_error = "") {
  auto s = std::make_shared<api_client::QuerySample>();
  s->query = id;
  s->database = "shop";
  s->text = std::move(text);
  s->plan = std::move(plan);
  // The explain error is set only for a non-empty message, so the default argument gives a sample
  // without one.
  if (!explain_error.empty()) s->explain_error = api_client::ExplainError{2, "BadValue", explain_error};
  return s;
}

// The service stand-in, also acting as the gateway under its "/v1" path.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gateway and service share one stub server; the paths under /v1 and /api tell their requests
    // apart.
    security_gateway::client::SetBaseURL(service_.stub.BaseURL());
    gateway_ = security_gateway::client::NewClient("");
    service_.stub.OnOther({.body = "{}"});
  }
  // One entry per request, each an array of that request's samples, so the size of the result is
  // the number of posts.
  std::vector<json> Posted() {
    std::vector<json> out;
    for (const auto& r : service_.RequestsTo("POST", "/api/v2/queries/samples")) out.push_back(json::parse(r.body));
    return out;
  }
  std::vector<json> ToGateway() {
    std::vector<json> out;
    for (const auto& r : service_.RequestsTo("POST", "/v1/queries/samples")) out.push_back(json::parse(r.body));
    return out;
  }

  testing::StubService service_;
  std::shared_ptr<security_gateway::client::Client> gateway_;
};

TEST_F(UploadTest, TheGatewayTakesTextsPlansAndMessagesAndGivesItsIds) {
  // Two hashes for a batch of three, because the second sample has neither text, plan nor message
  // and is not sent.
  service_.stub.On("POST", "/v1/queries/samples", {.body = R"({"hashes":["h1","h2"],"known":0,"queued":2,"overload":0})"});
  std::vector<QuerySamplePtr> batch = {Sample(1, "db.a.find()", R"({"Explain":{}})"), Sample(2, std::nullopt),
                                       Sample(3, std::nullopt, "", "no index")};
  preProcessSecGwSamples(gateway_.get(), batch);
  ASSERT_EQ(ToGateway().size(), 1u);
  // The plan travels as nested JSON, not as a string. An empty plan is sent as null and a missing
  // text as "".
  EXPECT_EQ(ToGateway()[0], json::parse(R"j([{"text":"db.a.find()","plan":{"Explain":{}},"planErrMsg":""},
                                             {"text":"","plan":null,"planErrMsg":"no index"}])j"));
  EXPECT_EQ(batch[0]->text, "BMSG:h1");
  EXPECT_FALSE(batch[0]->plan);
  EXPECT_FALSE(batch[1]->text);  // nothing to move: left alone
  // Hashes are matched to the samples that were sent, not to places in the batch, so the third
  // sample gets the second hash. It had only an error message, and its text now carries the
  // reference.
  EXPECT_EQ(batch[2]->text, "BMSG:h2");
  EXPECT_FALSE(batch[2]->explain_error);
  EXPECT_EQ(batch[2]->plan, "");
}

TEST_F(UploadTest, AShortAnswerOfTheGatewayLeavesTheSamplesWithoutText) {
  testing::LogCapture log;
  service_.stub.On("POST", "/v1/queries/samples", {.body = R"({"hashes":["h1","h2"]})"});
  std::vector<QuerySamplePtr> batch = {Sample(1, "a"), Sample(2, "b"), Sample(3, "c")};
  preProcessSecGwSamples(gateway_.get(), batch);
  // With two hashes for three samples none of them is used: every text is removed, so no original
  // text goes on to the service. The log shows sent against received, 3/2.
  for (const auto& s : batch) EXPECT_FALSE(s->text) << s->query;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARN] SG SaveSamples failed [3/2]: <nil>"});

  // A failed request counts as no hashes at all, so the text is removed in the same way and the
  // log reads 1/0.
  service_.stub.On("POST", "/v1/queries/samples", {.status = 503});
  batch = {Sample(4, "d")};
  preProcessSecGwSamples(gateway_.get(), batch);
  EXPECT_FALSE(batch[0]->text);
  EXPECT_EQ(log.Lines().back(), "[WARN] SG SaveSamples failed [1/0]: HTTP Status Code: 503 Service Unavailable");
}

// The loop on real queues, one tick at a time.
class UploadLoopTest : public UploadTest {
 protected:
  void Start(BatchLimits limits = {}, TextPolicy policy = {}, bool with_gateway = false) {
    clients_.queries = &service_.client->Queries;
    clients_.gateway = with_gateway ? gateway_.get() : nullptr;
    // limits and policy are copied into the thread, which outlives this call. The queues and
    // clients_ are reached through this, so Stop() has to join before the fixture goes.
    loop_ = std::thread([=, this] {
      SendQuerySamplesToAPI(*samples_, *ticks_, *state_, clients_, limits, policy);
    });
  }
  void Tick(int n = 1) {
    // The tick channel has no buffer, so a send gets through only when the loop is back to receive
    // it. A tick that is taken therefore proves that the pass before it has finished, which the
    // tests use instead of sleeping.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(testing::SendWithin(*ticks_, kit::WallTime())) << "tick " << i << " not taken";
  }
  // Closes the queue and ends the ticks: the last pass posts what is left.
  void Stop() {
    // Samples close first, so the pass set off by the end of the ticks finds a queue that is
    // already closed and drains it.
    samples_->Close();
    ticks_->Close();
    // TearDown calls Stop() again after tests that stopped the loop themselves, and some never
    // start it; joinable() covers both.
    if (loop_.joinable()) loop_.join();
  }
  void TearDown() override { Stop(); }
  // The ids of the samples of each request, in order.
  std::vector<std::vector<uint64_t>> Batches() {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& body : Posted()) {
      out.emplace_back();
      // Ids are JSON strings in the request, so they are parsed back to 64-bit numbers here.
      for (const auto& s : body) out.back().push_back(std::stoull(s.at("query").get<std::string>()));
    }
    return out;
  }

  kit::ChanPtr<QuerySamplePtr> samples_ = kit::MakeChan<QuerySamplePtr>(256);
  kit::ChanPtr<core::polytick::Tick> ticks_ = kit::MakeChan<core::polytick::Tick>(0);
  std::shared_ptr<checkin::State> state_ = checkin::Start("sendQuerySamplesToAPI");
  UploadClients clients_;
  std::thread loop_;
};

TEST_F(UploadLoopTest, EachTickPostsWhatIsReadyAndSixtyTicksGiveOneSummary) {
  testing::LogCapture log;
  Start();
  Tick();  // nothing ready: no request
  EXPECT_EQ(service_.stub.RequestCount(), 0u);
  ASSERT_TRUE(samples_->Send(Sample(1, "db.a.find()")));
  ASSERT_TRUE(samples_->Send(Sample(2, "db.b.find()")));
  Tick(2);  // the second tick waits for the first pass to end
  ASSERT_EQ(Posted().size(), 1u);
  // Texts are posted in base64, so the expected value is encoded too.
  EXPECT_EQ(Posted()[0][0].at("text"), api_client::codec::Base64("db.a.find()"));
  EXPECT_EQ(state_->Get(), "OK");
  ASSERT_TRUE(samples_->Send(Sample(3, "x")));
  // This makes 1 + 2 + 58 = 61 ticks sent. The 61st is taken only once the 60th pass is over, so
  // its summary is in the log by now.
  Tick(58);  // the 60th tick
  EXPECT_EQ(Batches(), (std::vector<std::vector<uint64_t>>{{1, 2}, {3}}));
  // Only passes that posted something count as bundles: samples 1 and 2 in one, sample 3 in the
  // other.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] sent 3 query samples (2 bundles) to API"});
  Stop();
  EXPECT_EQ(log.Lines().back(), "[INFO] Samples channel closed, exiting SendQuerySamplesToAPI");
}

TEST_F(UploadLoopTest, AFailedPostIsLostAndReported) {
  testing::LogCapture log;
  service_.stub.On("POST", "/api/v2/queries/samples", {.status = 500});
  Start();
  ASSERT_TRUE(samples_->Send(Sample(1, "a")));
  Tick(2);
  EXPECT_EQ(state_->Get(), "Error");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("[WARN] error sending 1 samples to API: ")) << log.Lines()[0];
  service_.stub.On("POST", "/api/v2/queries/samples", {.body = "{}"});
  Tick(2);
  // The stub records failed requests as well, so the one entry is the refused post. A retry in the
  // later passes would have made it two.
  EXPECT_EQ(Posted().size(), 1u);  // not tried again
}

// A producer that keeps the queue full gets one capped batch a tick.
TEST_F(UploadLoopTest, ATicksBatchIsCapped) {
  Start(BatchLimits{.max_samples = 4, .max_bytes = size_t{1} << 20});
  // All ten are queued before the first tick, so the limit alone decides where the batches split.
  for (uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(samples_->Send(Sample(id, "q")));
  Tick(4);  // the fourth tick is taken once the third pass is over
  EXPECT_EQ(Batches(), (std::vector<std::vector<uint64_t>>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}));
}

// Once the queue is closed, the last pass drains it whole, batch by batch;
// each sample counts its text (as base64), plan and a share.
TEST_F(UploadLoopTest, TheLastPassDrainsAClosedQueueInCappedBatches) {
  // drain calls the loop on this thread and Start() is never used, so the client has to be set
  // here.
  clients_.queries = &service_.client->Queries;
  auto drain = [&](BatchLimits limits, std::vector<QuerySamplePtr> in) {
    service_.stub.ClearRequests();
    // Sized to the input, because nothing receives until all samples are in and a smaller queue
    // would block the sends.
    auto queue = kit::MakeChan<QuerySamplePtr>(in.size());
    for (auto& s : in) EXPECT_TRUE(queue->Send(s));
    queue->Close();
    // The single tick waits in the buffer and this channel is never closed, so the call can return
    // only because the sample queue is closed and empty.
    auto ticks = kit::MakeChan<core::polytick::Tick>(1);
    EXPECT_TRUE(ticks->Send(kit::WallTime()));
    SendQuerySamplesToAPI(*queue, *ticks, *state_, clients_, limits);
    return Batches();
  };
  std::vector<QuerySamplePtr> small, large;
  for (uint64_t id = 1; id <= 10; ++id) small.push_back(Sample(id, "q"));
  EXPECT_EQ(drain({.max_samples = 4, .max_bytes = size_t{1} << 20}, small),
            (std::vector<std::vector<uint64_t>>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}));
  for (uint64_t id = 1; id <= 3; ++id) large.push_back(Sample(id, std::string(3000, 'x')));
  // 3000 characters make 4000 bytes of base64. One sample leaves the batch below 8000, so a second
  // is added; that reaches the limit and ends the batch. The limit is thus checked after adding,
  // and a batch may pass it by its last sample.
  EXPECT_EQ(drain({.max_samples = 100, .max_bytes = 8000}, large),
            (std::vector<std::vector<uint64_t>>{{1, 2}, {3}}));
}

TEST_F(UploadLoopTest, WithTextOffAndNoGatewayOnlyWhitelistedTextReachesTheService) {
  QueryIdWhitelist ids;
  ids.Set(kWhitelisted, true);
  TextPolicy policy;
  policy.disable_sampling_text = true;
  policy.whitelist = &ids;
  Start({}, policy);
  ASSERT_TRUE(samples_->Send(Sample(kWhitelisted, "db.kept.find()")));
  ASSERT_TRUE(samples_->Send(Sample(8, "db.secret.find({ssn: 1})")));
  // Ends the loop while ids still exists, since the policy points to it. The last pass posts both
  // samples in one request.
  Stop();
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0][0].at("text"), api_client::codec::Base64("db.kept.find()"));
  // The sample itself still goes out, so the query is counted; its text is null and the reason
  // says why.
  EXPECT_TRUE(posted[0][1].at("text").is_null());
  EXPECT_EQ(posted[0][1].at("textEmptyReason"), "text-disabled");
  for (const auto& r : service_.stub.Requests()) EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(UploadLoopTest, WithAGatewayTheServiceGetsItsReferences) {
  service_.stub.On("POST", "/v1/queries/samples", {.body = R"({"hashes":["9f86d0"]})"});
  Start({}, {}, /*with_gateway=*/true);
  ASSERT_TRUE(samples_->Send(Sample(1, "db.a.find({card: 4111})", R"({"Explain":{}})")));
  Stop();
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // The service gets the encoded reference, not the query. The plan went to the gateway with the
  // text, so its key is missing altogether.
  EXPECT_EQ(posted[0][0].at("text"), api_client::codec::Base64("BMSG:9f86d0"));
  EXPECT_FALSE(posted[0][0].contains("plan"));
  EXPECT_EQ(ToGateway().size(), 1u);
}

}  // namespace
}  // namespace bm::metricagent
