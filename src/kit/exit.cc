#include "kit/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "kit/fmt.h"


#if defined(__SANITIZE_ADDRESS__)
#define BM_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BM_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef BM_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace bm::kit {

namespace {
std::mutex& FlushMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::function<void()>& Flush() {
  static auto* f = new std::function<void()>();
  return *f;
}
std::mutex& ExitMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
}  // namespace

void SetExitFlush(std::function<void()> flush) {
  std::lock_guard<std::mutex> g(FlushMu());
  Flush() = std::move(flush);
}

void Exit(int code) {
  ExitMu().lock();  // never unlocked: one exit at a time, the first one wins
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(FlushMu());
    f = Flush();
  }
  if (f) f();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef BM_LEAK_CHECK_AT_EXIT
  // _exit skips the sanitizer's own check at exit; a leak found here ends the
  // process with the sanitizer's status instead of `code`, so that tests of
  // the program see it.
  __lsan_do_leak_check();
#endif
  _exit(code);
}

void ExitWithPanic(std::string_view value, std::string_view stack, bool reported) {
  if (!reported) {
    std::string report = "panic: " + EscapeText(value) + "\n\n";
    report += stack;
    WriteStderr(report);
  }
  Exit(kPanicExitStatus);
}

void WriteStderr(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace bm::kit
