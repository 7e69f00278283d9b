/*
 * Turns a termination signal into one exit line and then ends the process. HandleStandardSignals
 * passes the signal to Terminate, which starts the event task and the optional hook task, then
 * waits in one loop on their two channels and a timer. The hook tells its stage through the shared
 * Progress and its result through a shared HookOutcome, which is read only after the hook's
 * channel has closed.
 */
#include "signals/signals.h"


#include "kit/chan.h"
#include "kit/exit.h"
#include "kit/fmt.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "log/log.h"

namespace bm::signals {

void Progress::Set(std::string text) {
  Set(std::function<std::string()>([text = std::move(text)] { return text; }));
}

void Progress::Set(std::function<std::string()> render) {
  std::lock_guard<std::mutex> g(mu_);
  render_ = std::move(render);
}

std::string Progress::Text() const {
  // The lock is held while render_ runs, so a renderer that calls back into the same Progress
  // would deadlock on the non-recursive mutex.
  std::lock_guard<std::mutex> g(mu_);
  return render_ ? render_() : std::string();
}

namespace {

// What the hook task leaves for the handler. Shared with the task, which may
// outlive the handler's wait.
struct HookOutcome {
  bool clean = false;
  bool panicked = false;
};

}  // namespace

std::string Terminate(const Termination& t, const Signal& sig, const std::shared_ptr<Progress>& progress) {
  auto timer = t.clock->NewTimer(t.limit);

  auto start = [&t](std::function<void()> task) {
    if (t.start_task) {
      t.start_task(std::move(task));
    } else {
      kit::Go(std::move(task));
    }
  };

  auto event_done = kit::MakeChan<kit::Unit>(0);
  std::string message = kit::Sprintf("%s %s stopped: signal received (%s)", t.program, t.version, sig.String());
  // The captures are copies because the task may still run after Terminate has returned. Without a
  // sender the channel closes at once and the tag still becomes [event:sent].
  start([send = t.send_event, message, event_done] {
    if (send) send(message);
    event_done->Close();
  });

  kit::ChanPtr<kit::Unit> hook_done;
  auto outcome = std::make_shared<HookOutcome>();
  if (t.hook) {
    hook_done = kit::MakeChan<kit::Unit>(0);
    start([hook = t.hook, sig, progress, outcome, hook_done] {
      try {
        outcome->clean = hook(sig, *progress);
      } catch (...) {
        // The exception ends here so that the channel below is closed on this path too; otherwise
        // the handler would wait for the full limit.
        outcome->panicked = true;
        auto info = kit::DescribeException(std::current_exception());
        log::Debug(log::Lines("PANIC: %v\n%s", info.value, log::StackText{info.stack}));
      }
      hook_done->Close();
    });
  }

  std::string event_tag = "[event:timeout]";
  std::string extra_tag;
  bool await_event = true;
  bool await_hook = hook_done != nullptr;
  bool expired = false;
  while ((await_event || await_hook) && !expired) {
    // Built anew each round without the channels already seen closed: a closed channel stays ready
    // and would make the loop spin.
    kit::Select sel;
    if (await_hook) {
      sel.Recv<kit::Unit>(*hook_done, [&](std::optional<kit::Unit>) {
        await_hook = false;
        // Written by the task before it closed the channel.
        extra_tag = outcome->panicked ? "[extra:panic]" : outcome->clean ? "[extra:clean]" : "[extra:dirty]";
      });
    }
    if (await_event) {
      sel.Recv<kit::Unit>(*event_done, [&](std::optional<kit::Unit>) {
        await_event = false;
        event_tag = "[event:sent]";
      });
    }
    sel.Recv<kit::WallTime>(timer->C(), [&](std::optional<kit::WallTime>) {
      expired = true;
      // A hook result noted in an earlier round stays; only a pending hook gets the timeout tag,
      // such as [extra:timeout:panic] when rendering its stage threw.
      if (await_hook) {
        std::string stage;
        try {
          stage = progress->Text();
        } catch (...) {
          stage = "panic";
        }
        extra_tag = "[extra:timeout:" + stage + "]";
      }
    });
    sel.Wait();
  }
  timer->Stop();
  std::string line = kit::Sprintln(t.program, "version", t.version, "exiting on", sig.String(), event_tag, extra_tag);
  line.pop_back();  // the line break
  return line;
}

void HandleStandardSignals(Termination t) {
  auto progress = std::make_shared<Progress>();
  core::signals::HandleStandardSignals([&](const Signal& sig) {
    std::string line = Terminate(t, sig, progress);
    log::Print(line);
    kit::Exit(0);
  });
}

}  // namespace bm::signals
