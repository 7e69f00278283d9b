/*
 * Prepares the lock directory, opens the lock file in it and tries once for an exclusive lock.
 * LockProcess runs these steps in order and hands the result of the last one to its caller.
 */
#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "log/log.h"
#include "w32/w32.h"

namespace bm::sys::locking {

namespace {

// The lock file, open for the rest of the process: closing it would drop the lock.
std::atomic<int> g_lock_fd{-1};

// mkdir -p with mode 0755 for every directory it creates.
kit::Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return kit::ErrnoError("mkdir", ENOENT);
  // Creates each prefix that ends before a '/', then the whole path: "/a/b" gives "/a" and "/a/b".
  // Starting at 1 skips the empty prefix of an absolute path.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return kit::ErrnoError("mkdir " + part, errno);
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path must still
  // prove to be a directory.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return kit::ErrnoError("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return kit::ErrnoError("mkdir " + dir, ENOTDIR);
  return {};
}

}  // namespace

kit::Error LockFile_NoBlock(int fd) {
  kit::Error err = w32::LockFile(fd, 0, uint64_t{1} << 32);
  if (err && (err.code() == EWOULDBLOCK || err.code() == EAGAIN)) return kit::Error("Cannot lock file", err.code());
  return err;
}

kit::Error LockProcess(const std::string& dir, const std::string& name) {
  if (kit::Error err = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  // back() needs a non-empty string; an empty dir has already failed in MakeDirs with ENOENT.
  std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
  // flock needs no write access, so a read-only descriptor suits mode 0400. O_CLOEXEC keeps an
  // executed child program from holding the descriptor, and with it the lock, after this process
  // ends.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return kit::ErrnoError("open " + path, errno);
  g_lock_fd.store(fd);
  return LockFile_NoBlock(fd);
}

}  // namespace bm::sys::locking
