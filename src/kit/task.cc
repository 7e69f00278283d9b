#include "kit/task.h"

#include <cxxabi.h>

#include <utility>

#include "kit/scope.h"

namespace bm::kit {

namespace {

// Runs the body; returns what escaped it (null when it returned). A thread's
// cancellation is no panic: it goes on unwinding.
std::exception_ptr RunCatching(const std::function<void()>& body) {
  try {
    body();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

void EndProcessWithPanic(std::exception_ptr panic) {
  if (!panic) std::terminate();
  try {
    std::rethrow_exception(panic);
  } catch (...) {
    // The terminate handler reads the panic as the exception being handled.
    std::terminate();
  }
}

Task::Task(std::function<void()> body, Panics panics)
    : done_(MakeChan<Unit>(0)), panic_(std::make_shared<std::exception_ptr>()) {
  thread_ = std::thread([body = std::move(body), panics, done = done_, panic = panic_] {
    ScopeExit closed([&] { done->Close(); });  // also when the thread is cancelled
    std::exception_ptr escaped = RunCatching(body);
    if (escaped && panics == Panics::EndProcess) EndProcessWithPanic(escaped);
    *panic = std::move(escaped);
  });
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Finish();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
    panic_ = std::move(other.panic_);
  }
  return *this;
}

Task::~Task() { Finish(); }

void Task::Join() {
  if (!thread_.joinable()) return;
  thread_.join();
  std::exception_ptr panic = std::exchange(*panic_, nullptr);
  if (panic) std::rethrow_exception(panic);
}

void Task::Finish() noexcept {
  if (!thread_.joinable()) return;
  thread_.join();
  std::exception_ptr panic = std::exchange(*panic_, nullptr);
  if (panic && std::uncaught_exceptions() == 0) EndProcessWithPanic(panic);
}

void Go(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    if (std::exception_ptr escaped = RunCatching(body)) EndProcessWithPanic(escaped);
  }).detach();
}

}  // namespace bm::kit
