// Byte-wise lookup tables of reflected CRCs, made at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace bm::kit {

// Entry i is the CRC register after shifting byte i through the reversed
// polynomial `poly` (32 or 64 bits wide, as T is).
template <class T>
constexpr std::array<T, 256> ReflectedCrcTable(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    T c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? T(c >> 1) ^ poly : T(c >> 1);
    t[i] = c;
  }
  return t;
}

}  // namespace bm::kit
