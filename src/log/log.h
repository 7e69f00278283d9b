// The process-wide levelled logger.
//
// Levels: 0 DISABLED, 1 FATAL, 2 ERROR, 3 WARN, 4 INFO (initial), 5 VERBOSE,
// 6 DEBUG, 7 SOURCE (DEBUG plus the caller's file and line).
// Families and the level from which they write:
//   Debug* 6 "DEBUG"; Warn* 3 "WARN"; Print* 4 "INFO";
//   Fatal* 1 "FATAL", then exit status 1 even when nothing was written;
//   Panic* 2 "FATAL", then throw kit::Panic with the message;
//   Write(level, ...) at that level, labelled with its name.
// The plain form joins operands as kit::Sprint does, "f" takes a format
// (kit::Sprintf), "ln" separates operands by blanks (kit::Sprintln).
// A line reads "YYYY/MM/DD HH:MM:SS [LEVEL] pid[N] message" (local time), or
// "YYYY/MM/DD HH:MM:SS [LEVEL] message" while the configured level is below INFO.
//
// One call writes exactly one line. Messages carry text from outside the
// process (server replies, file names in shared directories, link records,
// service replies), which may hold line breaks, terminal controls or invalid
// UTF-8; such text is written through kit::EscapeText (see kit/fmt.h for the
// rule), and the code's own text keeps its bytes:
//   - an "f" call whose format is a string literal writes the format as it is
//     and escapes each operand formatted into it. The literal is checked when
//     the call is compiled: valid UTF-8, no control character but the tab,
//     and a line break only as its last byte (a call that breaks this does not
//     compile). A format that is not a literal (a message the caller built) is
//     not the code's own text: it is escaped whole with its operands;
//   - the plain and "ln" forms escape the whole message, operands and all.
// Only a line break at the very end of a message (the one the "ln" forms add)
// is kept, as the end of the line. Printable text keeps its bytes.
//
// A report laid out over several lines on purpose (a panic with its stack) is
// a Lines value, the one way to write a line break inside a message: its
// format is a literal of the code's own text (checked as above, line breaks
// allowed) and keeps its line breaks, an operand given as StackText (a stack
// the process took of itself) is copied as it is, and every other operand is
// escaped by the same rule.
//
// Any thread may log at any time. SetLevel and UseLogfile are called during
// start-up, before workers run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/error.h"
#include "kit/fmt.h"
#include "kit/srcloc.h"
#include "kit/utf8.h"
#include "log/logfile.h"

namespace bm::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// The level's name ("INFO"); empty outside 0..7.
std::string_view LevelName(int level);

// Clamps to 0..7; 7 is stored as 6 with source locations switched on.
void SetLevel(int level);
int Level();

// Makes a rotating log file at `path` the destination. On error nothing changes.
kit::Error UseLogfile(const std::string& path, const logfile::Options& options = {});
// Always fails with "syslog unsupported".
kit::Error UseSyslog(const std::string& tag);
// Sends lines to standard error again (tests; start-up default).
void UseStderr();
// Whether lines go to standard error (no log file is in use).
bool ToStderr();
// Flushes and closes nothing; lines are written whole as they are logged.
void Flush();

// A stack trace the process took of itself (kit::PanicInfo::stack), written
// as it is by Lines. Nothing else belongs in it: a panic's value is not a stack.
struct StackText {
  std::string_view text;
};
void FormatValue(std::string& out, const StackText& s, const kit::FmtSpec& spec);

