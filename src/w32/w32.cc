/*
 * Reads the kernel release through uname and packs it into one integer, and takes whole-file locks
 * through flock. The two functions share no state.
 */
#include "w32/w32.h"

#include <sys/file.h>
#include <sys/utsname.h>

#include <cerrno>

namespace bm::w32 {

uint32_t GetVersion() {
  utsname u{};
  if (uname(&u) != 0) return 0;
  uint32_t parts[3] = {0, 0, 0};
  const char* p = u.release;
  for (int i = 0; i < 3; i++) {
    uint32_t v = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      // The cap keeps v * 10 within 32 bits however many digits follow, and fits the patch into
      // its 16 bits.
      if (v > 0xffff) v = 0xffff;
      any = true;
      p++;
    }
    if (!any) break;
    parts[i] = v;
    if (*p != '.') break;
    p++;
  }
  // Capped to one byte so that a large number cannot spill into the next field: minor 300 is
  // packed as 255.
  uint32_t major = parts[0] > 0xff ? 0xff : parts[0];
  uint32_t minor = parts[1] > 0xff ? 0xff : parts[1];
  return major | minor << 8 | parts[2] << 16;
}

kit::Error LockFile(int fd, uint64_t /*offset*/, uint64_t /*length*/) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    // A signal can interrupt the call before it has decided anything, so EINTR is tried again.
    if (errno != EINTR) return kit::ErrnoError("flock", errno);
  }
}

}  // namespace bm::w32
