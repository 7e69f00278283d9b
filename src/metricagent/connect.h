// The connection loop: obtains credentials (from the service, or from the
// credentials file), turns administrator credentials into a monitoring
// user's, hands them to the driver to try, and repeats with growing waits
// until a session works or the caller cancels. It reports its progress
// through its check-in state "connectToDB", the "DB Connection" feature and
// connection asserts.
//
// It runs in the caller's task and blocks it. `cancel` is watched only while
// waiting before a credential fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api-client/api-client.h"
#include "checkin/checkin.h"
#include "features/features.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "metricagent/connector.h"

namespace bm::metricagent {

// The waits before each credential fetch, in seconds, over the life of one
// call: 0, then these, then the last one for ever.
inline constexpr int kCredentialWaits[] = {5, 10, 30, 61};

// What the loop talks to and the options it reads. The pointers must outlive
// the call.
struct ConnectEnv {
  kit::Clock* clock = &kit::SystemClock();
  api_client::Client* api = nullptr;
  checkin::Table* checkins = nullptr;
  features::Feature* db_feature = nullptr;
  // Sends one check-in; run in a task of its own after the first success.
  std::function<void()> extra_checkin;
  // The agent's uptime in seconds.
  std::function<uint32_t()> uptime;
  uint64_t host_id = 0;
  bool fetch_config = true;
  std::string credentials_file;  // placeholders already expanded
  std::string binding;
};

// The wait before a fetch for a count of waits done so far minus one.
kit::Duration CredentialWait(int attempt);

// Blocks until a session works and gives it with the credentials that worked;
// gives none when `cancel` fired (was closed or sent on) during a wait. With
// fetch_config off it makes one try with `defaults` and ends the process with
// status 2 when that fails. `defaults` (may be null) stand in for a pass that
// fetched nothing.
ConnectResult ConnectToDB(Connector& connector, const Credentials* defaults, kit::Chan<int>& cancel,
                          const ConnectEnv& env);

// The same on the process's options, service client, check-in table and
// "DB Connection" feature. After ConfigInit and InitFeatures.
ConnectResult ConnectToDB(Connector& connector, const Credentials* defaults, kit::Chan<int>& cancel);

}  // namespace bm::metricagent
