/*
 * Carries byte streams between processes over Unix sockets in the abstract namespace. Listen and
 * DialTimeout derive the same socket address from a pipe name, and a PipeConn is made only after
 * the peer's credentials have been checked. The sockets are non-blocking, so Read and Write try
 * the system call first and sleep in WaitReady only when it would block. Connection and listener
 * both count their operations in flight under a mutex: Close marks the object closed and wakes
 * sleepers, and whoever then finds the count at zero releases the descriptors.
 */
#include "npipe/npipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "kit/fmt.h"
#include "log/log.h"

namespace bm::npipe {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int kBacklog = 16;
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// Deadlines are kept as nanosecond counts of the monotonic clock, so that one atomic integer can
// hold each; 0 stands for no deadline.
std::int64_t NowNs(kit::Clock& clock) {
  return duration_cast<nanoseconds>(clock.Mono().time_since_epoch()).count();
}

kit::Error BadAddress(const std::string& address) {
  return kit::Error(kit::Sprintf("Invalid pipe address '%s'.", address), kCodeBadAddress);
}

// The abstract socket name of a pipe name. The socket address holds 107
// bytes, far fewer than a pipe name may have (a run directory of any length
// goes into it), so a longer name keeps its first bytes, readable in socket
// listings, and ends in a digest of the whole name: both ends derive the same.
std::string SocketName(const std::string& name) {
  // With a 108-byte sun_path this is 107. A 200-byte name keeps 107 - 32 - 1 = 74 bytes, then "~"
  // and 32 hex digits (16 digest bytes), which makes exactly 107 again.
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;  // after the leading zero byte
  if (name.size() <= kMax) return name;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string digest;
  for (int i = 0; i < 16; i++) {
    digest += kHex[md[i] >> 4];
    digest += kHex[md[i] & 15];
  }
  return name.substr(0, kMax - digest.size() - 1) + "~" + digest;
}

// The abstract socket address of a pipe name; false when the name cannot be one.
bool SocketAddress(const std::string& name, sockaddr_un* sa, socklen_t* len) {
  // The prefix alone is refused too: at least one character must follow it.
  if (name.size() <= kPipePrefix.size() || name.compare(0, kPipePrefix.size(), kPipePrefix) != 0) return false;
  if (name.find('\0') != std::string::npos) return false;
  const std::string socket_name = SocketName(name);
  std::memset(sa, 0, sizeof(*sa));
  sa->sun_family = AF_UNIX;
  // The length given to the kernel must stop right after the name. Abstract names are compared by
  // length, so trailing zero bytes would make a different name.
  std::memcpy(sa->sun_path + 1, socket_name.data(), socket_name.size());  // sun_path[0] = 0: abstract
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  return true;
}

// Same user as this process, or root: the only peers a pipe talks to.
bool TrustedPeer(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool PeerCred(int fd, ucred* cred) {
  socklen_t len = sizeof(*cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof(*cred);
}

}  // namespace

kit::Error ClosedPipeError() { return kit::Error("Pipe has been closed.", kCodeClosed); }

// ---- PipeConn ----

PipeConn::PipeConn(int fd, std::string name, pid_t peer_pid, uid_t peer_uid, kit::Clock& clock)
    : fd_(fd), addr_{std::move(name)}, peer_pid_(peer_pid), peer_uid_(peer_uid), clock_(clock) {}

PipeConn::~PipeConn() {
  (void)Close();
}

// Each successful Enter must be matched by one Leave; the count it raises keeps Close from
// releasing the descriptor under a running system call.
bool PipeConn::Enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  inflight_++;
  return true;
}

// Only a failed result is rewritten: bytes that were moved before the close are still reported,
// and a read that got data stays a success.
IoResult PipeConn::Leave(IoResult res) {
  std::lock_guard<std::mutex> g(mu_);
  // An operation that Close woke reports the close, not what shutdown made of it.
  if (closed_ && res.err) res.err = ClosedPipeError();
  // Close left the descriptor open for this operation, so the last one out closes it. Doing so
  // earlier could let the kernel reuse the number while another task still passes it to recv or
  // send.
  if (--inflight_ == 0 && closed_) ::close(fd_);
  return res;
}

kit::Error PipeConn::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return {};
  closed_ = true;
  // shutdown wakes an operation blocked in another task; the descriptor itself
  // is released only when no operation can still be using it.
  ::shutdown(fd_, SHUT_RDWR);
  if (inflight_ == 0) ::close(fd_);
  return {};
}

