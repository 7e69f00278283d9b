// Profiles of the agent process, captured over and over and uploaded to the
// service, when the option `profiling` ("<type>/<interval>", e.g. "cpu/5m")
// asks for them.
//
// Types with a counterpart in this process:
//   "cpu"   CPU samples over each interval, from the CPU profiler linked in
//           (gperftools' libprofiler); its binary profile format, which
//           profile tools read.
//   "heap"  a snapshot of the live heap at the end of each interval, in the
//           heap profiler's text format; only when the program is linked
//           with tcmalloc (whose heap profiler records every allocation).
// "block", "mutex", "threadcreate" and a stacks-of-all-tasks profile have no
// counterpart in a C++ process and are refused like any unknown type, as is
// "heap" without tcmalloc.
//
// Threads: Profile is one task. Only one profiler of each kind can run in a
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api-client/api-client.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace bm::prof {

// The one service operation the profiler needs.
class ProfileClient {
 public:
  virtual ~ProfileClient() = default;
  virtual api_client::ApiResult SendProfile(uint64_t host, std::string_view agent, std::string_view type,
                                            std::string_view bytes) = 0;
};

// ProfileClient through the service client's agents service.
class ServiceClient final : public ProfileClient {
 public:
  explicit ServiceClient(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::ApiResult SendProfile(uint64_t host, std::string_view agent, std::string_view type,
                                    std::string_view bytes) override {
    return client_->Agents.SendProfile(host, agent, type, bytes);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

// Whether the heap profile is available (tcmalloc is linked into the program).
bool HeapProfileAvailable();

// Checks `option`, then captures and uploads a profile of its type every
// interval; upload errors are logged and the capture dropped. Returns an
// error at once for a bad option ("prof: option '%s' isn't type/duration",
// "prof: bad duration in option '%s': %v" (also for an interval that is not
// positive), "prof: bad profile type in option '%s'"), or when the CPU
// profiler cannot start. Otherwise it runs until `stop` is closed (never,
// without one) and returns no error.
[[nodiscard]] kit::Error Profile(ProfileClient& client, uint64_t host, std::string_view agent,
                                 std::string_view option, kit::Chan<kit::Unit>* stop = nullptr,
                                 kit::Clock& clock = kit::SystemClock());

}  // namespace bm::prof
