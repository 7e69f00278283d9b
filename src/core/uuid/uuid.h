// Random identifiers (event, fault and action ids) from the kernel's secure
// random source. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "kit/error.h"

namespace bm::core::uuid {

// `bytes` random bytes written as lower-case hex (twice as many characters);
// 16 bytes give the 32-character ids the service expects. A failure of the
// random source is an error: an id is never made of bytes we did not get.
kit::Result<std::string> Rand(size_t bytes = 16);

}  // namespace bm::core::uuid
