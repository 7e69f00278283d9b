// Waiting, in a test, for something that must happen: poll a condition until
// it holds or a deadline passes that only a real fault reaches. How fast the
// machine is decides when the condition comes, never whether the test passes.
// Header-only test support.
#pragma once

#include <chrono>
#include <thread>

#include "kit/clock.h"

namespace bm::testing {

// How long a test waits for what must come from another thread or process:
// far beyond what a loaded machine takes (a sanitized agent starts in about
// ten seconds beside one busy loop per core). The fake clock's WaitForTimers
// waits as long by default. The test runner's timeout (cmake/modules.cmake)
// leaves room for a few of these in a row, so that a fault ends the test
// with its own message rather than a kill.
inline constexpr std::chrono::seconds kPatience = kit::FakeClock::kPatience;

// Polls `done` (real time, every few milliseconds) until it returns true or
// `deadline` has passed; returns its last answer. `done` runs on the calling
// thread.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds deadline = kPatience) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace bm::testing
