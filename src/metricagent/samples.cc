/*
 * Runs the loop that carries query samples from a channel to the API, cutting each down to what a
 * text policy permits. Every tick, samples are pulled one by one without waiting, filtered or
 * rewritten in place, and gathered until the queue has nothing ready or a limit is reached. The
 * gathered batch then goes to the gateway step, which swaps contents for references, and only
 * after that is it moved into the request body. Counters for the periodic summary live in the loop
 * itself and cover successful posts only.
 */
#include "metricagent/samples.h"

#include <re2/re2.h>

#include <span>
#include <string>

#include "core/digest/digest.h"
#include "log/log.h"

namespace bm::metricagent {

namespace {

// A sample's share of a request besides its text and plan.
constexpr size_t kSampleOverheadBytes = 512;
// Ticks between two summary lines.
constexpr int kSummaryTicks = 60;

// The bodies of the text's block comments as one block comment.
std::string CollectedComments(const std::string& text) {
  std::string buf = text;  // the normaliser writes over its input
  return core::digest::Digest(std::span<char>(buf.data(), buf.size()), core::digest::kCollectComments).comments;
}

// The leftmost match of `pattern` in `text` ("" when none).
std::string LeftmostMatch(const re2::RE2& pattern, const std::string& text) {
  re2::StringPiece match;
  if (!pattern.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return "";
  // The match is a view into `text`, so it is copied out before the caller overwrites or drops
  // that string.
  return std::string(match.data(), match.size());
}

// What comments-only mode keeps of a text; empty with the reason when nothing.
void KeepComments(const TextPolicy& p, api_client::QuerySample& s) {
  // Dereferences the text unchecked: ApplyTextPolicy calls this only after ruling out a missing or
  // empty one.
  std::string comments = CollectedComments(*s.text);
  if (comments.empty()) {
    s.text.reset();
    s.text_empty_reason = kCommentsEmpty;
    return;
  }
  if (p.comment_pattern == nullptr) {
    s.text = std::move(comments);
    return;
  }
  std::string match = LeftmostMatch(*p.comment_pattern, comments);
  // A pattern that matches zero characters ends up here too, the same as no match.
  if (match.empty()) {
    s.text.reset();
    s.text_empty_reason = kCommentsMismatch;
    return;
  }
  if (!match.starts_with("/*")) match = "/* " + match;
  if (!match.ends_with("*/")) match += " */";
  s.text = std::move(match);
}

// Base64 turns 3 bytes into 4, and the extra 4 cover a partial last group, so the text is never
// underestimated. A 300-byte text with no plan counts as 400 + 4 + 512 = 916.
size_t EstimatedBytes(const api_client::QuerySample& s) {
  size_t text = s.text ? s.text->size() : 0;
  size_t plan = s.plan ? s.plan->size() : 0;
  return text / 3 * 4 + 4 + plan + kSampleOverheadBytes;
}

// Separates three cases without a sample: `open` false means the queue is finished, `more` false
// means nothing is ready now, and `more` true means the policy dropped one and the caller should
// keep taking.
struct Taken {
  QuerySamplePtr sample;  // none when dropped or nothing was ready
  bool open = true;
  bool more = false;
};

// Takes at most one sample without waiting and applies the policy.
Taken tryGetSample(kit::Chan<QuerySamplePtr>& samples, const TextPolicy& policy) {
  kit::RecvStatus status;
  auto s = samples.TryRecv(&status);
  if (!s) return Taken{nullptr, status != kit::RecvStatus::kClosed, false};
  if (!ApplyTextPolicy(policy, **s)) return Taken{nullptr, true, true};
  return Taken{std::move(*s), true, true};
}

}  // namespace

TextPolicy CurrentTextPolicy() {
  TextPolicy p;
  p.disable_sampling = DisableSampling;
  p.disable_sampling_text = DisableSamplingText;
  p.dynamic = DynamicSampling().Get();
  p.comments_only = Policy().comment_pattern_set;
  p.comment_pattern = Policy().comment_pattern.get();
  p.filter = &Policy().filter;
  p.whitelist = &SampleTextWhitelistIds();
  return p;
}

bool ApplyTextPolicy(const TextPolicy& p, api_client::QuerySample& s) {
  if (p.disable_sampling && !p.dynamic) return false;
  // The filter has to see the text before the steps below remove or shorten it; a sample without
  // text is judged as an empty string.
  if (p.filter != nullptr && !p.filter->CanSample(s.text.value_or(""))) return false;
  const bool allowed =
      !p.disable_sampling_text || p.dynamic || (p.whitelist != nullptr && p.whitelist->Get(s.query));
  if (!allowed) {
    s.text.reset();
    s.text_empty_reason = kTextDisabled;
  } else if (!s.text || s.text->empty() || *s.text == "/**/") {
    s.text.reset();
    // A reason already present on the sample is kept here, whereas the other branches that remove
    // text overwrite it.
    if (s.text_empty_reason.empty()) s.text_empty_reason = kTextEmpty;
  } else if (!p.comments_only) {
    return true;  // the whole text, as it came
  } else {
    KeepComments(p, s);
  }
  s.truncated = false;
  return true;
}

void preProcessSecGwSamples(security_gateway::client::Client* gateway, std::vector<QuerySamplePtr>& batch) {
  if (gateway == nullptr) return;
  std::vector<security_gateway::client::QuerySample> sent;
  std::vector<api_client::QuerySample*> listed;
  // `sent` and `listed` grow in step, so position i in both means the same sample. The raw
  // pointers hold because `batch` keeps the samples alive and is not changed here.
  for (const QuerySamplePtr& s : batch) {
    security_gateway::client::QuerySample g;
    bool moved = false;
    if (s->text && !s->text->empty()) {
      g.text = std::move(*s->text);
      s->text.reset();
      moved = true;
    }
    if (s->plan && !s->plan->empty()) {
      g.plan.json = std::move(*s->plan);
      s->plan.reset();
      moved = true;
    }
    if (s->explain_error && !s->explain_error->message.empty()) {
      g.plan_err_msg = std::move(s->explain_error->message);
      s->explain_error.reset();
      moved = true;
    }
    // A sample with nothing to move takes no slot: if the second of three is bare, ids[1] belongs
    // to the third.
    if (!moved) continue;
    sent.push_back(std::move(g));
    listed.push_back(s.get());
  }
  if (sent.empty()) return;
  auto r = gateway->Queries.SaveSamples(sent);
  const auto& ids = r.value.sample_ids;
  // The count is compared before ids are indexed, since they are matched to samples purely by
  // position.
  if (r.error || ids.size() != sent.size()) {
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", sent.size(), ids.size(), r.error);
    return;
  }
  for (size_t i = 0; i < listed.size(); ++i) listed[i]->text = "BMSG:" + ids[i];
}

void SendQuerySamplesToAPI(kit::Chan<QuerySamplePtr>& samples, kit::Chan<core::polytick::Tick>& ticks,
                           checkin::State& state, const UploadClients& clients, const BatchLimits& limits,
                           const TextPolicy& policy) {
  int ticks_since_summary = 0;
  int64_t sent = 0;
  int64_t bundles = 0;
  bool closed = false;
  for (bool last = false; !last;) {
    // A closed tick channel still gets one more pass, so samples that are ready can go out before
    // the return.
    last = !ticks.Recv();
    // A closed queue is drained whole on this last pass, batch by batch;
    // an open one gives at most one batch a tick.
    for (bool again = true; again;) {
      again = false;
      std::vector<QuerySamplePtr> batch;
      size_t bytes = 0;
      for (;;) {
        Taken t = tryGetSample(samples, policy);
        if (!t.open) {
          if (!closed) log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
          closed = last = true;
          break;
        }
        if (!t.more) break;
        if (!t.sample) continue;
        bytes += EstimatedBytes(*t.sample);
        batch.push_back(std::move(t.sample));
        // Checked after the sample is added, so a batch may pass max_bytes by its last sample, and
        // one oversized sample still goes out alone.
        if (batch.size() >= limits.max_samples || bytes >= limits.max_bytes) {
          // With 1200 small samples left in a closed queue and a limit of 500, this yields posts
          // of 500, 500 and 200.
          again = samples.Closed();
          break;
        }
      }
      // With nothing to send, no request is made and `state` hears nothing for this tick.
      if (batch.empty()) break;
      preProcessSecGwSamples(clients.gateway, batch);
      std::vector<api_client::QuerySample> body;
      body.reserve(batch.size());
      // Empties the shared samples, so it must follow the gateway step, which still works on them
      // through `batch`.
      for (auto& s : batch) body.push_back(std::move(*s));
      auto r = clients.queries->AddSamples(body);
      if (r.error) {
        (void)state.Error("");
        log::Warnf("error sending %d samples to API: %s", body.size(), r.error);
      } else {
        (void)state.Ok();
        sent += static_cast<int64_t>(body.size());
        ++bundles;
      }
    }
    // The counter runs from 0 to 59, so the 60th tick falls through to the summary; the last pass
    // does so at once, to report a partial interval.
    if (ticks_since_summary < kSummaryTicks - 1 && !last) {
      ++ticks_since_summary;
      continue;
    }
    if (sent > 0) log::Printf("sent %d query samples (%d bundles) to API", sent, bundles);
    ticks_since_summary = 0;
    sent = 0;
    bundles = 0;
  }
}

}  // namespace bm::metricagent
