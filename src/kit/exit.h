// The one way out of the process: run the exit flush (the logger registers one),
// then _exit with the code. No static destructors run, so nothing races the
// tasks that are still alive.
#pragma once

#include <functional>

namespace bm::kit {

// Sets the function run before every exit (replacing the previous one).
void SetExitFlush(std::function<void()> flush);
// Flushes and ends the process with `code`. Safe to call from any thread; a
// second caller waits for the first.
[[noreturn]] void Exit(int code);

}  // namespace bm::kit