namespace detail {
// An operand of the code's own text, formatted as it would be and then escaped.
template <class T>
struct Escaped {
  const T& value;
};
template <class T>
void FormatValue(std::string& out, const Escaped<T>& e, const kit::FmtSpec& spec) {
  std::string text;
  kit::detail::Append(text, e.value, spec);
  kit::AppendEscapedText(out, text);
}
template <class T>
auto Guard(const T& v) {
  if constexpr (std::is_same_v<T, StackText>) {
    return v;
  } else {
    return Escaped<T>{v};
  }
}

// True when `s` is text the code may write as it is: valid UTF-8 without
// control characters (C0, DEL, C1) but the tab, and the line break where
// `line_breaks` allows it (kAnywhere for Lines, kAtEnd for one line).
enum class LineBreaks { kAtEnd, kAnywhere };
constexpr bool WritableAsItIs(std::string_view s, LineBreaks line_breaks) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = kit::Utf8SequenceAt(s, i, &cp);
    if (n == 0) return false;
    if (cp == '\n') {
      if (line_breaks == LineBreaks::kAtEnd && i + 1 != s.size()) return false;
    } else if ((cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp < 0xa0)) {
      return false;
    }
    i += n;
  }
  return true;
}
// Not constexpr on purpose: reaching it while a literal is checked stops the
// compilation at the offending call.
void ALogFormatLiteralMayHoldNoControlCharacterButATabNorInvalidUtf8();

// The format of an "f" call and the caller's source location. A string
// literal is the code's own text (`literal`, checked when compiled); any
// other text converts too, as an untrusted format.
struct Fmt {
  std::string_view text;
  kit::SourceLocation loc;
  bool literal = false;
  template <size_t N>
  consteval Fmt(const char (&s)[N], kit::SourceLocation l = kit::SourceLocation::Current())  // NOLINT(implicit)
      : text(s), loc(l), literal(true) {
    if (!WritableAsItIs(text, LineBreaks::kAtEnd)) ALogFormatLiteralMayHoldNoControlCharacterButATabNorInvalidUtf8();
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_array_v<S>)
  Fmt(const S& s, kit::SourceLocation l = kit::SourceLocation::Current())  // NOLINT(implicit)
      : text(s), loc(l) {}
};

// The format of a Lines value: a string literal, checked when compiled as a
// Fmt literal is, line breaks allowed anywhere.
struct LinesFormat {
  std::string_view text;
  template <size_t N>
  consteval LinesFormat(const char (&s)[N]) : text(s) {  // NOLINT(implicit)
    if (!WritableAsItIs(text, LineBreaks::kAnywhere)) ALogFormatLiteralMayHoldNoControlCharacterButATabNorInvalidUtf8();
  }
};

// A message ready for its line: whatever came from outside in it is escaped.
struct SafeText {
  std::string text;
};
// `msg` escaped, but for a line break at its very end, which is kept.
std::string EscapeMessage(std::string_view msg);
// The message of an "f" call (see the top of this file).
template <class... A>
SafeText Format(const Fmt& fmt, const A&... a) {
  if (fmt.literal) return {kit::Sprintf(fmt.text, Escaped<A>{a}...)};
  return {EscapeMessage(kit::Sprintf(fmt.text, a...))};
}
}  // namespace detail

// A message that spans several lines on purpose. `format` is a literal (see
// LinesFormat): it and StackText operands keep their line breaks, any other
// operand is escaped. The logging families take a Lines value as their only operand
// (Warnln(lines)); it is formatted at once, so a hot path tests the level first.
class Lines {
 public:
  template <class... A>
  explicit Lines(detail::LinesFormat format, const A&... a) : text_(kit::Sprintf(format.text, detail::Guard(a)...)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

namespace detail {
// True when a line of the family whose gate is `gate` is written.
inline bool Enabled(int gate);
// Writes `msg` escaped as one line. With `always_pid` the process id is written
// whatever the configured level (the shared fatal exits need that).
void Emit(std::string_view label, const std::string& msg, const kit::SourceLocation& loc,
          bool always_pid = false);
// Writes a message whose outside text is already escaped, as it is.
void Emit(std::string_view label, const SafeText& msg, const kit::SourceLocation& loc, bool always_pid = false);
// Writes the text of `msg` as it is, with `end` appended ("\n" for the "ln" forms).
void EmitLines(std::string_view label, const Lines& msg, std::string_view end, const kit::SourceLocation& loc,
               bool always_pid = false);
[[noreturn]] void FatalExit();
// Read by every log call on any thread, written by SetLevel.
extern std::atomic<int> g_level;
inline bool Enabled(int gate) { return g_level.load(std::memory_order_relaxed) >= gate; }

struct Loc {
  kit::SourceLocation loc;
  Loc(kit::SourceLocation l = kit::SourceLocation::Current()) : loc(l) {}  // NOLINT(implicit)
};
}  // namespace detail

#define BM_LOG_FAMILY(Name, gate, label)                                                   \
  template <class... A>                                                                      \
  void Name##f(detail::Fmt fmt, const A&... a) {                                             \
    if (detail::Enabled(gate)) detail::Emit(label, detail::Format(fmt, a...), fmt.loc);       \
  }                                                                                          \
  template <class... A>                                                                      \
  void Name(const A&... a) {                                                                 \
    if (detail::Enabled(gate)) detail::Emit(label, kit::Sprint(a...), kit::SourceLocation()); \
  }                                                                                          \
  template <class... A>                                                                      \
  void Name##ln(const A&... a) {                                                             \
    if (detail::Enabled(gate)) detail::Emit(label, kit::Sprintln(a...), kit::SourceLocation()); \
  }                                                                                          \
  inline void Name(const Lines& m) {                                                         \
    if (detail::Enabled(gate)) detail::EmitLines(label, m, "", kit::SourceLocation());      \
  }                                                                                          \
  inline void Name##ln(const Lines& m) {                                                     \
    if (detail::Enabled(gate)) detail::EmitLines(label, m, "\n", kit::SourceLocation());    \
  }

