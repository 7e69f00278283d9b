/*
 * Writer keeps one append descriptor, and `fd_` of -1 means that nothing is open. Each Write first
 * runs Check, which reopens a missing path, rotates a full file or leaves things alone, and only
 * then sends the bytes. Rotate prunes old backups, builds a name from the clock and renames the
 * live file; Check then opens a new one at the same path. The last stamp and index are remembered
 * between rotations so that names within one minute keep counting up.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace bm::log::logfile {

namespace {

// Empty text is refused, so a suffix that ends in a bare dot, such as "20240131.0905.", is no
// backup.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Recognises "YYYYMMDD.HHMM" with an optional ".N".
bool ParseBackupSuffix(std::string_view rest, Backup& b) {
  // The length test must come first: it keeps `rest[8]` and both substr calls in range. Thirteen
  // is 8 date digits, a dot and 4 time digits.
  if (rest.size() < 13 || !AllDigits(rest.substr(0, 8)) || rest[8] != '.' || !AllDigits(rest.substr(9, 4))) {
    return false;
  }
  b.stamp = std::string(rest.substr(0, 13));
  b.index = 0;
  if (rest.size() == 13) return true;
  if (rest[13] != '.' || !AllDigits(rest.substr(14))) return false;
  std::string_view idx = rest.substr(14);
  // Nine digits reach 999999999 at most, which fits a 32-bit int, so std::stoi can't throw.
  if (idx.size() > 9) return false;  // does not convert to an int
  b.index = std::stoi(std::string(idx));
  return true;
}

}  // namespace

Writer::Writer(std::string path, Options opts, kit::Clock& clock)
    : path_(std::move(path)), opts_(opts), clock_(clock) {}

Writer::~Writer() { (void)Close(); }

kit::Result<std::unique_ptr<Writer>> New(const std::string& path, const Options& opts, kit::Clock& clock) {
  std::unique_ptr<Writer> w(new Writer(path, opts, clock));
  // With no descriptor yet, Check goes straight to the open; an existing file already over the
  // limit is rotated by the first Write.
  if (auto err = w->Check(0)) return err;
  return w;
}

kit::Error Writer::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so that even a failed close is not repeated on a number the process
  // may have reused.
  fd_ = -1;
  if (::close(fd) != 0) return kit::ErrnoError("close " + path_, errno);
  return {};
}

// On success `fd_` is open. With MaxSize 100 and 90 bytes on disk, 10 pending bytes still fit,
// while 11 cause a rotation.
kit::Error Writer::Check(size_t pending) {
  if (fd_ >= 0) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
      // Removed or moved away by someone else: start a new file at the path.
      (void)Close();
    } else if (opts_.MaxSize > 0 && st.st_size + static_cast<int64_t>(pending) > opts_.MaxSize) {
      (void)Close();
      Rotate();
    }
  }
  if (fd_ < 0) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return kit::ErrnoError("open " + path_, errno);
    fd_ = fd;
  }
  return {};
}

kit::Error Writer::Write(std::string_view bytes) {
  if (auto err = Check(bytes.size())) return err;
  size_t off = 0;
  // A write may take only part of the bytes, so the loop goes on from `off`. Check ran once for
  // the whole text, so one call is never split over two files.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError("write " + path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::vector<Backup> Writer::ListBackups() const {
  std::vector<Backup> out;
  std::string prefix = path_ + ".";
  glob_t g{};
  std::string pattern = prefix + "????????.????*";
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string p = g.gl_pathv[i];
      if (p.compare(0, prefix.size(), prefix) != 0) continue;
      Backup b;
      if (!ParseBackupSuffix(std::string_view(p).substr(prefix.size()), b)) continue;
      b.path = p;
      out.push_back(std::move(b));
    }
  }
  ::globfree(&g);
  // Stamps have a fixed width, so text order is time order. The index is compared as a number,
  // which puts ".10" ahead of ".9".
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.index > b.index;
  });
  return out;
}

void Writer::Rotate() {
  std::vector<Backup> backups;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups();
    listed = true;
    if (backups.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      // One place is left for the file about to be renamed: with MaxBackups 3 and 5 backups,
      // entries 2 to 4 go, two stay, and the rename makes three.
      for (size_t i = opts_.MaxBackups - 1; i < backups.size(); i++) ::unlink(backups[i].path.c_str());
      backups.resize(opts_.MaxBackups - 1);
    }
  }
  time_t t = std::chrono::system_clock::to_time_t(clock_.Now());
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  std::string candidate = path_ + "." + stamp;
  // The first rotation of this writer takes its last stamp from disk, so a restart within the same
  // minute continues the numbering.
  if (!last_known_) {
    if (!listed) backups = ListBackups();
    if (!backups.empty()) {
      last_stamp_ = backups.front().stamp;
      last_index_ = backups.front().index;
    }
    last_known_ = true;
  }
  // If the last backup was "20240131.0905" with index 0, another rotation in that minute gets
  // "20240131.0905.1"; a new minute starts without an index.
  if (last_stamp_ == stamp) {
    last_index_++;
    candidate += "." + std::to_string(last_index_);
  } else {
    last_stamp_ = stamp;
    last_index_ = 0;
  }
  // Linux rename replaces an existing file silently; never overwrite a backup.
  struct stat st;
  while (::stat(candidate.c_str(), &st) == 0) {
    last_index_++;
    candidate = path_ + "." + stamp + "." + std::to_string(last_index_);
  }
  (void)::rename(path_.c_str(), candidate.c_str());
}

}  // namespace bm::log::logfile
