/*
 * Gathers the requested bytes from getrandom, looping because one call may deliver fewer, and
 * writes each byte as two hex digits, high half first.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace bm::core::uuid {

kit::Result<std::string> Rand(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      // A signal cut the call short; got is unchanged, so the same range is requested again.
      if (errno == EINTR) continue;
      return kit::ErrnoError("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(bytes * 2, '0');
  for (size_t i = 0; i < bytes; i++) {
    out[2 * i] = kHex[buf[i] >> 4];
    out[2 * i + 1] = kHex[buf[i] & 0xf];
  }
  return out;
}

}  // namespace bm::core::uuid
