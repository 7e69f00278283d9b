// An HTTP server on a loopback port chosen by the system, serving from a
// thread of its own until destroyed. Header-only test support; link with
// PkgConfig::HTTPLIB (cpp-httplib).
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace bm::testing {

class LoopbackHttp {
 public:
  // Routes are added to `server` before Start.
  httplib::Server server;

  void Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  ~LoopbackHttp() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace bm::testing
