/*
 * Keeps a registry of named features with their current states and publishes the whole set to the
 * service when something has changed. Setters, called directly or through a mirrored checkin,
 * update a feature under the registry's mutex and raise one shared flag. SendLoop looks at that
 * flag on ticks, copies the records under the lock, compares them with the last set the service
 * accepted and sends after releasing the lock. Only a successful send replaces that set; a failed
 * one raises the flag again.
 */
#include "features/features.h"

#include <utility>

#include "kit/fmt.h"
#include "kit/panic.h"
#include "log/log.h"

namespace bm::features {

namespace {

// Delays of SendLoop in seconds: from its start to the first look, after a finished pass, from the
// first change after a quiet look to the send, and after a failed publish.
constexpr core::ts::Ts kFirstCheck = 15;
constexpr core::ts::Ts kSpacing = 15;
constexpr core::ts::Ts kSettle = 3;
constexpr core::ts::Ts kRetry = 37;

bool ValidSeverity(ServiceStateSeverity s) { return static_cast<uint8_t>(s) <= 3; }

core::ts::Ts Seconds(kit::WallTime t) { return core::ts::FromTime(t); }

}  // namespace

std::string_view String(ServiceState s) {
  switch (s) {
    case ServiceState::Uninitialized: return "Uninitialized";
    case ServiceState::Unsupported: return "Unsupported";
    case ServiceState::Disabled: return "Disabled";
    case ServiceState::Initializing: return "Initializing";
    case ServiceState::Cancelled: return "Cancelled";
    case ServiceState::Ok: return "Ok";
    case ServiceState::SetupRequired: return "SetupRequired";
    case ServiceState::TemporaryFailure: return "TemporaryFailure";
    case ServiceState::Failed: return "Failed";
  }
  return "?";
}

std::string_view String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::Info: return "info";
    case ServiceStateSeverity::Warn: return "warn";
    case ServiceStateSeverity::Error: return "error";
    case ServiceStateSeverity::Default: break;
  }
  return "?";
}

// Works on the numeric values, so the order of the enumerators matters: a state added or moved in
// the enum needs these bounds checked again.
ServiceStateSeverity DefaultSeverity(ServiceState s) {
  uint8_t v = static_cast<uint8_t>(s);
  if (v >= 1 && v <= 6) return ServiceStateSeverity::Info;
  if (v == 7 || v == 8) return ServiceStateSeverity::Warn;
  if (v == 9) return ServiceStateSeverity::Error;
  return ServiceStateSeverity::Default;
}

// Used both for a feature's current state and for the replacement that a report of Ok turns into.
struct StateValue {
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::Default;
  std::string extra;
};

