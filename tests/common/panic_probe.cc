// A program that ends through a panic, for the tests of how the process ends
// then, seen from outside:
//   panic_probe <plain-task|main-task> <stderr|disabled|LOG FILE>
// plain-task: a task that nothing supervises panics (the terminate handler);
// main-task: the main task panics (CatchPanic). The log goes to standard
// error, nowhere (level DISABLED) or to the given file. The panic's value
// brings a line break of its own, as a value quoting outside text may.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "common/fatal.h"
#include "kit/chan.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "log/log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: panic_probe <plain-task|main-task> <stderr|disabled|LOG FILE>\n", stderr);
    return 64;
  }
  const std::string where = argv[1];
  const std::string log = argv[2];
  bm::common::InstallPanicExit();
  if (log == "disabled") {
    bm::log::SetLevel(bm::log::DISABLED);
  } else if (log != "stderr") {
    if (auto err = bm::log::UseLogfile(log)) {
      std::fputs((err.message() + "\n").c_str(), stderr);
      return 65;
    }
  }
  try {
    if (where == "plain-task") {
      bm::kit::Go([] { throw bm::kit::Panic("sender broke\nforged"); });
      // Only the panic ends the process.
      (void)bm::kit::MakeChan<bm::kit::Unit>(0)->RecvFor(std::chrono::seconds(120));
      _exit(0);
    }
    throw bm::kit::Panic("main broke\nforged");
  } catch (...) {
    bm::common::CatchPanic(std::current_exception());
  }
  return 0;
}
