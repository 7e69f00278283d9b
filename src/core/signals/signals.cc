#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <mutex>

#include "kit/chan.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace bm::core::signals {

namespace {

std::mutex mu;
kit::ChanPtr<Signal> signal_ch;  // guarded by mu; made by the first HandleStandardSignals
std::string fatal_exit_msg;      // guarded by mu

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : StandardSignals()) sigaddset(&set, s);
  return set;
}

// What the signal would have done had nobody asked for it.
[[noreturn]] void DefaultAction(int number) {
  signal(number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  pthread_kill(pthread_self(), number);
  for (;;) pause();
}

// `set` is taken by value: the thread may still be starting while a process
// that never handled a signal (a test program) runs its static destructors.
void TakeLoop(sigset_t set) {
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    kit::ChanPtr<Signal> ch;
    {
      std::lock_guard<std::mutex> g(mu);
      ch = signal_ch;
    }
    if (!ch) DefaultAction(number);
    ch->TrySend(Signal{number});
  }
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
  // Never destroyed: the signal thread may read it while the process exits.
  static const auto* list = new std::vector<int>{SIGINT, SIGTERM};
  return *list;
}

void TakeStandardSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = StandardSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    kit::Go([set] { TakeLoop(set); });
  });
}

void HandleStandardSignals(const std::function<void(const Signal&)>& handler) {
  kit::ChanPtr<Signal> ch;
  {
    std::lock_guard<std::mutex> g(mu);
    if (signal_ch) throw kit::Panic("HandleStandardSignals called twice");
    signal_ch = kit::MakeChan<Signal>(1);
    ch = signal_ch;
  }
  for (;;) {
    if (auto sig = ch->Recv()) handler(*sig);
  }
}

std::string GetFatalExitMsg() {
  std::lock_guard<std::mutex> g(mu);
  return fatal_exit_msg;
}

}  // namespace bm::core::signals
