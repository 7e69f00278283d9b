// libFuzzer target for the decoder of the link's record stream: the input is
// taken as a stream of messages and fed to one decoder, as the link's reader
// would. Every value it accepts must also survive encoding and decoding
// again unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/query_sample_stream.h"
#include "common/recordstream.h"

namespace {

using bm::common::Bytes;
using bm::api_client::QuerySample;

Bytes Join(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

// Decodes the first value of a stream that is known to be well formed.
QuerySample DecodeWellFormed(const Bytes& stream) {
  bm::common::RecordStreamDecoder dec;
  std::span<const std::uint8_t> rest(stream);
  QuerySample s;
  while (!rest.empty()) {
    auto h = bm::common::ParseMessageHeader(rest, dec.limits());
    if (!h.ok() || !*h) std::abort();
    auto r = dec.Message(rest.subspan((*h)->header_bytes, (*h)->length), s);
    if (!r.ok()) std::abort();
    if (*r) return s;
    rest = rest.subspan((*h)->header_bytes + (*h)->length);
  }
  std::abort();
}

void CheckRoundTrip(const QuerySample& s) {
  bm::common::TypeRegistry types;
  bm::common::RecordStreamEncoder first(types);
  auto once = first.Encode(s);
  if (!once.ok()) std::abort();  // whatever the decoder accepts can be sent on
  Bytes a = Join(*once);
  bm::common::RecordStreamEncoder second(types);
  auto twice = second.Encode(DecodeWellFormed(a));
  if (!twice.ok() || Join(*twice) != a) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  bm::common::RecordStreamDecoder dec;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto h = bm::common::ParseMessageHeader(rest, dec.limits());
    if (!h.ok() || !*h || rest.size() - (*h)->header_bytes < (*h)->length) break;
    QuerySample s;
    auto r = dec.Message(rest.subspan((*h)->header_bytes, (*h)->length), s);
    if (!r.ok()) break;
    if (*r) CheckRoundTrip(s);
    rest = rest.subspan((*h)->header_bytes + (*h)->length);
  }
  return 0;
}
