/*
 * Builds the checksum table once, from the reversed polynomial, and hands out the shared error
 * values by reference. Each error is a function-local static, constructed on its accessor's first
 * call, so later calls return that same object.
 */
#include "compress/snappy/snappy.h"

#include "kit/crctable.h"

namespace bm::compress::snappy {

const std::array<uint32_t, 256> kCrc32cTable = kit::ReflectedCrcTable<uint32_t>(0x82F63B78);

const kit::Error& ErrCorrupt() {
  static const kit::Error e("snappy: corrupt input");
  return e;
}
const kit::Error& ErrTooLarge() {
  static const kit::Error e("snappy: decoded block is too large");
  return e;
}
const kit::Error& ErrUnsupported() {
  static const kit::Error e("snappy: unsupported input");
  return e;
}
const kit::Error& ErrUnsupportedLiteralLength() {
  static const kit::Error e("snappy: unsupported literal length");
  return e;
}
const kit::Error& ErrClosed() {
  static const kit::Error e("snappy: Writer is closed");
  return e;
}

}  // namespace bm::compress::snappy
