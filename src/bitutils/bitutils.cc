/*
 * Finds the first zero byte in a buffer and returns what precedes it, as a view or as a copy.
 */
#include "bitutils/bitutils.h"

#include <cstring>

namespace bm::bitutils {

kit::Result<std::span<const uint8_t>> GetCSlice(std::span<const uint8_t> bytes) {
  // An empty buffer may have a null data pointer, which memchr must not get.
  const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
  if (nul == nullptr) return kit::Error("EOF");
  return bytes.first(static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes.data()));
}

kit::Result<std::string> GetCString(std::span<const uint8_t> bytes) {
  auto s = GetCSlice(bytes);
  if (!s.ok()) return s.error();
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

}  // namespace bm::bitutils
