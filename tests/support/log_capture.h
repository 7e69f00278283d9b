// Sends the process logger to a temporary file for one test and reads it back;
// the logger returns to standard error at INFO afterwards. Header-only test
// support (link the log module).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace bm::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = log::INFO) {
    path_ = (std::filesystem::temp_directory_path() / ("bm-log-capture-" + std::to_string(::getpid()) + ".log")).string();
    std::filesystem::remove(path_);
    if (log::UseLogfile(path_)) throw std::runtime_error("cannot log to " + path_);
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::UseStderr();
    log::SetLevel(log::INFO);
    std::filesystem::remove(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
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