BM_LOG_FAMILY(Debug, 6, "DEBUG")
BM_LOG_FAMILY(Warn, 3, "WARN")
BM_LOG_FAMILY(Print, 4, "INFO")
#undef BM_LOG_FAMILY

template <class... A>
[[noreturn]] void Fatalf(detail::Fmt fmt, const A&... a) {
  if (detail::Enabled(1)) detail::Emit("FATAL", detail::Format(fmt, a...), fmt.loc);
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  if (detail::Enabled(1)) detail::Emit("FATAL", kit::Sprint(a...), kit::SourceLocation());
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  if (detail::Enabled(1)) detail::Emit("FATAL", kit::Sprintln(a...), kit::SourceLocation());
  detail::FatalExit();
}

void ThrowPanic(const std::string& msg);

template <class... A>
[[noreturn]] void Panicf(detail::Fmt fmt, const A&... a) {
  // The panic's value is the message itself; its line escapes what came from outside.
  std::string msg = kit::Sprintf(fmt.text, a...);
  if (detail::Enabled(2)) detail::Emit("FATAL", detail::Format(fmt, a...), fmt.loc);
  ThrowPanic(msg);
  __builtin_unreachable();
}
template <class... A>
[[noreturn]] void Panic(const A&... a) {
  std::string msg = kit::Sprint(a...);
  if (detail::Enabled(2)) detail::Emit("FATAL", msg, kit::SourceLocation());
  ThrowPanic(msg);
  __builtin_unreachable();
}
template <class... A>
[[noreturn]] void Panicln(const A&... a) {
  std::string msg = kit::Sprintln(a...);
  if (detail::Enabled(2)) detail::Emit("FATAL", msg, kit::SourceLocation());
  ThrowPanic(msg);
  __builtin_unreachable();
}

// Writes at `level` (0..7) with that level's label; the only way to write
// lines labelled ERROR or VERBOSE.
template <class... A>
void Write(int level, const A&... a) {
  if (level < 0 || level > 7) return;
  if (detail::Enabled(level)) detail::Emit(LevelName(level), kit::Sprint(a...), kit::SourceLocation());
}

// An empty record whose methods forward to the functions above; the service
// API client holds one as its logger.
struct Logger {
  template <class... A>
  void Warnf(detail::Fmt fmt, const A&... a) const {
    if (detail::Enabled(3)) detail::Emit("WARN", detail::Format(fmt, a...), fmt.loc);
  }
  template <class... A>
  void Printf(detail::Fmt fmt, const A&... a) const {
    if (detail::Enabled(4)) detail::Emit("INFO", detail::Format(fmt, a...), fmt.loc);
  }
  template <class... A>
  void Debugf(detail::Fmt fmt, const A&... a) const {
    if (detail::Enabled(6)) detail::Emit("DEBUG", detail::Format(fmt, a...), fmt.loc);
  }
};

}  // namespace bm::log
