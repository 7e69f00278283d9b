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
#include <mutex>
#include <string>

#include "api-client/api-client.h"
#include "checkin/checkin.h"
#include "features/features.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "metricagent/connector.h"

namespace bm::metricagent {

// The waits before each credential fetch, in seconds, over the life of one
// call: 0, then these, then the last one for ever.
inline constexpr int kCredentialWaits[] = {5, 10, 30, 61};

// The one check-in sent after the first working connection, in a task of its
// own so that the loop's caller need not wait for the service. Whoever runs
// the loop owns it: only its first success starts the task, and Wait (or the
// destructor) ends it in order.
class FirstConnectionCheckin {
 public:
  explicit FirstConnectionCheckin(std::function<void()> send) : send_(std::move(send)) {}
  ~FirstConnectionCheckin() { Wait(); }
  FirstConnectionCheckin(const FirstConnectionCheckin&) = delete;
  FirstConnectionCheckin& operator=(const FirstConnectionCheckin&) = delete;

  // Starts the check-in on the first call; later calls do nothing.
  void Connected();
  // Returns once the check-in task has ended; at once when none started.
  void Wait();

 private:
  std::function<void()> send_;
  std::mutex mu_;
  bool connected_ = false;
  kit::Task task_;
};

// What the loop talks to and the options it reads. The pointers must outlive
// the call.
struct ConnectEnv {
  kit::Clock* clock = &kit::SystemClock();
  api_client::Client* api = nullptr;
  checkin::Table* checkins = nullptr;
  features::Feature* db_feature = nullptr;
  // Told of each success; may be null.
  FirstConnectionCheckin* first_checkin = nullptr;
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
// "DB Connection" feature. After ConfigInit and InitFeatures. `first_checkin`
// sends the process-wide check-in; see ProcessCheckin.
ConnectResult ConnectToDB(Connector& connector, const Credentials* defaults, kit::Chan<int>& cancel,
                          FirstConnectionCheckin& first_checkin);

// A FirstConnectionCheckin that sends through the process-wide check-in table.
std::function<void()> ProcessCheckin();

}  // namespace bm::metricagent
