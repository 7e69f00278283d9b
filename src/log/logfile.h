// The log file behind the logger: appends to one file, rotates it by size into
// backups named by the UTC minute of the rotation ("<path>.YYYYMMDD.HHMM",
// then ".1", ".2" within the same minute) and prunes the oldest backups.
// Not thread-safe on its own: the logger serialises writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace bm::log::logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; rotate before a write that would exceed it; <= 0 never
  int MaxBackups = 0;      // backups left after a rotation; <= 0 keeps all
  bool CaptureStderr = false;  // stored, not acted on
  bool CaptureStdout = false;  // stored, not acted on
};

// A backup as listed: its stamp "YYYYMMDD.HHMM" and same-minute index (0 for none).
struct Backup {
  std::string path;
  std::string stamp;
  int index = 0;
};

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the bytes, rotating first when they would make the file larger than
  // MaxSize, and reopening the path when the file was removed or moved away.
  kit::Error Write(std::string_view bytes);
  kit::Error Close();
  const std::string& path() const { return path_; }
  // The backups on disk, newest first.
  std::vector<Backup> ListBackups() const;

 private:
  friend kit::Result<std::unique_ptr<Writer>> New(const std::string&, const Options&, kit::Clock&);
  Writer(std::string path, Options opts, kit::Clock& clock);
  kit::Error Check(size_t pending);
  void Rotate();

  std::string path_;
  Options opts_;
  kit::Clock& clock_;
  int fd_ = -1;
  bool last_known_ = false;
  std::string last_stamp_;
  int last_index_ = 0;
};

// Creates the writer and opens (creating, mode 0640) the file at once.
kit::Result<std::unique_ptr<Writer>> New(const std::string& path, const Options& opts,
                                         kit::Clock& clock = kit::SystemClock());

}  // namespace bm::log::logfile
