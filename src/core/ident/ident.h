// Ids of texts: the 64-bit id that names a query or digest everywhere in the
// system, and the MD5 digest it is made from. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace bm::core::ident {

using Md5Digest = std::array<uint8_t, 16>;

// MD5 of the bytes. Throws kit::Panic only when the crypto library refuses
// MD5 altogether (a FIPS-only build), which no caller can work around.
Md5Digest Md5(std::string_view bytes);

// The first 8 bytes of the MD5 of the text, read big-endian. Never 0 in
// practice; callers use 0 for "no id". Written as 16 lower-case hex digits
// ("%016x") or, in service records, as decimal text.
uint64_t IDFromString(std::string_view text);

}  // namespace bm::core::ident
