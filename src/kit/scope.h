// Runs a function when the scope that holds the guard ends, however it ends
// (return or exception), for clean-up that every way out of a task must do:
//
//   kit::ScopeExit closed([&] { exited->Close(); });
//
// The function must not throw: it may run while an exception unwinds.
#pragma once

#include <utility>

namespace bm::kit {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace bm::kit