// All fields are guarded by the registry's mutex.
class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(Registry& reg, std::string name, std::string description, core::ts::Ts now)
      : reg_(reg), name_(std::move(name)), description_(std::move(description)), starting_ts_(now), last_ts_(now) {}

  void MirrorCheckin(checkin::State& state) override {
    // The callback owns a share of the feature, which therefore lives as long as the callback
    // does, even after the registry has dropped it.
    std::shared_ptr<FeatureImpl> self = shared_from_this();
    state.Subscribe([self](const std::string& word) { self->Mirror(word); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view text) override {
    uint8_t v = static_cast<uint8_t>(state);
    // The lower bound is 1 here but 2 in Check, so an override can produce a state that the
    // setters refuse.
    if (v < 1 || v > 9 || !ValidSeverity(severity)) throw kit::Panic("invalid state");
    std::lock_guard<std::mutex> g(reg_.mu_);
    // Takes effect at the next report of Ok; the current state stays as it is and nothing is
    // marked for sending.
    ok_state_ = StateValue{state, severity, std::string(text)};
  }

  void SetAttribute(std::string_view name, std::string_view value) override {
    if (name.empty()) throw kit::Panic("blank attributes not allowed");
    std::lock_guard<std::mutex> g(reg_.mu_);
    if (attributes_) {
      auto it = attributes_->find(name);
      // A missing name reads as an empty value, so once the map exists, setting a new name to ""
      // changes nothing. The feature's first call stores its pair even if the value is empty.
      std::string_view old = it == attributes_->end() ? std::string_view() : std::string_view(it->second);
      if (old == value) return;
      (*attributes_)[std::string(name)] = std::string(value);
    } else {
      attributes_.emplace();
      attributes_->emplace(std::string(name), std::string(value));
    }
    last_ts_ = core::ts::Now(reg_.clock_);
    reg_.changed_ = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, ServiceStateSeverity::Default, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view text) override {
    Check(state, severity);
    std::lock_guard<std::mutex> g(reg_.mu_);
    UpdateLocked(state, severity, text);
  }

  void SetStateIf(ServiceState condition, ServiceState state, ServiceStateSeverity severity,
                  std::string_view text) override {
    Check(state, severity);
    std::lock_guard<std::mutex> g(reg_.mu_);
    // Test and update share one lock, so no other report can come between them. The stored state
    // is the one after an override: if Ok is overridden to SetupRequired, a condition of Ok does
    // not match.
    if (cur_.state == condition) UpdateLocked(state, severity, text);
  }

  void SetStateIfNot(ServiceState condition, ServiceState state, ServiceStateSeverity severity,
                     std::string_view text) override {
    Check(state, severity);
    std::lock_guard<std::mutex> g(reg_.mu_);
    if (cur_.state != condition) UpdateLocked(state, severity, text);
  }

  // Caller holds the registry mutex.
  api_client::AgentFeature RecordLocked() const {
    api_client::AgentFeature f;
    f.name = name_;
    f.description = description_;
    f.state = std::string(String(cur_.state));
    f.severity = std::string(String(cur_.severity));
    f.state_extra = cur_.extra;
    if (attributes_) f.attributes.insert(attributes_->begin(), attributes_->end());
    f.ts = last_ts_;
    return f;
  }

 private:
  static void Check(ServiceState state, ServiceStateSeverity severity) {
    uint8_t v = static_cast<uint8_t>(state);
    if (v < 2 || v > 9 || !ValidSeverity(severity)) throw kit::Panic("invalid state");
  }

  // The caller holds the registry mutex. An override is applied first, then a default severity is
  // filled in for the resulting state, and only then is the pair compared with the current one. A
  // report that repeats both moves the published time but does not ask for a send; a different
  // text alone is not a change.
  void UpdateLocked(ServiceState state, ServiceStateSeverity severity, std::string_view text) {
    core::ts::Ts now = core::ts::Now(reg_.clock_);
    if (state == ServiceState::Ok && ok_state_.state != ServiceState::Uninitialized) {
      state = ok_state_.state;
      severity = ok_state_.severity;
      // This is a view into ok_state_, valid to the end of the call because the held mutex keeps
      // the override from being replaced.
      text = ok_state_.extra;
    }
    if (severity == ServiceStateSeverity::Default) severity = DefaultSeverity(state);
    if (state != cur_.state || severity != cur_.severity) {
      reg_.changed_ = true;
      cur_.state = state;
      cur_.severity = severity;
      // Ok carries no text, so one given with it is dropped.
      cur_.extra = state == ServiceState::Ok ? std::string() : std::string(text);
      starting_ts_ = now;
    }
    last_ts_ = now;
    total_reports_++;
  }

  // The setters lock the registry mutex themselves, so this must run without it. Warnings and
  // errors of a running checkin become a temporary failure; of the exits, only a good one gives
  // Cancelled, the others Failed. An unknown word leaves the state alone.
  void Mirror(const std::string& word) {
    using S = ServiceState;
    constexpr auto kDef = ServiceStateSeverity::Default;
    if (word == checkin::kOK) {
      SetState(S::Ok);
    } else if (word == checkin::kWarn || word == checkin::kError) {
      SetState(S::TemporaryFailure);
    } else if (word == checkin::kStarted) {
      SetState(S::Initializing);
    } else if (word == checkin::kTimeout) {
      SetStateExtra(S::TemporaryFailure, kDef, "timeout");
    } else if (word == checkin::kUnfinished) {
      SetStateExtra(S::TemporaryFailure, kDef, "incorrect or missing db credentials");
    } else if (word == checkin::kExitedOK) {
      SetState(S::Cancelled);
    } else if (word == checkin::kExitedWarn || word == checkin::kExited) {
      SetState(S::Failed);
    } else {
      log::Warnf("MirrorCheckin: unknown checkin state %s", word);
    }
  }

  // A plain reference: the registry must outlive its features, including those kept alive by
  // checkin callbacks.
  Registry& reg_;
  const std::string name_;
  const std::string description_;
  StateValue cur_;
  StateValue ok_state_;  // state Uninitialized: no override
  // Absent until the first SetAttribute call.
  std::optional<std::map<std::string, std::string, std::less<>>> attributes_;
  core::ts::Ts starting_ts_;  // when the current state or severity began
  core::ts::Ts last_ts_;      // published as the record's time
  uint32_t total_reports_ = 0;
};

Registry::Registry(kit::Clock& clock) : clock_(clock) {}
Registry::~Registry() = default;

std::shared_ptr<Feature> Registry::Register(std::string name, std::string description) {
  // The name is copied here because it is moved into the map key below.
  auto f = std::make_shared<FeatureImpl>(*this, name, std::move(description), core::ts::Now(clock_));
  std::lock_guard<std::mutex> g(mu_);
  // Registering a name again replaces the entry; holders of the earlier feature can still set it,
  // but its record is no longer published.
  features_[std::move(name)] = f;
  changed_ = true;
  return f;
}

std::vector<api_client::AgentFeature> Registry::Published() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<api_client::AgentFeature> out;
  for (const auto& [name, f] : features_) out.push_back(f->RecordLocked());
  return out;
}

