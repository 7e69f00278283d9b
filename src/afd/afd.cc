/*
 * Turns samples into pairs of throughput and concurrency, runs them past the detectors and hands
 * the resulting events on. DetectFaults calls Stage::Process for each sample; once both readings
 * carry the same time stamp, Process derives a rate and passes the pair to
 * FaultDetector::AddObservation. There a new event enters ongoing_ and unrecorded_ together, and
 * moves to ended_ when its fault stops. Process empties the two lists after each observation and
 * sends copies with ForwardFaults, so an event keeps one uuid from its start to its end.
 */
#include "afd/afd.h"

#include <algorithm>
#include <cmath>

#include "afd/detector/pileup.h"
#include "afd/detector/stall.h"
#include "core/uptime/uptime.h"
#include "core/uuid/uuid.h"
#include "kit/fmt.h"
#include "kit/scope.h"
#include "log/log.h"

namespace bm::afd {

namespace {

using core::telemetry::Sample;
using core::telemetry::Specimen;

void AppendKeepingRecent(std::vector<std::shared_ptr<Event>>& list, std::shared_ptr<Event> e) {
  list.push_back(std::move(e));
  // A 16th event pushes out the oldest.
  if (list.size() > kMaxPendingEvents) list.erase(list.begin(), list.end() - kMaxPendingEvents);
}

// One metric's latest reading; a time stamp of 0 means none.
struct Reading {
  core::ts::Ts ts = 0;
  double value = 0;
};

// The stage's private state, for the life of one run.
class Stage {
 public:
  Stage(const StageOptions& opts, kit::Clock& clock, DetectorFactory create)
      : opts_(opts), fd_(clock, std::move(create)) {
    (void)fd_.Register(DetectorKeys(opts.pileup));  // the fixed keys cannot fail
  }

  // Takes the sample's readings and, when they make an observation, judges
  // it; may add the fault count to the sample.
  void Process(Sample& sample, kit::Chan<Event>& events, kit::Chan<Event>& faults_to_send);

 private:
  bool ChooseConcurrency(const Sample& sample);

  const StageOptions& opts_;
  FaultDetector fd_;
  std::string_view concurrency_;  // empty until chosen, then fixed
  Reading pending_conc_;
  Reading pending_tput_;
  Reading previous_tput_;
};

bool Stage::ChooseConcurrency(const Sample& sample) {
  uint32_t uptime = opts_.uptime ? opts_.uptime() : core::uptime::UptimeSeconds();
  // At 29 s of uptime the bound is 0 and just the first candidate counts; from 30 s it is 1, so a
  // sample holding both picks the second. The min keeps longer uptimes inside the array.
  size_t bound = std::min<size_t>(uptime / 30, kConcurrencyMetrics.size() - 1);
  // Of the eligible candidates present, the last one wins.
  for (size_t i = 0; i <= bound; i++) {
    if (sample.Has(kConcurrencyMetrics[i])) concurrency_ = kConcurrencyMetrics[i];
  }
  if (concurrency_.empty()) return false;
  log::Println("detectFaults: using", concurrency_, "for concurrency");
  return true;
}

void Stage::Process(Sample& sample, kit::Chan<Event>& events, kit::Chan<Event>& faults_to_send) {
  // Until a metric is chosen, samples pass unjudged and their throughput is not kept either.
  if (concurrency_.empty() && !ChooseConcurrency(sample)) return;
  if (Specimen c = sample.Find(concurrency_); !c.Name.empty()) pending_conc_ = {sample.Timestamp, c.Value};
  if (Specimen t = sample.Find(kThroughputMetric); !t.Name.empty()) pending_tput_ = {sample.Timestamp, t.Value};
  // The two readings may come from different samples of the same second
  // (a router pool sample and a status sample).
  if (pending_conc_.ts == 0 || pending_conc_.ts != pending_tput_.ts) return;

  double rate = 0;
  const Reading& prev = previous_tput_;
  const Reading& cur = pending_tput_;
  // A first reading, a time stamp that did not advance, a counter that went
  // down (a restart) or one that is not a number all give a rate of 0.
  if (prev.ts != 0 && prev.ts < cur.ts && prev.value <= cur.value) {
    // 1000 at second 100 and 1600 at second 110 give 600 / 10 = 60 operations per second. The
    // condition above rules out a zero divisor.
    rate = (cur.value - prev.value) / static_cast<double>(static_cast<uint32_t>(cur.ts - prev.ts));
  }
  // Stored even when the rate was 0, so a restarted counter becomes the new base: after 1600 falls
  // to 50, a reading of 350 ten seconds later gives 30.
  previous_tput_ = cur;

  // Runs at both hand-offs, because the message quotes duration and score, which can grow while
  // the fault lasts.
  auto fill = [host = sample.Host](Event& e) {
    e.host = host;
    e.type = std::string(kStallEventType);
    e.metric = std::string(kThroughputMetric);
    e.level = "warn";
    e.message = kit::Sprintf("MongoDB Server Stall - Duration %.2fs, Severity %.2f", e.duration, e.score);
  };
  // Also true while an old fault goes on; then TakeUnrecorded is empty and ForwardFaults returns
  // at once.
  if (fd_.AddObservation(rate, pending_conc_.value, pending_conc_.ts)) {
    log::Println("fault in progress");
    fd_.ForwardFaults(fd_.TakeUnrecorded(), faults_to_send, "tracker", fill);
  }
  // Taken even with send_faults off, so ended events are still counted and do not carry over into
  // a later sample's count.
  auto ended = fd_.TakeEnded();
  if (opts_.send_faults) fd_.ForwardFaults(ended, events, "API", fill);
  if (!ended.empty()) {
    sample.Put(kFaultCountMetric, static_cast<double>(ended.size()), core::telemetry::kCount);
  }
  // Without this reset, the next sample of the same second could feed the detectors a second time.
  pending_conc_ = {};
  pending_tput_ = {};
}

}  // namespace

std::pair<std::string, std::string> SplitDetectorAndConfigNames(std::string_view key) {
  size_t colon = key.find(':');
  // A second colon makes the whole key the name, so "stall:disk:x" is an unknown detector to
  // CreateDetector.
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(key), ""};
  }
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

