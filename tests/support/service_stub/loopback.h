// Plumbing shared by the stand-ins: a loopback listener that serves each
// connection on a thread of its own, blocking byte I/O, and a relay.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace bm::testing::detail {

class Listener {
 public:
  // Binds 127.0.0.1 on a free port and starts accepting; `serve` runs on a
  // thread per connection and must return when the descriptor is shut down.
  explicit Listener(std::function<void(int fd)> serve);
  ~Listener();
  // Stops accepting, shuts every tracked descriptor down and joins the threads.
  void Stop();
  int port() const { return port_; }
  size_t accepted() const { return accepted_; }
  // Descriptors a serve function opened itself (upstream connections), so that
  // Stop can shut them down too.
  void Track(int fd);
  void Untrack(int fd);
  bool stopping() const { return stopping_; }
  // Relays between a served connection and an upstream one it opened, then
  // closes the upstream one; Stop ends the relay.
  void RelayTracked(int fd, int upstream);

 private:
  void AcceptLoop();
  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> live_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

bool WriteAll(int fd, std::string_view data);
// Reads exactly n bytes; false on close or error.
bool ReadFull(int fd, void* buf, size_t n);
// Connects to a loopback "host:port" (127.0.0.0/8, ::1, localhost only); -1 otherwise.
int ConnectLoopback(const std::string& host_port);
// Copies bytes both ways until either side closes.
void Relay(int a, int b);

}  // namespace bm::testing::detail
