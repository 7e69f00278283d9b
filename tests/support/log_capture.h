// Sends the process logger to a file of the test's own for the life of the
// object and reads the lines back. Header-only test support.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace bm::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = log::INFO) {
    ok_ = !log::UseLogfile((dir_ / "agent.log").string());
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::UseStderr();
    log::SetLevel(log::INFO);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return ok_; }

  // The whole file as written.
  std::string Text() const {
    std::ifstream in(dir_ / "agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Each line from its level label on ("[WARN] message"), without the time
  // stamp, the pid and any source location.
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_ / "agent.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      size_t label = line.find('[');
      if (label == std::string::npos) continue;
      std::string rest = line.substr(label);
      size_t close = rest.find(']');
      std::string head = rest.substr(0, close + 1);
      std::string body = rest.substr(close + 1);
      if (body.rfind(" pid[", 0) == 0) body = body.substr(body.find(']') + 1);
      out.push_back(head + body);
    }
    return out;
  }

 private:
  TempDir dir_{"logcapture"};
  bool ok_ = false;
};

}  // namespace bm::testing
