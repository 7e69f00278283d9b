#include "password/password.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace bm::password {

kit::Result<std::string> Generate(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError("reading random bytes", errno);
    }
    got += static_cast<size_t>(r);
  }
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] & 63];
  return out;
}

}  // namespace bm::password