namespace {

bool SameAttributes(const std::map<std::string, std::string>& now, const std::map<std::string, std::string>& before) {
  if (now.size() != before.size()) return false;
  for (const auto& [k, v] : now) {
    // A key missing from the earlier map reads as empty, the same reading that SetAttribute uses.
    auto it = before.find(k);
    if (v != (it == before.end() ? std::string() : it->second)) return false;
  }
  return true;
}

// A feature absent from the last accepted set counts as changed. Time and description are not
// compared, so a state that changed and came back between two looks causes no send.
bool Changed(const api_client::AgentFeature& f, const std::map<std::string, api_client::AgentFeature>& last) {
  auto it = last.find(f.name);
  if (it == last.end()) return true;
  const api_client::AgentFeature& p = it->second;
  return f.state != p.state || f.severity != p.severity || f.state_extra != p.state_extra ||
         !SameAttributes(f.attributes, p.attributes);
}

std::string Render(const std::vector<api_client::AgentFeature>& list) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); i++) {
    const auto& f = list[i];
    if (i > 0) out += ", ";
    out += kit::Sprintf("api.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, ", f.name,
                        f.description, f.state, f.severity, f.state_extra);
    if (f.attributes.empty()) {
      out += "Attributes:map[string]string(nil), ";
    } else {
      out += "Attributes:map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.attributes) {
        out += kit::Sprintf("%s%q:%q", first ? "" : ", ", k, v);
        first = false;
      }
      out += "}, ";
    }
    out += kit::Sprintf("Ts:0x%x}", f.ts);
  }
  return out + "}";
}

}  // namespace

// Started at second 100, the loop first looks at 115 and sends what is registered, then looks
// again at 130. If nothing has changed, it looks on each tick; a change seen at 141 sets the next
// look to 144, where it is sent. Returns when ticks is closed.
void Registry::SendLoop(std::string_view agent, uint64_t host, ApiClient* client,
                        kit::Chan<core::polytick::Tick>& ticks) {
  core::ts::Ts due = core::ts::Now(clock_) + kFirstCheck;
  bool settle = false;
  std::map<std::string, api_client::AgentFeature> last;
  while (std::optional<core::polytick::Tick> tick = ticks.Recv()) {
    core::ts::Ts t = Seconds(*tick);
    if (t < due) continue;
    std::vector<api_client::AgentFeature> full;
    std::vector<api_client::AgentFeature> changed;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!changed_) {
        // due is left alone, so the next tick looks again.
        settle = true;
        continue;
      }
      // The flag stays up during this short wait, so changes that arrive close together go out in
      // one send.
      if (settle) {
        due = t + kSettle;
        settle = false;
        continue;
      }
      // Cleared under the same lock that covers the copying, so a change made during the send
      // raises it again and is picked up by a later look.
      changed_ = false;
      for (const auto& [name, f] : features_) {
        full.push_back(f->RecordLocked());
        if (Changed(full.back(), last)) changed.push_back(full.back());
      }
    }
    if (changed.empty()) {
      due = t + kSpacing;
      continue;
    }
    if (changed.size() == full.size()) {
      log::Printf("features.SendLoop: %s", Render(full));
    } else {
      log::Printf("features.SendLoop changed: %s", Render(changed));
    }
    // Without a client, last is never filled, so each pass that finds the flag up logs the full
    // list.
    if (client == nullptr) {
      due = t + kSpacing;
      continue;
    }
    // The full list is sent even when only some records changed. The mutex is free during the
    // call, so setters do not wait for the service.
    api_client::ApiResult res = client->PublishFeatures(host, agent, full);
    if (res.error) {
      log::Warnf("SendLoop error: %v", res.error);
      std::lock_guard<std::mutex> g(mu_);
      // The flag was cleared above; without raising it again the look 37 seconds later would find
      // nothing to send. last still holds what the service accepted before.
      changed_ = true;
      due = t + kRetry;
      continue;
    }
    last.clear();
    // The name is still intact when it serves as the key, since the move happens only in the
    // assignment.
    for (auto& f : full) last[f.name] = std::move(f);
    due = t + kSpacing;
  }
}

Registry& Default() {
  static Registry* reg = new Registry();  // never destroyed: features are set until the process ends
  return *reg;
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  return Default().Register(std::move(name), std::move(description));
}

void SendLoop(std::string_view agent, uint64_t host, ApiClient* client, kit::Chan<core::polytick::Tick>& ticks) {
  Default().SendLoop(agent, host, client, ticks);
}

}  // namespace bm::features
