// The one way out of the process: run the exit flush (the logger registers one),
// then _exit with the code. No static destructors run, so nothing races the
// tasks that are still alive.
#pragma once

#include <functional>
#include <string_view>

namespace bm::kit {

// The status of a process that a panic ended: one that no task caught, or a
// supervised worker that kept panicking and was given up on.
inline constexpr int kPanicExitStatus = 2;

// Sets the function run before every exit (replacing the previous one).
void SetExitFlush(std::function<void()> flush);
// Flushes and ends the process with `code`. Safe to call from any thread; a
// second caller waits for the first.
[[noreturn]] void Exit(int code);

// Ends the process as a panic that nothing catches: "panic: <value>", a blank
// line and `stack` on standard error, then Exit with kPanicExitStatus. The
// value may quote text from outside and is escaped (kit::EscapeText); the
// stack is the process's own and keeps its lines. With `reported` the caller
// has already put the same report on standard error (as a log line there),
// and it is not written a second time.
[[noreturn]] void ExitWithPanic(std::string_view value, std::string_view stack, bool reported = false);

// Writes `text` whole to the standard error descriptor (no stdio buffer), as
// far as it can; any thread may call it.
void WriteStderr(std::string_view text);

}  // namespace bm::kit
