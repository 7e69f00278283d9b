// The sample-text renderer on arbitrary documents. The first byte sets the
// find flag (bit 0) and whether a collection (bit 1) and a wrapped command
// name (bit 2) were reported; the rest is the raw document.
#include <cstdint>
#include <cstdlib>

#include "log/log.h"
#include "proto/mongo/wireconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  bm::proto::mongo::bsonStringer s;
  s.find = data[0] & 1;
  if (data[0] & 2) s.collection = "orders";
  if (data[0] & 4) s.wrapped = "count";
  s.data.assign(data + 1, data + size);
  std::string text = s.String();
  // Anything rendered ends its argument list.
  if (!text.empty() && text.back() != ')') std::abort();
  return 0;
}
