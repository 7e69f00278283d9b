/*
 * Puts blocking-style calls on top of non-blocking TCP sockets: reads and writes try the system
 * call first and wait in poll when it would block. A deadline is an absolute time, so one value
 * can be handed through a chain of calls and bounds their waits together. DialTCP splits the
 * address, resolves it and tries the results in order. The socket of each attempt sits in a Conn,
 * so a failed one is closed before the next is opened.
 */
#include "xnet/proxy/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/fmt.h"

namespace bm::xnet::proxy {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(2): -1 without one, 0 once due.
int PollTimeout(const Deadline& d, int cap_ms = -1) {
  if (!d) return cap_ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - SteadyClock::now()).count();
  if (left <= 0) return 0;
  if (left > INT32_MAX) left = INT32_MAX;
  int ms = static_cast<int>(left) + 1;  // round up so the deadline has passed when poll returns
  // The shorter wait wins: with 120 ms left and a cap of 50, poll gets 50; with 20 ms left it gets
  // 21.
  return cap_ms >= 0 && cap_ms < ms ? cap_ms : ms;
}

bool Due(const Deadline& d) { return d && SteadyClock::now() >= *d; }

// Waits until fd is ready for `events`; false with errno-like text on timeout.
kit::Error WaitFor(int fd, short events, const Deadline& d) {
  for (;;) {
    // A poll that runs out returns 0 and comes round to this check, which reports the timeout. An
    // interrupted poll comes round too and then waits just for the time left.
    if (Due(d)) return kit::Error("i/o timeout");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, PollTimeout(d));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return kit::ErrnoError("poll", errno);
  }
}

}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Conn::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Cleared so that a second Close, or the destructor, does not close a number the kernel has
  // since given to another file.
  fd_ = -1;
}

kit::Error Conn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; the SIGPIPE sent otherwise
    // would by default end the process. The kernel may take just a part of the data, hence the
    // loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = WaitFor(fd_, POLLOUT, deadline)) return e;
      continue;
    }
    return kit::ErrnoError("write", errno);
  }
  return {};
}

kit::Result<size_t> Conn::ReadSome(void* buf, size_t n, Deadline deadline) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto e = WaitFor(fd_, POLLIN, deadline)) return e;
      continue;
    }
    return kit::ErrnoError("read", errno);
  }
}

kit::Error Conn::ReadFull(void* buf, size_t n, Deadline deadline) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    // Asks for no more than is missing, so bytes beyond the n wanted stay in the socket for the
    // next reader. With n = 4, three bytes followed by a close give "unexpected EOF".
    auto r = ReadSome(p + got, n - got, deadline);
    if (!r) return r.error();
    if (*r == 0) return kit::Error(got == 0 ? "EOF" : "unexpected EOF");
    got += *r;
  }
  return {};
}

kit::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) { return kit::Error(kit::Sprintf("address %s: %s", address, why)); };
  // In "[::1]:80" the bracket closes at index 4 and the last colon is at 5, so the host is "::1".
  // A bare "::1" would leave ":" as the host and is refused. "host:" and ":80" pass, with an empty
  // port or host.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
    if (address.find(']', end + 1) != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return kit::Sprintf("[%s]:%s", host, port);
  return kit::Sprintf("%s:%s", host, port);
}

namespace {

void SetKeepAlive(int fd, std::chrono::nanoseconds period) {
  // A period of 22.5 s is set as 23. The results of setsockopt are not looked at, so a refused
  // option does not fail the dial.
  if (period <= std::chrono::nanoseconds(0)) return;
  // Whole seconds, rounded up, as the kernel counts them.
  int secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  if (secs < 1) secs = 1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One connect(2) attempt; waits in short slices so that a cancel is seen soon.
kit::Error ConnectOne(int fd, const sockaddr* sa, socklen_t len, const Deadline& d,
                      const std::function<bool()>& cancelled) {
  if (::connect(fd, sa, len) == 0) return {};
  // An interrupted connect goes on in the background just as after EINPROGRESS, so both are waited
  // for and connect is not called again.
  if (errno != EINPROGRESS && errno != EINTR) return kit::ErrnoError("connect", errno);
  for (;;) {
    if (cancelled && cancelled()) return kit::Error("operation was canceled");
    if (Due(d)) return kit::Error("i/o timeout");
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, PollTimeout(d, cancelled ? 50 : -1));
    if (r < 0 && errno != EINTR) return kit::ErrnoError("poll", errno);
    if (r > 0) break;
  }
  // A socket also turns writable when its connect failed; SO_ERROR tells success and failure
  // apart.
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return kit::ErrnoError("connect", errno);
  if (err != 0) return kit::ErrnoError("connect", err);
  return {};
}

}  // namespace

kit::Result<Conn> DialTCP(std::string_view network, std::string_view address, const TcpOptions& options) {
  auto fail = [&](const std::string& why) {
    return kit::Error(kit::Sprintf("dial %s %s: %s", network, address, why));
  };
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return fail(kit::Sprintf("unknown network %s", network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return kit::Error(kit::Sprintf("dial %s: %s", network, hp.error().message()));
  Deadline deadline;
  if (options.connect_timeout > std::chrono::nanoseconds(0)) {
    // Set once, before the name lookup, and shared by all addresses: a first address that stays
    // silent can use up the time of the others.
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(options.connect_timeout);
  }

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string host = hp->host.empty() ? std::string("localhost") : hp->host;
  int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return kit::Error(kit::Sprintf("dial %s: lookup %s: %s", network, hp->host, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  kit::Error last;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The socket must be non-blocking before the connect, or ConnectOne would sit in the kernel
    // and see neither the deadline nor a cancel.
    Conn conn(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!conn.valid()) {
      last = kit::ErrnoError("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetKeepAlive(conn.fd(), options.keep_alive);
    last = ConnectOne(conn.fd(), ai->ai_addr, ai->ai_addrlen, deadline, options.cancelled);
    if (!last) return conn;
    // Further addresses would meet the same expired deadline or the same cancel, while a refusal
    // by one says nothing about the next. The texts compared here must stay equal to those
    // ConnectOne returns.
    if (last.message() == "i/o timeout" || last.message() == "operation was canceled") break;
  }
  return fail(last.message());
}

}  // namespace bm::xnet::proxy
