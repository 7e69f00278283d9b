// A pipe client or server in a process of its own, so that tests can run it
// as another user:
//   pipe_peer dial <name>    connects, reads until the other end closes (or
//                            a deadline that only a fault reaches) and
//                            prints "read <n> bytes: <end>"
//   pipe_peer listen <name>  serves one client with "hello", then exits
// Prints "error: <text>" and exits with 2 on failure.
#include <chrono>
#include <cstdio>
#include <string>

#include "npipe/npipe.h"
#include "support/wait_until.h"

namespace {

using bm::testing::kPatience;

int Fail(const bm::kit::Error& e) {
  std::printf("error: %s\n", e.message().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bm;
  if (argc != 3) {
    std::printf("usage: pipe_peer dial|listen <name>\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string name = argv[2];
  if (mode == "dial") {
    auto conn = npipe::DialTimeout(name, kPatience);
    if (!conn.ok()) return Fail(conn.error());
    (void)(*conn)->SetReadDeadline(kit::SystemClock().Mono() + kPatience);
    size_t total = 0;
    std::uint8_t buf[4096];
    for (;;) {
      npipe::IoResult r = (*conn)->Read(buf);
      total += r.n;
      if (r.err) {
        std::printf("read %zu bytes: %s\n", total, r.err.message().c_str());
        return 0;
      }
    }
  }
  if (mode == "listen") {
    auto listener = npipe::Listen(name);
    if (!listener.ok()) return Fail(listener.error());
    auto conn = (*listener)->Accept();
    if (!conn.ok()) return Fail(conn.error());
    static const std::uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
    npipe::IoResult r = (*conn)->Write(kHello);
    if (r.err) return Fail(r.err);
    std::printf("served\n");
    return 0;
  }
  std::printf("unknown mode %s\n", mode.c_str());
  return 2;
}
