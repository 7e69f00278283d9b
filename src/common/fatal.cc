#include "common/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace bm::common {

namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(5);

// Ends the process with `code` after the delay even if the thread that is
// writing the FATAL line never gets out of its write.
void StartWatchdog(int code) {
  try {
    kit::Go([code] {
      std::this_thread::sleep_for(kWatchdogDelay);
      kit::Exit(code);
    });
  } catch (...) {
    // No thread to spare: the exit below still happens once the line is written.
  }
}

}  // namespace

namespace detail {

void LogFatal(const std::string& msg, const kit::SourceLocation& loc) {
  if (log::Level() == log::DISABLED) return;
  log::detail::Emit("FATAL", msg, loc, /*always_pid=*/true);
}

void LogFatal(const log::detail::SafeText& msg, const kit::SourceLocation& loc) {
  if (log::Level() == log::DISABLED) return;
  log::detail::Emit("FATAL", msg, loc, /*always_pid=*/true);
}

void LogFatal(const log::Lines& msg, const kit::SourceLocation& loc) {
  if (log::Level() == log::DISABLED) return;
  log::detail::EmitLines("FATAL", msg, "", loc, /*always_pid=*/true);
}

namespace {

template <class Message>
[[noreturn]] void LogAndExit(int code, const Message& msg, const kit::SourceLocation& loc) {
  StartWatchdog(code);
  try {
    LogFatal(msg, loc);
  } catch (...) {
    // The exit matters more than the line.
  }
  kit::Exit(code);
}

}  // namespace

void FatalExit(int code, const std::string& msg, const kit::SourceLocation& loc) { LogAndExit(code, msg, loc); }

void FatalExit(int code, const log::detail::SafeText& msg, const kit::SourceLocation& loc) {
  LogAndExit(code, msg, loc);
}

}  // namespace detail

void CatchPanic(std::exception_ptr e) {
  if (!e) return;
  StartWatchdog(kPanicExitCode);
  try {
    kit::PanicInfo info = kit::DescribeException(e);
    // The value may quote text from outside the process; the stack is ours.
    detail::LogFatal(log::Lines("PANIC: %v %s\n", info.value, log::StackText{info.stack}), kit::SourceLocation());
  } catch (...) {
  }
  kit::Exit(kPanicExitCode);
}

void InstallPanicExit() {
  std::set_terminate([] {
    std::exception_ptr e = std::current_exception();
    if (!e) e = std::make_exception_ptr(kit::Panic("terminate called without an active exception"));
    StartWatchdog(kit::kPanicExitStatus);
    kit::PanicInfo info;
    bool reported = false;
    try {
      info = kit::DescribeException(e);
      detail::LogFatal(log::Lines("PANIC: %v %s\n", info.value, log::StackText{info.stack}), kit::SourceLocation());
      // The line holds the same value and stack.
      reported = log::Level() != log::DISABLED && log::ToStderr();
    } catch (...) {
    }
    kit::ExitWithPanic(info.value, info.stack, reported);
  });
}

}  // namespace bm::common
