// Panics: unexpected failures that unwind a task to its supervisor. A Panic
// records the thrower's stack when it is made; any other exception that reaches
// a supervisor counts as a panic too.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace bm::kit {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// The calling thread's stack, one demangled frame a line, without the
// innermost `skip` frames.
std::string CurrentStack(int skip = 1);

// What a catch(...) block caught: its value (the message of an exception, or
// "unknown exception") and the best stack there is (the thrower's for a Panic,
// else the catcher's).
struct PanicInfo {
  std::string value;
  std::string stack;
};
PanicInfo DescribeException(std::exception_ptr e);

}  // namespace bm::kit
