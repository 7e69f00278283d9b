// The agent's end of the local link to its sibling query agent: the holder
// through which the shutdown closes the link.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/link.h"
#include "api-client/records.h"
#include "kit/chan.h"

namespace bm::metricagent {

// Holds the link's exit-request and exit-completed channels once the link is
// started. Store and Close may run in different tasks at any moment (the
// shutdown may come while the main task is still starting the link).
class CtsCloser {
 public:
  void Store(kit::ChanPtr<bool> exit_request, kit::ChanPtr<bool> exit_completed);
  // With channels stored: closes the exit request and waits until the link
  // has stopped and all its handlers returned. Without: returns at once.
  void Close();

 private:
  std::mutex mu_;
  kit::ChanPtr<bool> exit_request_;
  kit::ChanPtr<bool> exit_completed_;
};

// Opens the listening end of the link on "<run-dir>/<agent>_<host id>/ipc"
// under the check-in name "connectToSniffer", its tasks supervised, and
// returns its exit-request and exit-completed channels at once.
common::AgentLink ConnectToSniffer(std::vector<common::CommFunc> handlers);

using QuerySamplePtr = std::shared_ptr<api_client::QuerySample>;

// Reads query samples from one link connection until the stream fails, and
// queues each for the sample pipeline: without waiting (a full queue drops
// the sample), or waiting with `blocking`. Samples are dropped while
// sampling is off. Reports under the check-in name "collectQuerySamples".
void CollectQuerySamples(npipe::PipeConn& conn, kit::Chan<QuerySamplePtr>& samples, bool blocking);

}  // namespace bm::metricagent
