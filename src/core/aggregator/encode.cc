#include "core/aggregator/encode.h"

#include <bit>
#include <cstring>

#include "kit/fmt.h"
#include "kit/panic.h"

namespace bm::core::aggregator {

namespace {

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutU32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void PutU64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

static_assert(std::endian::native == std::endian::little, "the byte swaps assume a little-endian host");

}  // namespace

Packed EncodeObservationsBinbuf(uint64_t host, ts::Ts timestamp, telemetry::PointMap::const_iterator& next,
                                telemetry::PointMap::const_iterator end, std::span<uint8_t> buf) {
  Packed r;
  if (buf.size() < kRecordHeaderLen) return r;
  uint8_t* const base = buf.data();
  uint8_t* p = base + kRecordHeaderLen;
  const size_t room_end = buf.size();
  // One pass: each point is written as soon as it is known to fit, so the
  // names are read once.
  for (; next != end; ++next) {
    const telemetry::Specimen& s = next->second;
    const size_t n = s.Name.size();
    if (n > kMaxNameLen) {
      if (r.dropped++ == 0) r.dropped_name = s.Name;
      continue;
    }
    if (room_end - static_cast<size_t>(p - base) < kObservationFixedLen + n) break;
    PutU64(p, std::bit_cast<uint64_t>(s.Value));
    p[8] = s.Type;
    p[9] = static_cast<uint8_t>(n);
    std::memcpy(p + kObservationFixedLen, s.Name.data(), n);
    p += kObservationFixedLen + n;
    r.count++;
  }
  if (r.count == 0) return r;
  r.size = static_cast<size_t>(p - base);
  // Both fit: a record is at most 7735 bytes, so at most 771 observations.
  PutU16(base, static_cast<uint16_t>(r.size));
  PutU16(base + 2, static_cast<uint16_t>(r.count));
  PutU64(base + 4, host);
  PutU32(base + 12, timestamp);
  return r;
}

void EncodeObservation(std::string& buf, uint64_t host, const telemetry::Specimen& point) {
  if (host != 0) {
    buf += std::to_string(host);
    buf += ' ';
  }
  buf += point.Name;
  buf += ' ';
  switch (point.Type) {
    case telemetry::kCount:
    case telemetry::kCounter:
    case telemetry::kGauge:
      buf += kit::FormatFloatPlain(point.Value);
      break;
    case telemetry::kTiming:
      buf += kit::FormatFloatPlain(point.Value / 1000);
      buf += "us";
      break;
    default:
      throw kit::Panic(std::string("unimplemented type") + static_cast<char>(point.Type));
  }
  buf += ' ';
  buf += static_cast<char>(point.Type);
}

}  // namespace bm::core::aggregator
