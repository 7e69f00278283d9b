/*
 * Opens the transport that carries encoded samples, which in practice is an unconnected UDP
 * socket. NewClient maps a network name to a constructor; UDPClient splits the address, resolves
 * it once, binds a local socket and hands both to a UdpClient. Later writes reuse the resolved
 * destination without another lookup, so a changed name record is noticed only by a new client.
 * Ordinary failures come back as errors, while an unknown network given to NewClient panics.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/aggregator/aggregator.h"
#include "kit/fmt.h"
#include "kit/panic.h"
#include "log/log.h"

namespace bm::core::aggregator {

namespace {

// Owns the descriptor: a value of 0 or more is open and is closed by the destructor at the latest,
// and -1 marks it closed.
class UdpClient : public Client {
 public:
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t dst_len) : fd_(fd), dst_(dst), dst_len_(dst_len) {}
  ~UdpClient() override { (void)Close(); }

  kit::Error Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      // Without this a second Close could close an unrelated file that was given the same number
      // in the meantime.
      fd_ = -1;
    }
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  // There is no connection to forget, since each sendto names its destination; the socket stays
  // usable after a failed send.
  void Reset() override {}

  WriteResult Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return {0, kit::Error("write udp: use of closed socket")};
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      // A signal that interrupts the call before anything was sent is no failure, so the send is
      // repeated.
      if (errno != EINTR) return {0, kit::ErrnoError("write udp", errno)};
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
};

struct HostPort {
  std::string host, port;
};

// "host:port", "[v6 host]:port" or ":port".
kit::Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return kit::Error(kit::Sprintf("address %s: %s", address, why)); };
  // For "[::1]:8125" the bracket closes at 4, so the host is the three characters from 1, "::1",
  // and the port starts at 6.
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  // A bare IPv6 address is ambiguous: in "::1:8125" the first colon is at 0 and the last at 3, so
  // it is refused and needs brackets.
  if (address.find(':') != colon) return fail("too many colons in address");
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

class ProcLogger : public Logger {
 public:
  void Print(const std::string& msg) override { log::Print(msg); }
  [[noreturn]] void Fatal(const std::string& msg) override { log::Fatal(msg); }
};

}  // namespace

kit::Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address) {
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  if (network == "auto") {
    if (!address.empty() && address[0] == '/') return UnixClient(address);
    return UDPClient("udp", address);
  }
  throw kit::Panic("unsupported network type: " + network);
}

kit::Result<std::unique_ptr<Client>> UDPClient(const std::string& network, const std::string& address) {
  int family = AF_UNSPEC;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else if (network != "udp") {
    return kit::Error("unknown network " + network);
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  // SplitHostPort lets "host:" through with an empty port, so that case is caught here.
  if (hp->port.empty()) return kit::Error(kit::Sprintf("address %s: missing port in address", address));

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE makes getaddrinfo yield the loopback address, not the wildcard.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; gai_strerror would only name a system error.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return kit::Error(kit::Sprintf("lookup %s: %s", hp->host.empty() ? address : hp->host, why));
  }
  // IPv4 first when the network leaves the choice open, as loopback
  // aggregators listen there.
  const addrinfo* pick = res;
  // With "udp6" the hints admit no IPv4 result, so the first entry stays picked.
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  sockaddr_storage dst{};
  socklen_t dst_len = static_cast<socklen_t>(pick->ai_addrlen);
  // The address and family are copied out because pick points into the list that is freed next.
  std::memcpy(&dst, pick->ai_addr, dst_len);
  const int dst_family = pick->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(dst_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::ErrnoError("listen udp", errno);
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(dst_family);  // wildcard address, port 0
  socklen_t local_len = dst_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    // errno is saved first, as close may overwrite it.
    int e = errno;
    ::close(fd);
    return kit::ErrnoError("listen udp :0", e);
  }
  return std::unique_ptr<Client>(new UdpClient(fd, dst, dst_len));
}

const kit::Error& ErrSocketTypeNotSupported() {
  static const kit::Error err("socket type not supported by OS", ESOCKTNOSUPPORT);
  return err;
}

bool IsSocketTypeNotSupported(const kit::Error& err) {
  // The message is compared as well, since another failure can carry the same errno code.
  return err.code() == ErrSocketTypeNotSupported().code() &&
         err.message() == ErrSocketTypeNotSupported().message();
}

kit::Result<std::unique_ptr<Client>> UnixClient(const std::string&) { return ErrSocketTypeNotSupported(); }

Logger& ProcessLogger() {
  static ProcLogger logger;
  return logger;
}

}  // namespace bm::core::aggregator
