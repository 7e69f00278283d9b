// A loopback server that answers every request with one fixed hello reply in
// OP_REPLY form: enough for a client's handshake to learn a server's wire
// version, e.g. one too old for the client. Header-only test support; needs
// the mongoclient library for the reply document.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "mongoclient/document.h"

namespace bm::testing {

class LegacyMongoServer {
 public:
  explicit LegacyMongoServer(int max_wire_version) {
    reply_ = mongoclient::DocBuilder()
                 .Bool("ismaster", true)
                 .Int32("maxBsonObjectSize", 16777216)
                 .Int32("maxMessageSizeBytes", 48000000)
                 .Int32("maxWriteBatchSize", 1000)
                 .Int32("minWireVersion", 0)
                 .Int32("maxWireVersion", max_wire_version)
                 .Double("ok", 1)
                 .Finish();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LegacyMongoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) c.join();
    close(fd_);
  }
  LegacyMongoServer(const LegacyMongoServer&) = delete;
  LegacyMongoServer& operator=(const LegacyMongoServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  // Reads n bytes; false when the client closed the connection or the
  // server is stopping. However long the client takes, it is not cut off.
  bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready = poll(&pfd, 1, 50);
      if (stop_) return false;
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0) return false;
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static void PutI32(std::vector<uint8_t>& b, int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  }

  void Answer(int c) {
    while (!stop_) {
      uint8_t head[16];
      if (!ReadAll(c, head, sizeof head)) return;
      int32_t len, id;
      std::memcpy(&len, head, 4);
      std::memcpy(&id, head + 4, 4);
      if (len < 16 || len > (1 << 20)) return;
      std::vector<uint8_t> body(size_t(len) - 16);
      if (!ReadAll(c, body.data(), body.size())) return;
      std::vector<uint8_t> out;
      auto doc = reply_.bytes();
      PutI32(out, int32_t(16 + 20 + doc.size()));
      PutI32(out, 1);   // requestID
      PutI32(out, id);  // responseTo
      PutI32(out, 1);   // OP_REPLY
      PutI32(out, 8);   // AwaitCapable
      for (int i = 0; i < 8; ++i) out.push_back(0);  // cursorID
      PutI32(out, 0);   // startingFrom
      PutI32(out, 1);   // numberReturned
      out.insert(out.end(), doc.begin(), doc.end());
      if (write(c, out.data(), out.size()) != ssize_t(out.size())) return;
    }
  }

  void Serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Each connection has a thread of its own: a client that keeps one open
      // holds up no other.
      connections_.emplace_back([this, c] {
        Answer(c);
        close(c);
      });
    }
  }

  mongoclient::Document reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // used by the serving thread only, then joined
};

}  // namespace bm::testing
