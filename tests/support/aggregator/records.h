// Test side of the aggregator protocol: a loopback UDP listener standing in
// for the aggregator, and a bounds-checked reader of its binary records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/fmt.h"
#include "support/wait_until.h"

namespace bm::testsupport {

struct RecordObservation {
  std::string name;
  double value = 0;
  uint8_t type = 0;
};

struct Record {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::vector<RecordObservation> obs;
};

namespace detail {
inline uint64_t Be(std::span<const uint8_t> b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | b[off + i];
  return v;
}
}  // namespace detail

// One whole record: the length field must equal the bytes given, and the
// observations must fill them exactly.
inline kit::Result<Record> ParseRecord(std::span<const uint8_t> b) {
  if (b.size() < 16) return kit::Error(kit::Sprintf("record of %d bytes is shorter than its header", b.size()));
  const uint64_t total = detail::Be(b, 0, 2), count = detail::Be(b, 2, 2);
  if (total != b.size()) return kit::Error(kit::Sprintf("length field %d, record of %d bytes", total, b.size()));
  if (count == 0) return kit::Error("record without observations");
  Record r;
  r.host = detail::Be(b, 4, 8);
  r.ts = static_cast<uint32_t>(detail::Be(b, 12, 4));
  size_t off = 16;
  for (uint64_t i = 0; i < count; i++) {
    if (b.size() - off < 10) return kit::Error(kit::Sprintf("observation %d cut at offset %d", i, off));
    RecordObservation o;
    o.value = std::bit_cast<double>(detail::Be(b, off, 8));
    o.type = b[off + 8];
    const size_t n = b[off + 9];
    off += 10;
    if (b.size() - off < n) return kit::Error(kit::Sprintf("name of observation %d cut at offset %d", i, off));
    o.name.assign(reinterpret_cast<const char*>(b.data() + off), n);
    off += n;
    r.obs.push_back(std::move(o));
  }
  if (off != b.size()) return kit::Error(kit::Sprintf("%d bytes after the last observation", b.size() - off));
  return r;
}

// The aggregator's end of a loopback UDP exchange, on a port of its own.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;  // room for every datagram of a large sample
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, waiting up to `timeout` (real time); nullopt when none came.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds timeout = bm::testing::kPatience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Every datagram that has arrived by now (a sender on this host has
  // delivered what its send calls returned from).
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    while (auto d = Recv(std::chrono::milliseconds(0))) out.push_back(std::move(*d));
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace bm::testsupport
