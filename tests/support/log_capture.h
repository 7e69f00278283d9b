// Sends the process's log to a file of the test's own for its lifetime and
// reads it back. Header only; link log.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

  // The lines written so far, each without its " pid[N]".
  std::string Text() const {
    std::ifstream in(path_);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      size_t pid = line.find("] pid[");
      if (pid != std::string::npos) {
        size_t end = line.find(']', pid + 6);
        if (end != std::string::npos) line.erase(pid + 1, end + 1 - (pid + 1));
      }
      out += line + "\n";
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace bm::testing
