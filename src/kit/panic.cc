/*
 * Captures call stacks as text and turns a caught exception into a message plus a stack. A Panic
 * takes its stack in its constructor, so DescribeException can still report the throw site after
 * unwinding; other exceptions get the describing thread's stack.
 */
#include "kit/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace bm::kit {

Panic::Panic(const std::string& value) : std::runtime_error(value), stack_(CurrentStack(2)) {}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  if (syms == nullptr) return out;
  for (int i = skip; i < n; i++) {
    // "binary(mangled+0x1f) [0x...]": demangle the part in parentheses.
    std::string line = syms[i];
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "a(_Z1fv+0x1f)" open is 1 and plus is 7, which gives "_Z1fv"; an empty name, as in
    // "a(+0x1f)", leaves the line unchanged.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                 std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  std::free(syms);
  return out;
}

PanicInfo DescribeException(std::exception_ptr e) {
  PanicInfo info;
  try {
    // Rethrowing lets the handlers sort by type; Panic must come before its base std::exception,
    // or its own stack would be lost.
    if (e) std::rethrow_exception(e);
    info.value = "unknown panic";
    info.stack = CurrentStack(2);
  } catch (const Panic& p) {
    info.value = p.what();
    info.stack = p.stack();
  } catch (const std::exception& x) {
    info.value = x.what();
    info.stack = CurrentStack(2);
  } catch (...) {
    info.value = "unknown exception";
    info.stack = CurrentStack(2);
  }
  return info;
}

}  // namespace bm::kit
