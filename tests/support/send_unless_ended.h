// A send to a worker that may end by itself: it gives up as soon as the
// worker has gone, and otherwise at a deadline that only a real fault
// reaches. Header-only test support.
#pragma once

#include <chrono>
#include <future>
#include <type_traits>
#include <utility>

#include "kit/chan.h"
#include "support/wait_until.h"

namespace bm::testing {

// Chan::Send that cannot wait for ever: true once `ch` took `value` (for a
// hand-over channel, once a receiver took it), false when the channel is
// closed, when `ended` (polled) says the receiver has gone, or when the
// deadline passes. In the last two cases the channel is closed, so that the
// send gives up and whatever waits on the channel ends too.
template <class T, class Ended>
bool SendUnlessEnded(kit::Chan<T>& ch, std::type_identity_t<T> value, Ended&& ended,
                     std::chrono::milliseconds deadline = kPatience) {
  auto sent = std::async(std::launch::async, [&ch, v = std::move(value)]() mutable { return ch.Send(std::move(v)); });
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (sent.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (ended() || std::chrono::steady_clock::now() >= end) {
      ch.Close();
      break;
    }
  }
  return sent.get();
}

}  // namespace bm::testing
