// The states of the agent's features (database connection, query samples,
// explains, current-operations list) as the service shows them: a registry
// that any part of the agent updates at any moment, and a publisher that sends
// the whole set shortly after something changed, never more often than its
// spacing allows.
//
// Threads and locks: setters and Register may be called from any thread,
// also from inside a check-in subscriber (which holds that worker's handle
// mutex: handle mutex, then registry mutex). One mutex per registry guards
// the registry and every feature's fields; it is never held across a network
// call. The publisher (SendLoop) is one task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/api-client.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "kit/clock.h"

namespace bm::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 in a setter stands for the state's default severity.
enum class ServiceStateSeverity : uint8_t {
  Default = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
};

// The texts the service receives ("Ok", "TemporaryFailure"; "info", "warn",
// "error"); "?" for any other value.
std::string_view String(ServiceState s);
std::string_view String(ServiceStateSeverity s);
// "info" for states 1-6, "warn" for 7 and 8, "error" for 9; Default otherwise.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// A registered feature. Invalid arguments are programming errors and throw
// kit::Panic ("invalid state", "blank attributes not allowed") without
// changing anything.
class Feature {
 public:
  virtual ~Feature() = default;
  // Lets the feature follow the worker's check-in reports from now on (takes
  // the state's one subscriber slot): "OK" -> Ok, "Warn"/"Error" ->
  // TemporaryFailure, "Started" -> Initializing, "Timeout" and "Unfinished"
  // -> TemporaryFailure with a text, "ExitedOK" -> Cancelled, "ExitedWarn"
  // and "Exited" -> Failed. The feature is kept alive by the state.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // What "Ok" is reported as from now on; state 1 removes the override.
  // State must be 1..9, severity at most 3.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view text) = 0;
  // An empty name throws. Setting a value equal to the present one (absent
  // counts as "") changes nothing, unless the feature has no attributes yet.
  virtual void SetAttribute(std::string_view name, std::string_view value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // State must be 2..9 and severity at most 3. The text is stored only when
  // state or severity change (and is always "" for Ok); a new text alone is
  // neither stored nor published.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view text) = 0;
  // SetStateExtra only when the current state is `condition`.
  virtual void SetStateIf(ServiceState condition, ServiceState state, ServiceStateSeverity severity,
                          std::string_view text) = 0;
  // SetStateExtra only when the current state is not `condition`.
  virtual void SetStateIfNot(ServiceState condition, ServiceState state, ServiceStateSeverity severity,
                             std::string_view text) = 0;
};

// The one service operation the publisher needs.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::ApiResult PublishFeatures(uint64_t host, std::string_view agent,
                                                const std::vector<api_client::AgentFeature>& features) = 0;
};

// ApiClient through the service client's agents service.
class ServiceClient final : public ApiClient {
 public:
  explicit ServiceClient(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::ApiResult PublishFeatures(uint64_t host, std::string_view agent,
                                        const std::vector<api_client::AgentFeature>& features) override {
    return client_->Agents.PublishFeatures(host, agent, features);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

class FeatureImpl;

class Registry {
 public:
  // `clock` stamps states and paces the publisher; it must outlive the
  // registry, which must outlive its features.
  explicit Registry(kit::Clock& clock = kit::SystemClock());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A feature in state "Uninitialized" (severity 0, which prints "?"),
  // replacing any registered under the name (whose handle keeps working but
  // is no longer published).
  std::shared_ptr<Feature> Register(std::string name, std::string description);

  // The records as they would be published now, in name order.
  std::vector<api_client::AgentFeature> Published();

  // The publisher: first looks 15 s after it starts, then publishes the full
  // list whenever a check finds a change, checks are 15 s apart after a
  // publication, a change seen at a later tick waits 3 s to settle, and a
  // failed publication is tried again 37 s later. With no client the
  // schedule runs but nothing is sent. Returns when `ticks` is closed.
  void SendLoop(std::string_view agent, uint64_t host, ApiClient* client, kit::Chan<core::polytick::Tick>& ticks);

 private:
  friend class FeatureImpl;
  kit::Clock& clock_;
  std::mutex mu_;  // the registry mutex
  std::map<std::string, std::shared_ptr<FeatureImpl>, std::less<>> features_;
  bool changed_ = false;
};

// The process-wide registry, and Register and SendLoop on it.
Registry& Default();
std::shared_ptr<Feature> Register(std::string name, std::string description);
void SendLoop(std::string_view agent, uint64_t host, ApiClient* client, kit::Chan<core::polytick::Tick>& ticks);

}  // namespace bm::features
