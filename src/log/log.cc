#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kit/exit.h"
#include "kit/panic.h"

namespace bm::log {

namespace detail {
std::atomic<int> g_level{INFO};
}

namespace {

struct Output {
  std::mutex mu;  // serialises whole lines
  std::unique_ptr<logfile::Writer> file;
  bool source = false;
};

Output& Out() {
  // Leaked on purpose: lines may be logged while the process exits.
  static Output* o = [] {
    auto* out = new Output();
    kit::SetExitFlush([] { Flush(); });
    return out;
  }();
  return *o;
}

std::mutex g_level_mu;

const char* BaseName(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; p++) {
    if (*p == '/') b = p + 1;
  }
  return b;
}

}  // namespace

std::string_view LevelName(int level) {
  static const char* kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return {};
  return kNames[level];
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> g(g_level_mu);
  Output& o = Out();
  std::lock_guard<std::mutex> g2(o.mu);
  if (level == SOURCE) {
    detail::g_level.store(DEBUG, std::memory_order_relaxed);
    o.source = true;
  } else {
    detail::g_level.store(level, std::memory_order_relaxed);
    o.source = false;
  }
}

int Level() { return detail::g_level.load(std::memory_order_relaxed); }

kit::Error UseLogfile(const std::string& path, const logfile::Options& options) {
  auto w = logfile::New(path, options);
  if (!w.ok()) return w.error();
  Output& o = Out();
  std::lock_guard<std::mutex> g(o.mu);
  o.file = std::move(*w);
  return {};
}

kit::Error UseSyslog(const std::string&) { return kit::Error("syslog unsupported"); }

void UseStderr() {
  Output& o = Out();
  std::lock_guard<std::mutex> g(o.mu);
  o.file.reset();
}

bool ToStderr() {
  Output& o = Out();
  std::lock_guard<std::mutex> g(o.mu);
  return !o.file;
}

void Flush() {
  // Lines are written with one write(2) each, so there is nothing buffered.
}

void ThrowPanic(const std::string& msg) { throw kit::Panic(msg); }

void FormatValue(std::string& out, const StackText& s, const kit::FmtSpec& spec) {
  kit::detail::FmtString(out, s.text, spec);
}

namespace detail {

namespace {

// Writes the prefix, then `body` (escaped when `escape`, else already safe to
// write), then `end`, then a line break unless the line already ends with one;
// one write per line.
void WriteLine(std::string_view label, std::string_view body, bool escape, std::string_view end,
               const kit::SourceLocation& loc, bool always_pid) {
  std::string line;
  line.reserve(body.size() + end.size() + 64);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += stamp;
  Output& o = Out();
  std::lock_guard<std::mutex> g(o.mu);
  if (o.source && loc.line != 0) {
    line += BaseName(loc.file);
    line += ':';
    line += std::to_string(loc.line);
    line += ": ";
  }
  line += '[';
  line += label;
  line += "] ";
  if (always_pid || g_level.load(std::memory_order_relaxed) >= INFO) {
    line += "pid[";
    line += std::to_string(getpid());
    line += "] ";
  }
  if (escape) {
    kit::AppendEscapedText(line, body);
  } else {
    line += body;
  }
  line += end;
  if (line.back() != '\n') line += '\n';
  if (o.file) {
    (void)o.file->Write(line);  // a lost line is retried by the next one
  } else {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
}

}  // namespace

std::string EscapeMessage(std::string_view msg) {
  // A line break at the very end (the "ln" forms, or a message that brings
  // its own) ends the line; any other is the message's and is escaped.
  const bool end = msg.ends_with('\n');
  if (end) msg.remove_suffix(1);
  std::string out = kit::EscapeText(msg);
  if (end) out += '\n';
  return out;
}

void Emit(std::string_view label, const std::string& msg, const kit::SourceLocation& loc, bool always_pid) {
  std::string_view text = msg;
  std::string_view end;
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    end = "\n";
  }
  WriteLine(label, text, /*escape=*/true, end, loc, always_pid);
}

void Emit(std::string_view label, const SafeText& msg, const kit::SourceLocation& loc, bool always_pid) {
  WriteLine(label, msg.text, /*escape=*/false, "", loc, always_pid);
}

void EmitLines(std::string_view label, const Lines& msg, std::string_view end, const kit::SourceLocation& loc,
               bool always_pid) {
  WriteLine(label, msg.text(), /*escape=*/false, end, loc, always_pid);
}

void FatalExit() { kit::Exit(1); }

}  // namespace detail
}  // namespace bm::log
