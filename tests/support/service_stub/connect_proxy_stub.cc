/*
 * Accepts HTTP CONNECT requests on loopback, records each head and tunnels bytes to the
 * destination. A Listener thread runs Serve per connection: it reads the head, looks up the
 * destination, dials it, then relays until one side ends. The test thread shares the map and the
 * request list with these threads under mu.
 */
#include <unistd.h>

#include "service_stub/loopback.h"
#include "service_stub/service_stub.h"

namespace bm::testing {

// ---- CONNECT proxy ----

struct ConnectProxyStub::Impl {
  std::mutex mu;
  std::map<std::string, std::string> map;
  std::vector<std::string> requests;
  std::unique_ptr<detail::Listener> listener;

  void Serve(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so that tunnel bytes sent right after the blank line stay in the
      // socket for the relay.
      if (!detail::ReadFull(fd, &c, 1)) return;
      head += c;
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(head);
    }
    if (!head.starts_with("CONNECT ")) {
      detail::WriteAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // "CONNECT " is 8 characters: "CONNECT db.test:443 HTTP/1.1" has its next space at 19, giving
    // the 11 characters "db.test:443".
    std::string dest = head.substr(8, head.find(' ', 8) - 8);
    std::string to;
    {
      std::lock_guard lock(mu);
      auto it = map.find(dest);
      to = it != map.end() ? it->second : dest;
    }
    int up = detail::ConnectLoopback(to);
    if (up < 0) {
      detail::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    detail::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    listener->RelayTracked(fd, up);
  }
};

ConnectProxyStub::ConnectProxyStub() : impl_(std::make_unique<Impl>()) {
  impl_->listener = std::make_unique<detail::Listener>([this](int fd) { impl_->Serve(fd); });
}

// Joins the serving threads while Impl, which they use, still exists.
ConnectProxyStub::~ConnectProxyStub() { impl_->listener->Stop(); }

int ConnectProxyStub::port() const { return impl_->listener->port(); }
std::string ConnectProxyStub::URL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void ConnectProxyStub::Map(std::string host_port, std::string to) {
  std::lock_guard lock(impl_->mu);
  impl_->map[std::move(host_port)] = std::move(to);
}

std::vector<std::string> ConnectProxyStub::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace bm::testing
