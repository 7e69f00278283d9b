#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <mutex>

#include "kit/panic.h"

namespace bm::core::signals {

namespace {

std::mutex mu;
bool handling = false;       // guarded by mu
std::string fatal_exit_msg;  // guarded by mu

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : StandardSignals()) sigaddset(&set, s);
  return set;
}

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default: {
      const char* d = strsignal(number);
      return d ? d : "signal " + std::to_string(number);
    }
  }
}

const std::vector<int>& StandardSignals() {
  static const std::vector<int> list{SIGINT, SIGTERM};
  return list;
}

void BlockStandardSignals() {
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void HandleStandardSignals(const std::function<void(const Signal&)>& handler) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (handling) throw kit::Panic("HandleStandardSignals called twice");
    handling = true;
  }
  sigset_t set = StandardSet();
  // sigwait needs them blocked in this thread; main has blocked them for
  // every thread already, this covers a caller that did not.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    handler(Signal{number});
  }
}

std::string GetFatalExitMsg() {
  std::lock_guard<std::mutex> g(mu);
  return fatal_exit_msg;
}

}  // namespace bm::core::signals
