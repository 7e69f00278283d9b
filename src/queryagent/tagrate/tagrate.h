// The tag-rate module of the query agent's side: the CRC-64 table with
// which it hashes tags.
#pragma once

#include <array>
#include <cstdint>

namespace bm::queryagent::tagrate {

// The byte-wise lookup table of CRC-64 with the ECMA-182 polynomial in its
// reversed form 0xC96C5795D7870F42.
extern const std::array<uint64_t, 256> kCrc64EcmaTable;

}  // namespace bm::queryagent::tagrate
