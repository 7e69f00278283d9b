// Sends the process's log to a file of the test's own for its lifetime and
// reads it back. Header only; link log.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace bm::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = log::INFO) {
    static std::atomic<int> seq{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("bm-test-log-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".log"))
                .string();
    (void)log::UseLogfile(path_);
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::UseStderr();
    log::SetLevel(log::INFO);
    std::filesystem::remove(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

}  // namespace bm::testing