kit::Error PipeConn::SetDeadline(kit::MonoTime t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// Read loads the value once when it starts, so a new deadline does not reach a read that is
// already waiting.
kit::Error PipeConn::SetReadDeadline(kit::MonoTime t) {
  read_deadline_ns_.store(duration_cast<nanoseconds>(t.time_since_epoch()).count());
  return {};
}

kit::Error PipeConn::SetWriteDeadline(kit::MonoTime t) {
  write_deadline_ns_.store(duration_cast<nanoseconds>(t.time_since_epoch()).count());
  return {};
}

// Readiness is only a hint: the callers repeat their recv or send afterwards and come back here if
// it would still block.
kit::Error PipeConn::WaitReady(short events, std::int64_t deadline_ns) {
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline_ns != 0) {
      // The remaining time is worked out anew each round, so an interrupted wait does not extend
      // the deadline. When ppoll runs out of time, the next round ends here with the timeout
      // error.
      std::int64_t left = deadline_ns - NowNs(clock_);
      if (left <= 0) return kit::Error(kit::Sprintf("Pipe IO timed out waiting for '%s'", addr_.name), kCodeTimeout);
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      tsp = &ts;
    }
    pollfd p{fd_, events, 0};
    int r = ::ppoll(&p, 1, tsp, nullptr);
    // Hangup and error events count as ready as well; the caller's next recv or send then reports
    // what happened.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return kit::ErrnoError("poll " + addr_.name, errno);
  }
}

IoResult PipeConn::Read(std::span<std::uint8_t> buf) {
  // A recv into an empty buffer would return 0, which the code below takes for the end of the
  // stream.
  if (buf.empty()) return {};
  if (!Enter()) return {0, ClosedPipeError()};
  // A deadline not in the future when the read starts sets no limit.
  std::int64_t deadline = read_deadline_ns_.load();
  if (deadline <= NowNs(clock_)) deadline = 0;
  IoResult res;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      res.n = static_cast<size_t>(n);
      break;
    }
    // A Unix socket reports a reset when the other end closed with unread data in its queue, so
    // both cases mean that the peer is gone.
    if (n == 0 || errno == ECONNRESET) {
      res.err = kit::Error("EOF", kCodeEof);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      res.err = kit::ErrnoError("read " + addr_.name, errno);
      break;
    }
    if (kit::Error e = WaitReady(POLLIN, deadline)) {
      res.err = e;
      break;
    }
  }
  return Leave(std::move(res));
}

IoResult PipeConn::Write(std::span<const std::uint8_t> buf) {
  if (!Enter()) return {0, ClosedPipeError()};
  std::int64_t deadline = write_deadline_ns_.load();
  if (deadline <= NowNs(clock_)) deadline = 0;
  IoResult res;
  {
    // Held until the whole buffer is out, since a large write may take several sends. The deadline
    // was loaded before, so time spent waiting for this lock counts against it.
    std::lock_guard<std::mutex> w(write_mu_);
    while (res.n < buf.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
      // whose default action ends the process.
      ssize_t n = ::send(fd_, buf.data() + res.n, buf.size() - res.n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        res.n += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        res.err = kit::ErrnoError("write " + addr_.name, errno);
        break;
      }
      if (kit::Error e = WaitReady(POLLOUT, deadline)) {
        res.err = e;
        break;
      }
    }
  }
  return Leave(std::move(res));
}

// ---- PipeListener ----

PipeListener::PipeListener(int fd, int wake_fd, std::string name)
    : fd_(fd), wake_fd_(wake_fd), addr_{std::move(name)} {}

PipeListener::~PipeListener() {
  (void)Close();
}

kit::Error PipeListener::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return {};
  closed_ = true;
  std::uint64_t one = 1;
  // Accept never reads the eventfd, so it stays readable after this one write and a poll that
  // starts later wakes as well.
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
  // With an Accept in flight both descriptors stay open, because it may be polling them; it closes
  // them on its way out.
  if (inflight_ == 0) {
    ::close(fd_);
    ::close(wake_fd_);
  }
  return {};
}

// Counts refusals and logs them in batches. With refusals at 0 s, 20 s and 70 s, the first is
// logged at once, the second only counted, and the third logs a count of 2.
void PipeListener::NoteRefusal(pid_t pid, uid_t uid) {
  std::lock_guard<std::mutex> g(mu_);
  refused_++;
  kit::MonoTime now = kit::SystemClock().Mono();
  // The flag is needed because a monotonic clock may itself read less than a minute, which would
  // otherwise hide the first refusal.
  if (refusal_logged_ && now - last_refusal_log_ < kRefusalLogInterval) return;
  log::Warnf("pipe %s: refused %d connection(s) from other users (last: pid %d, uid %d)", addr_.name, refused_,
             pid, uid);
  refused_ = 0;
  refusal_logged_ = true;
  last_refusal_log_ = now;
}

