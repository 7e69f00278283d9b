// A loopback TCP port on which nothing listens (bound, read and released), for
// tests of refused connections. Header-only test support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace bm::testing {

inline std::string ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    a.sin_port = htons(1);  // privileged and unused on a test machine
  }
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

}  // namespace bm::testing
