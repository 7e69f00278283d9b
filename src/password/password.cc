/*
 * Turns random bytes from OpenSSL into password text.
 */
#include "password/password.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace bm::password {

kit::Result<std::string> Generate(size_t n) {
  // RAND_bytes takes its length as an int, so a larger n would not survive the cast below.
  if (n > INT_MAX) return kit::Error("password length out of range");
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return kit::Error(std::string("reading random bytes: ") + text);
  }
  std::string out(n, '\0');
  // For example, byte 200 gives 200 & 63 = 8, the letter "i".
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] & 63];
  return out;
}

}  // namespace bm::password