kit::Result<std::shared_ptr<PipeConn>> PipeListener::Accept() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return kit::Error("invalid argument", EINVAL);
    inflight_++;
  }
  kit::Result<std::shared_ptr<PipeConn>> res = kit::Error();
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      res = kit::ErrnoError("accept " + addr_.name, errno);
      break;
    }
    // Checked before accepting, so that a close wins over clients still waiting in the queue.
    if (p[1].revents != 0) {
      res = ClosedPipeError();
      break;
    }
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      // Gone before it was served, or taken by nobody yet: wait for the next.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      res = kit::ErrnoError("accept " + addr_.name, errno);
      break;
    }
    ucred cred{};
    // A client whose credentials cannot be read is dropped like a foreign one, but not counted as
    // a refusal.
    if (!PeerCred(cfd, &cred)) {
      ::close(cfd);
      continue;
    }
    if (!TrustedPeer(cred.uid)) {
      ::close(cfd);
      NoteRefusal(cred.pid, cred.uid);
      continue;
    }
    res = std::shared_ptr<PipeConn>(new PipeConn(cfd, addr_.name, cred.pid, cred.uid, kit::SystemClock()));
    break;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    bool closed = closed_;
    // Close may have run at any point since the count was raised; in that case it left the
    // descriptors to this call.
    if (--inflight_ == 0 && closed) {
      ::close(fd_);
      ::close(wake_fd_);
    }
    // Overwriting the result drops the only reference to the new connection, whose destructor
    // closes its socket.
    if (closed && res.ok()) {
      // Closed while the client arrived: nobody will serve it.
      res = ClosedPipeError();
    }
  }
  return res;
}

kit::Result<std::unique_ptr<PipeListener>> Listen(const std::string& address) {
  sockaddr_un sa;
  socklen_t len;
  if (!SocketAddress(address, &sa, &len)) return BadAddress(address);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::ErrnoError("listen " + address, errno);
  // Abstract names are unique, so bind fails with EADDRINUSE while another socket holds the name.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return kit::ErrnoError("listen " + address, err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return kit::ErrnoError("listen " + address, err);
  }
  return std::unique_ptr<PipeListener>(new PipeListener(fd, wake, address));
}

kit::Result<std::shared_ptr<PipeConn>> DialTimeout(const std::string& address, kit::Duration timeout,
                                                   kit::Clock& clock) {
  sockaddr_un sa;
  socklen_t len;
  if (!SocketAddress(address, &sa, &len)) return BadAddress(address);
  const kit::MonoTime deadline = clock.Mono() + timeout;
  // A timeout of zero or less makes no attempt at all and goes straight to the timeout error.
  while (clock.Mono() < deadline) {
    // Every attempt uses a fresh socket; the failed one is closed before the wait.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kit::ErrnoError("dial " + address, errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      ucred cred{};
      if (!PeerCred(fd, &cred)) {
        int err = errno;
        ::close(fd);
        return kit::ErrnoError("dial " + address, err);
      }
      if (!TrustedPeer(cred.uid)) {
        ::close(fd);
        return kit::Error(kit::Sprintf("pipe '%s' is served by another user (uid %d)", address, cred.uid),
                          kCodeForeignPeer);
      }
      return std::shared_ptr<PipeConn>(new PipeConn(fd, address, cred.pid, cred.uid, clock));
    }
    int err = errno;
    ::close(fd);
    // Nobody serves the name yet (refused), or its queue is full (busy): wait
    // and try again; anything else is final.
    if (err != ECONNREFUSED && err != EAGAIN && err != EINTR) return kit::ErrnoError("dial " + address, err);
    kit::Duration left = deadline - clock.Mono();
    // With 250 ms left it sleeps 100 ms; with 40 ms left it sleeps 39 ms, which leaves about 1 ms
    // for a last attempt. With 0.5 ms left the subtraction goes negative, and the next line sleeps
    // out the rest.
    kit::Duration wait = left > milliseconds(100) ? kit::Duration(milliseconds(100)) : left - milliseconds(1);
    if (wait <= kit::Duration::zero()) wait = left;  // the last moment: no spinning
    if (wait > kit::Duration::zero()) clock.Sleep(wait);
  }
  return kit::Error(kit::Sprintf("Timed out waiting for pipe '%s' to come available", address), kCodeTimeout);
}

}  // namespace bm::npipe
