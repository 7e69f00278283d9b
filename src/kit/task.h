// Starting tasks of one's own. Every thread of the agent is started here, so
// that a panic (any exception) that escapes a task's body has a place to go
// and never reaches std::terminate by accident:
//
// - Task: a task its owner waits for. The panic is kept and Join rethrows it
//   on the owner's thread, so the owner fails as if the body had run on it;
//   a supervised owner (robustly::Run) then logs it and runs again. Done()
//   lets an owner that waits for other things too learn at once that the
//   task has ended.
// - Task with Panics::EndProcess, and Go: a plain task that nobody supervises
//   (a ticker's loop, a delayed exit). Its panic ends the process through
//   EndProcessWithPanic. Go starts such a task detached.
//
// The supervised re-run of a worker, started detached, is robustly::Go.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "kit/chan.h"

namespace bm::kit {

// Ends the process with a panic no task caught: it is handed to
// std::terminate as the exception in flight, and the program's terminate
// handler reports it (the agent: the FATAL "PANIC:" line, the value and stack
// on standard error, status 2; common::InstallPanicExit).
[[noreturn]] void EndProcessWithPanic(std::exception_ptr panic);

class Task {
 public:
  enum class Panics {
    ToJoiner,    // kept for Join
    EndProcess,  // ends the process at once
  };

  Task() = default;
  // Starts `body` on a thread of its own. Throws std::system_error when no
  // thread can be made (the body then never runs).
  explicit Task(std::function<void()> body, Panics panics = Panics::ToJoiner);
  Task(Task&& other) noexcept = default;
  // Finishes this task as the destructor does, then takes over `other`.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits for the body. A kept panic that nobody took with Join ends the
  // process, except while the owner is itself unwinding from a panic: that
  // one is already on its way to the owner's supervisor and wins.
  ~Task();

  // Whether a body was started and not yet joined.
  bool Joinable() const { return thread_.joinable(); }

  // Closed when the body has returned or panicked; lets an owner wait for the
  // task and for other things at once. Only on a Task that was started.
  Chan<Unit>& Done() const { return *done_; }

  // Waits for the body, then rethrows its panic, once. Does nothing on a task
  // that was never started or is already joined. Only the owner calls it.
  void Join();

 private:
  void Finish() noexcept;

  std::thread thread_;
  ChanPtr<Unit> done_;
  // Written by the task before it closes done_ and ends; read after the join.
  std::shared_ptr<std::exception_ptr> panic_;
};

// Starts `body` detached, as a plain task of its own: its panic ends the
// process (EndProcessWithPanic). Throws std::system_error when no thread can
// be made.
void Go(std::function<void()> body);

}  // namespace bm::kit
