// A connected stream socket owned by value, and the TCP dial every Dialer
// ends in. Reads and writes take an optional deadline on the monotonic clock;
// the descriptor is non-blocking and waits are done with poll(2).
#pragma once

#include <functional>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace bm::xnet::proxy {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Owns one socket descriptor; closes it when destroyed unless Release()d.
// Not thread-safe: one task uses a Conn at a time.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) noexcept : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over (to the HTTP library); the Conn is empty after.
  int Release() noexcept;
  void Close() noexcept;

  // Writes every byte or fails ("i/o timeout" once the deadline passed).
  [[nodiscard]] kit::Error WriteAll(std::string_view data, Deadline deadline = {});
  // Reads exactly n bytes: "EOF" when the peer closed before the first byte,
  // "unexpected EOF" when it closed in the middle, "i/o timeout" past the deadline.
  [[nodiscard]] kit::Error ReadFull(void* buf, size_t n, Deadline deadline = {});
  // Reads what is there (at least one byte); 0 means the peer closed.
  [[nodiscard]] kit::Result<size_t> ReadSome(void* buf, size_t n, Deadline deadline = {});

 private:
  int fd_ = -1;
};

struct TcpOptions {
  // 0: no limit of our own (the kernel's).
  std::chrono::nanoseconds connect_timeout{0};
  // TCP keep-alive probe period; 0 leaves keep-alive off.
  std::chrono::nanoseconds keep_alive{0};
  // When set, polled while connecting; the dial gives up soon after it
  // answers true.
  std::function<bool()> cancelled;
};

// Resolves `address` ("host:port") and connects to its addresses one after the
// other (no racing of address families) until one answers, all within
// connect_timeout. network is "tcp", "tcp4" or "tcp6". Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
[[nodiscard]] kit::Result<Conn> DialTCP(std::string_view network, std::string_view address,
                                        const TcpOptions& options = {});

// Splits "host:port", "[v6]:port" into host and port ("address x: missing port
// in address" and similar errors). The port is not checked.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] kit::Result<HostPort> SplitHostPort(std::string_view address);
// Joins host and port, bracketing a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace bm::xnet::proxy