kit::Result<std::unique_ptr<detector::Detector>> CreateDetector(const std::string& key) {
  auto [name, config] = SplitDetectorAndConfigNames(key);
  if (name == "stall") {
    return std::unique_ptr<detector::Detector>(
        std::make_unique<detector::Stall>(config == "disk" ? detector::kDiskConfig : detector::kDefaultConfig));
  }
  if (name == "pile-up") return std::unique_ptr<detector::Detector>(std::make_unique<detector::PileUp>());
  return kit::Errorf("afd: unknown detector \"%s\"", key);
}

std::vector<std::string> DetectorKeys(bool pileup) {
  std::vector<std::string> keys = {"stall"};
  if (pileup) keys.push_back("pile-up");
  return keys;
}

FaultDetector::FaultDetector(kit::Clock& clock, DetectorFactory create)
    : clock_(clock), create_(create ? std::move(create) : CreateDetector) {}

kit::Error FaultDetector::Register(const std::vector<std::string>& keys) {
  // Built aside and moved in at the end, so a failing key leaves detectors_ untouched. A repeated
  // key keeps the last detector made.
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> made;
  for (const std::string& key : keys) {
    auto d = create_(key);
    if (!d) return d.error();
    made[key] = std::move(*d);
  }
  detectors_ = std::move(made);
  return {};
}

Event FaultDetector::GenerateEvent(const detector::Fault& fault, core::ts::Ts ts) {
  Event e;
  e.start = ts;
  if (auto id = core::uuid::Rand()) {
    e.uuid = std::move(*id);
  } else {
    // The fault still counts; only its file name and the service's key lack an id.
    log::Warnln("afd: no id for a new fault:", id.error());
  }
  e.duration = static_cast<double>(fault.Duration);
  e.score = fault.Severity;
  return e;
}

// Severities 2 and 5 followed by a clean observation give one event with score 5 and duration 2;
// the clean one adds nothing.
bool FaultDetector::AddObservation(double throughput, double concurrency, core::ts::Ts ts) {
  bool any = false;
  for (auto& [key, d] : detectors_) {
    std::optional<detector::Fault> fault = d->Update(throughput, concurrency);
    auto ongoing = ongoing_.find(key);
    if (!fault) {
      if (ongoing != ongoing_.end()) {
        AppendKeepingRecent(ended_, std::move(ongoing->second));
        ongoing_.erase(ongoing);
      }
      continue;
    }
    any = true;
    fault->Duration = 1;
    if (ongoing != ongoing_.end()) {
      Event& e = *ongoing->second;
      e.score = std::fmax(e.score, fault->Severity);
      e.duration += 1;
      continue;
    }
    auto e = std::make_shared<Event>(GenerateEvent(*fault, ts));
    e->category = key;
    ongoing_.emplace(key, e);
    AppendKeepingRecent(unrecorded_, std::move(e));
  }
  return any;
}

bool FaultDetector::ForwardFaults(const std::vector<std::shared_ptr<Event>>& events, kit::Chan<Event>& queue,
                                  std::string_view label, const std::function<void(Event&)>& fill) {
  if (events.empty()) return true;
  // Five events get 100 ms each. The empty check above also prevents a division by zero.
  const kit::Duration timeout = kForwardBudget / static_cast<int64_t>(events.size());
  bool all = true;
  for (const auto& e : events) {
    fill(*e);
    if (queue.TrySend(*e)) continue;
    auto timer = clock_.NewTimer(timeout);
    kit::Select sel;
    sel.Send(queue, Event(*e));
    sel.Recv(timer->C());
    // Case 0 is the send, so another result means the time ran out.
    if (sel.Wait() != 0) {
      log::Warnf("unable to send fault event %v to %s", e->uuid, label);
      all = false;
    }
    timer->Stop();
  }
  return all;
}

void DetectFaults(kit::Chan<core::telemetry::Sample>& in, kit::Chan<core::telemetry::Sample>& out,
                  kit::Chan<Event>& events, kit::Chan<Event>& faults_to_send, const kit::ChanPtr<bool>& exited,
                  const StageOptions& options) {
  // Declared before the stage and so destroyed after it: exited closes once the detectors are
  // gone.
  kit::ScopeExit close([&exited] {
    if (exited) exited->Close();
  });
  Stage stage(options, options.clock ? *options.clock : kit::SystemClock(), options.create);
  while (auto sample = in.Recv()) {
    stage.Process(*sample, events, faults_to_send);
    out.Send(std::move(*sample));
  }
}

}  // namespace bm::afd
