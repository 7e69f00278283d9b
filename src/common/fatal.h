// Fatal exits: one FATAL line "[FATAL] pid[N] message" (with the process id
// whatever the configured level; nothing at DISABLED), then the process ends
// with the given code through kit::Exit. A watchdog thread ends the process
// with the same code after 5 s in case writing the line blocks.
// Any thread may call them; the first exit wins.
#pragma once

#include <exception>
#include <string>

#include "kit/fmt.h"
#include "kit/srcloc.h"
#include "log/log.h"

namespace bm::common {

// An exit code that carries its caller's source line (shown at log level SOURCE).
struct ExitCode {
  int code;
  kit::SourceLocation loc;
  ExitCode(int c, kit::SourceLocation l = kit::SourceLocation::Current())  // NOLINT(implicit)
      : code(c), loc(l) {}
};

namespace detail {
[[noreturn]] void FatalExit(int code, const std::string& msg, const kit::SourceLocation& loc);
[[noreturn]] void FatalExit(int code, const log::detail::SafeText& msg, const kit::SourceLocation& loc);
// Writes the FATAL line only (no exit); `msg` is escaped as every log line is.
void LogFatal(const std::string& msg, const kit::SourceLocation& loc);
// The same for the message of an "f" call, whose outside text is escaped already.
void LogFatal(const log::detail::SafeText& msg, const kit::SourceLocation& loc);
// The same for a report that spans several lines on purpose.
void LogFatal(const log::Lines& msg, const kit::SourceLocation& loc);
}  // namespace detail

// The operands separated by blanks, as one FATAL line; then exit with `code`.
template <class... A>
[[noreturn]] void Fatalln(ExitCode code, const A&... a) {
  detail::FatalExit(code.code, kit::Sprintln(a...), code.loc);
}

// The formatted message as one FATAL line (a literal format as it is, its
// operands escaped, as log::Fatalf); then exit with `code`.
template <class... A>
[[noreturn]] void Fatalf(int code, log::detail::Fmt fmt, const A&... a) {
  detail::FatalExit(code, log::detail::Format(fmt, a...), fmt.loc);
}

// The main task's last resort, called from its outermost catch(...) with
// std::current_exception(): returns at once when `e` is null; otherwise logs
// "PANIC: <value> <stack>" at FATAL and ends the process with status 125.
void CatchPanic(std::exception_ptr e);

inline constexpr int kPanicExitCode = 125;

// Makes a panic that no task catches (a plain task's: kit::Go,
// kit::EndProcessWithPanic; and anything else that reaches std::terminate)
// write the FATAL "PANIC:" line with its value and stack, so that the log
// says why, and then end the process as an uncaught panic does
// (kit::ExitWithPanic): the value and the stack on standard error (not a
// second time when that line went there), status 2. Only a panic of the main
// task ends with 125 (CatchPanic). The program calls it once, before its
// first thread.
void InstallPanicExit();

}  // namespace bm::common
