/*
 * Runs a SOCKS5 proxy on loopback that tests can script. The listener hands each connection to
 * Serve, which negotiates a method, checks a password if that method was chosen, reads the
 * request, looks up its destination in the map and then relays or refuses. What the client sent
 * during the handshake is logged per connection for Handshakes. The mutex guards the map and the
 * logs; the options are set before the listener exists and only read afterwards.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_stub/loopback.h"
#include "service_stub/service_stub.h"

namespace bm::testing {

struct Socks5Stub::Impl {
  Options options;
  std::mutex mu;
  std::map<std::string, std::string> map;
  std::vector<std::string> handshakes;
  std::unique_ptr<detail::Listener> listener;

  void Serve(int fd);
};

void Socks5Stub::Impl::Serve(int fd) {
  std::string log;
  // An index rather than a reference, because another connection may append to the vector and move
  // its elements.
  size_t slot;
  {
    std::lock_guard lock(mu);
    slot = handshakes.size();
    handshakes.emplace_back();
  }
  auto read = [&](size_t n) -> std::optional<std::string> {
    std::string b(n, '\0');
    // A short read returns nullopt and leaves its partial bytes out of the log. A length of zero
    // succeeds with an empty string and does not touch the socket.
    if (n > 0 && !detail::ReadFull(fd, b.data(), n)) {
      std::lock_guard lock(mu);
      handshakes[slot] = log;
      return std::nullopt;
    }
    log += b;
    std::lock_guard lock(mu);
    handshakes[slot] = log;
    return b;
  };
  auto head = read(2);
  if (!head || (*head)[0] != 5) return;
  // The cast keeps counts from 128 to 255 from turning negative where char is signed.
  auto methods = read(static_cast<unsigned char>((*head)[1]));
  if (!methods) return;
  // 0xff tells the client that no method is acceptable. A forced method wins even when the client
  // did not offer it; otherwise a configured user requires method 2, and no user requires method
  // 0.
  uint8_t method = 0xff;
  if (options.force_method) {
    method = *options.force_method;
  } else if (!options.user.empty()) {
    if (methods->find('\x02') != std::string::npos) method = 2;
  } else if (methods->find('\x00') != std::string::npos) {
    method = 0;
  }
  detail::WriteAll(fd, std::string{'\x05', static_cast<char>(method)});
  if (method == 0xff) return;
  if (method == 2) {
    auto ver_ulen = read(2);
    if (!ver_ulen) return;
    auto user = read(static_cast<unsigned char>((*ver_ulen)[1]));
    // Each read depends on the one before, so a connection that ends early falls through to the
    // single check of pass.
    auto plen = user ? read(1) : std::nullopt;
    auto pass = plen ? read(static_cast<unsigned char>((*plen)[0])) : std::nullopt;
    if (!pass) return;
    bool ok = *user == options.user && *pass == options.password;
    detail::WriteAll(fd, std::string{'\x01', static_cast<char>(ok ? 0 : 1)});
    if (!ok) return;
  }
  auto req = read(4);
  if (!req) return;
  std::string host;
  switch ((*req)[3]) {
    case 1: {
      auto a = read(4);
      if (!a) return;
      char txt[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, a->data(), txt, sizeof txt);
      host = txt;
      break;
    }
    case 4: {
      auto a = read(16);
      if (!a) return;
      char txt[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, a->data(), txt, sizeof txt);
      // The brackets become part of the lookup key, so an IPv6 destination has to be mapped as
      // "[::1]:27017".
      host = std::string("[") + txt + "]";
      break;
    }
    case 3: {
      auto len = read(1);
      auto name = len ? read(static_cast<unsigned char>((*len)[0])) : std::nullopt;
      if (!name) return;
      host = *name;
      break;
    }
    default:
      return;
  }
  auto port = read(2);
  if (!port) return;
  // The port is big-endian: bytes 0x69 0x89 give 26880 + 137 = 27017, so the key reads like
  // "example.com:27017".
  std::string dest = host + ":" + std::to_string((static_cast<unsigned char>((*port)[0]) << 8) |
                                                 static_cast<unsigned char>((*port)[1]));
  std::string to;
  {
    std::lock_guard lock(mu);
    auto it = map.find(dest);
    to = it != map.end() ? it->second : dest;
  }
  uint8_t code = options.reply_code;
  int up = -1;
  // A configured error code skips the connect, so up stays -1 and the connection ends after the
  // reply.
  if (code == 0) {
    up = detail::ConnectLoopback(to);
    if (up < 0) code = 4;  // host unreachable
  }
  std::string reply{'\x05', static_cast<char>(code), '\x00', static_cast<char>(options.bound_type)};
  switch (options.bound_type) {
    // The explicit length is needed because the zero bytes would otherwise end the string early.
    case 1: reply += std::string("\x7f\x00\x00\x01", 4); break;
    case 4: reply += std::string(15, '\0') + '\x01'; break;
    case 3: reply += static_cast<char>(options.bound_domain.size()) + options.bound_domain; break;
    default: break;
  }
  // The bound port, 0x0438 = 1080, follows the address whatever its type.
  reply += std::string("\x04\x38", 2);
  detail::WriteAll(fd, reply);
  if (up < 0) return;
  listener->RelayTracked(fd, up);
}

Socks5Stub::Socks5Stub() : Socks5Stub(Options{}) {}

Socks5Stub::Socks5Stub(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Created after the options are in place, since Serve may run as soon as the listener accepts.
  impl_->listener = std::make_unique<detail::Listener>([this](int fd) { impl_->Serve(fd); });
}

Socks5Stub::~Socks5Stub() { impl_->listener->Stop(); }

int Socks5Stub::port() const { return impl_->listener->port(); }
std::string Socks5Stub::Address() const { return "127.0.0.1:" + std::to_string(port()); }

void Socks5Stub::Map(std::string host_port, std::string to) {
  std::lock_guard lock(impl_->mu);
  impl_->map[std::move(host_port)] = std::move(to);
}

std::vector<std::string> Socks5Stub::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

size_t Socks5Stub::ConnectionCount() const { return impl_->listener->accepted(); }

}  // namespace bm::testing
