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

static_assert(kObservationFixedLen == telemetry::PointSet::kBlockHeaderLen,
              "a sample's point blocks are observations as the record carries them");
static_assert(std::endian::native == std::endian::little, "the byte swaps assume a little-endian host");

}  // namespace

Packed EncodeObservationsBinbuf(uint64_t host, ts::Ts timestamp, telemetry::PointSet::const_iterator& next,
                                telemetry::PointSet::const_iterator end, std::span<uint8_t> buf) {
  Packed r;
  if (buf.size() < kRecordHeaderLen) return r;
  uint8_t* const base = buf.data();
  size_t used = kRecordHeaderLen;
  size_t room = buf.size() - kRecordHeaderLen;
  // A finished sample holds its points as blocks in this very layout, back
  // to back in name order: the loop only measures the run of blocks that
  // fits, and the run is copied whole (in two parts around a block that
  // cannot be sent). The state stays in locals, so that nothing behind a
  // reference is reloaded after each store.
  constexpr size_t kMaxBlock = kObservationFixedLen + kMaxNameLen;
  telemetry::PointSet::const_iterator it = next;
  size_t count = 0;
  size_t dropped = 0;
  const char* run = it != end ? it.block() : nullptr;
  size_t run_len = 0;
  const auto copy_run = [&] {
    if (run_len == 0) return;
    std::memcpy(base + used, run, run_len);
    used += run_len;
    run_len = 0;
  };
  for (; it != end; ++it) {
    const size_t n = it.block_size();
    if ((n > room) | (n > kMaxBlock)) {  // one branch for the usual point
      if (n <= kMaxBlock) break;
      if (dropped++ == 0) r.dropped_name = (*it).Name;
      copy_run();
      run = it.block() + n;
      continue;
    }
    room -= n;
    run_len += n;
    count++;
  }
  copy_run();
  r.dropped = dropped;
  next = it;
  r.count = count;
  if (count == 0) return r;
  r.size = used;
  // Both fit: a record is at most 7735 bytes, so at most 771 observations.
  PutU16(base, static_cast<uint16_t>(r.size));
  PutU16(base + 2, static_cast<uint16_t>(r.count));
  PutU64(base + 4, host);
  PutU32(base + 12, timestamp);
  return r;
}

void EncodeObservation(std::string& buf, uint64_t host, telemetry::Specimen point) {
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
