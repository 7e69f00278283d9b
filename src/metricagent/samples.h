// The upload worker of query samples: once a second it takes every sample
// that is ready, decides by the text policy whether each is sent and how much
// of its text may leave the host, hands text and plans to the security
// gateway when one is configured (the service then receives the gateway's
// reference in place of the text), and posts the batch to the service.
//
// Threads: one upload task per process, the only reader of its queue; the
// policy's parts are read-only after start-up, but for the whitelist (its
// own lock) and the dynamic-sampling switch (atomic).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "api-client/api-client.h"
#include "api-client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"
#include "metricagent/metricagent.h"
#include "queryagent/filter/pattern/pattern.h"
#include "security-gateway/client/client.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace bm::metricagent {

using QuerySamplePtr = std::shared_ptr<api_client::QuerySample>;

// Why a sample goes without its text ("textEmptyReason").
inline constexpr std::string_view kTextDisabled = "text-disabled";
inline constexpr std::string_view kTextEmpty = "text-empty";
inline constexpr std::string_view kCommentsEmpty = "comments-empty";
inline constexpr std::string_view kCommentsMismatch = "comments-mismatch";

// What the text policy reads. Pointers are not owned and outlive the policy.
struct TextPolicy {
  bool disable_sampling = false;       // no sample is sent
  bool disable_sampling_text = false;  // samples go without text
  bool dynamic = false;                // the dynamic-sampling switch: overrides both
  bool comments_only = false;          // of a text only its block comments may go
  const re2::RE2* comment_pattern = nullptr;  // comments-only: the part that goes; null: all of them
  const queryagent::filter::pattern::PatternFilter* filter = nullptr;  // null: every text
  const QueryIdWhitelist* whitelist = nullptr;  // ids whose text goes all the same; null: none
};

// The policy the options and ConfigInit set.
TextPolicy CurrentTextPolicy();

// Applies the policy to one sample, in place: false when the sample is not
// sent at all. A sample that keeps its whole text keeps its truncated flag;
// any other loses the flag.
bool ApplyTextPolicy(const TextPolicy& policy, api_client::QuerySample& sample);

// Moves each sample's text, plan text and explain-error message to the
// gateway in one request; the texts come back as "BMSG:" + the gateway's id
// for the sample. When the request fails or answers a different number of
// ids, one WARN line, and the samples go on without what was moved. Does
// nothing without a gateway.
void preProcessSecGwSamples(security_gateway::client::Client* gateway, std::vector<QuerySamplePtr>& batch);

// What one tick may post: a producer that keeps the queue full must neither
// hold the tick for ever nor build one huge request. The rest waits for the
// next tick.
struct BatchLimits {
  size_t max_samples = 500;
  size_t max_bytes = size_t{8} << 20;  // text (as base64) and plan, estimated
};

struct UploadClients {
  api_client::QueriesService* queries = nullptr;               // AddSamples
  security_gateway::client::Client* gateway = nullptr;         // null: no offload
};

// The upload loop: on each tick takes what is ready through the policy
// (never waiting), offloads to the gateway and posts the batch, reporting to
// `state`; logs a summary every 60 ticks. Returns once `samples` is closed
// and drained (or `ticks` is closed), after posting what it took.
void SendQuerySamplesToAPI(kit::Chan<QuerySamplePtr>& samples, kit::Chan<core::polytick::Tick>& ticks,
                           checkin::State& state, const UploadClients& clients, const BatchLimits& limits = {},
                           const TextPolicy& policy = CurrentTextPolicy());

}  // namespace bm::metricagent
