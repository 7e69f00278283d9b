// Query ids every module compares against.
#pragma once

#include <cstdint>

namespace bm::common {

// The query id of the empty text: the first 8 bytes of the MD5 of no bytes.
inline constexpr uint64_t kEmptyQueryID = 0xd41d8cd98f00b204ULL;

}  // namespace bm::common
