/*
 * Builds the shared 256-entry CRC-64 table from the polynomial's reflected form.
 */
#include "queryagent/tagrate/tagrate.h"

#include "kit/crctable.h"

namespace bm::queryagent::tagrate {

const std::array<uint64_t, 256> kCrc64EcmaTable = kit::ReflectedCrcTable<uint64_t>(0xC96C5795D7870F42ULL);

}  // namespace bm::queryagent::tagrate
