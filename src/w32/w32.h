// The two system operations the agent needs of its host, on Linux: the
// packed kernel version and a non-blocking exclusive file lock. Any thread.
#pragma once

#include <cstdint>

#include "kit/error.h"

namespace bm::w32 {

// The kernel release packed as low byte major, next byte minor, high 16 bits
// patch ("6.1.55-..." -> 55<<16 | 1<<8 | 6); parts that do not read are 0.
uint32_t GetVersion();

// Locks the open file `fd` exclusively without waiting (flock LOCK_EX|LOCK_NB).
// The lock covers the whole file, so `offset` and `length` only document the
// caller's intent. The lock belongs to the open file and lasts until every
// descriptor of it is closed. The error's code is the errno value: EWOULDBLOCK
// when another open file holds the lock.
kit::Error LockFile(int fd, uint64_t offset, uint64_t length);

}  // namespace bm::w32
