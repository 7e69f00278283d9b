// Zero-terminated texts inside byte buffers (captured wire data). Never reads
// past the buffer. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kit/error.h"

namespace bm::bitutils {

// The bytes before the first zero byte, as a view of the same buffer; error
// "EOF" (and no bytes) when the buffer holds no zero byte.
kit::Result<std::span<const uint8_t>> GetCSlice(std::span<const uint8_t> bytes);
// The same, copied into a text.
kit::Result<std::string> GetCString(std::span<const uint8_t> bytes);

}  // namespace bm::bitutils
