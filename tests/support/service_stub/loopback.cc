/*
 * Serves loopback connections on blocking threads that can still be stopped at any moment. An
 * acceptor thread polls the listening socket and a wake pipe, and gives each accepted descriptor a
 * thread that runs serve_, untracks the descriptor and closes it. Stop wakes and joins the
 * acceptor first, then shuts down the descriptors in live_, which makes blocked reads, writes and
 * relays return, and joins their threads. mu_ guards live_ and threads_.
 */
#include "service_stub/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace bm::testing::detail {

Listener::Listener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  // A peer that hangs up mid-reply must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("stand-in cannot listen: ") + std::strerror(errno));
  }
  // The zeroed address asked for port 0, so the kernel chose one; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because the loop uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Listener::~Listener() { Stop(); }

void Listener::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    // Inserted before the thread exists and under mu_, so that the thread's Untrack cannot run
    // ahead of it.
    live_.insert(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      // Untracked before the close: the number can be reused once closed, and Stop would then shut
      // down an unrelated descriptor.
      Untrack(fd);
      ::close(fd);
    });
  }
}

void Listener::Track(int fd) {
  std::lock_guard lock(mu_);
  live_.insert(fd);
  // Stop sets stopping_ before it takes mu_, so a descriptor that arrives after its sweep is shut
  // down here instead.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void Listener::Untrack(int fd) {
  std::lock_guard lock(mu_);
  live_.erase(fd);
}

void Listener::RelayTracked(int fd, int upstream) {
  Track(upstream);
  Relay(fd, upstream);
  Untrack(upstream);
  ::close(upstream);
}

void Listener::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
  // After this join no new connection can be added behind the sweep below.
  acceptor_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, which each thread needs for its Untrack; holding it here would deadlock.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ConnectLoopback(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = host_port.substr(0, colon), port = host_port.substr(colon + 1);
  // Strips IPv6 brackets: "[::1]:443" splits at the last colon into "[::1]" and "443", and the
  // host becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // Names other than localhost must be numeric addresses, so they fail here without a DNS query.
  if (host != "localhost") hints.ai_flags |= AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    // Stand-ins never send traffic off this machine.
    bool loopback = false;
    if (ai->ai_family == AF_INET) {
      loopback = (ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    if (!loopback) continue;
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  return fd;
}

void Relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // POLLHUP and POLLERR count as readable, so that recv reports the end; skipping them would
      // make poll return again at once, for ever.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // The end of one direction ends both. The test for n <= 0 comes first, so a negative count
      // never becomes a huge size.
      if (n <= 0 || !WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) done = true;
    }
    if (done) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace bm::testing::detail
