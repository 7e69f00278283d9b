/*
 * Wraps the blocking resolver calls and turns their failure codes into errors that name the text
 * looked up. The functions copy their argument into a string first, because the C calls need a
 * terminating NUL, which a string_view does not promise.
 */
#include "xnet/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "kit/fmt.h"

namespace bm::xnet {

namespace {

kit::Error LookupError(std::string_view what, int rc) {
  // EAI_SYSTEM means that the reason is in errno, so nothing that may change errno should come
  // between the failed lookup and this line.
  return kit::Error(kit::Sprintf("lookup %s: %s", what, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  std::string s(text);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

kit::Result<std::vector<std::string>> LookupAddr(std::string_view address) {
  std::string text(address);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return kit::Error(kit::Sprintf("lookup %s: unrecognized address", address));
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
  // as if it were a name.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return LookupError(address, rc);
  return std::vector<std::string>{host};
}

kit::Result<std::string> LookupCNAME(std::string_view host) {
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return LookupError(host, rc);
  // The canonical name belongs to the result list, so it is copied before the list is freed.
  std::string canonical = res->ai_canonname != nullptr ? res->ai_canonname : name;
  freeaddrinfo(res);
  return canonical;
}

}  // namespace bm::xnet
