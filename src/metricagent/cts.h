// The agent's end of the local link to its sibling query agent: the holder
// through which the shutdown closes the link.
#pragma once

#include <mutex>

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

}  // namespace bm::metricagent
