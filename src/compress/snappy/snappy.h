// What the snappy stream format's reader and writer share: their error
// values and the CRC-32C (Castagnoli) table of the frame checksums.
#pragma once

#include <array>
#include <cstdint>

#include "kit/error.h"

namespace bm::compress::snappy {

const kit::Error& ErrCorrupt();      // "snappy: corrupt input"
const kit::Error& ErrTooLarge();     // "snappy: decoded block is too large"
const kit::Error& ErrUnsupported();  // "snappy: unsupported input"
const kit::Error& ErrUnsupportedLiteralLength();  // "snappy: unsupported literal length"
const kit::Error& ErrClosed();       // "snappy: Writer is closed"

// The byte-wise lookup table of CRC-32C, reversed polynomial 0x82F63B78.
extern const std::array<uint32_t, 256> kCrc32cTable;

}  // namespace bm::compress::snappy
