// The two encodings of a sample's points (module-internal; the senders use
// them, tests check their bytes).
//
// Binary record: a 16-byte big-endian header (total length u16, observation
// count u16, host id u64, time stamp u32), then per observation the value's
// IEEE-754 bits (u64 big-endian), the type byte, the name length (u8) and the
// name bytes. One record never mixes samples.
//
// Text line: "[host ]name value type", the value in the shortest plain
// decimal form ('t': value/1000 followed by "us"); host omitted when 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace bm::core::aggregator {

inline constexpr size_t kRecordHeaderLen = 16;
inline constexpr size_t kObservationFixedLen = 10;  // value, type, name length
inline constexpr size_t kMaxNameLen = 255;          // what the one-byte length holds
inline constexpr size_t kPacketRecordMax = 508;     // one record per datagram
inline constexpr size_t kStreamRecordMax = 7735;    // records back to back on a stream

struct Packed {
  size_t count = 0;       // observations in the record (0: nothing written)
  size_t size = 0;        // record bytes at the start of the buffer
  size_t dropped = 0;     // points passed over: names longer than kMaxNameLen
  std::string_view dropped_name;  // the first point passed over
};

// Packs, from `next`, the longest run of points that fits `buf` into one
// record written from the start of `buf`, and moves `next` past them. A point
// whose name exceeds kMaxNameLen cannot be represented: it is passed over
// (counted in `dropped`) and the run goes on. Returns count 0 and writes no
// record when the first representable point alone does not fit; `next` then
// stops on it.
Packed EncodeObservationsBinbuf(uint64_t host, ts::Ts timestamp, telemetry::PointSet::const_iterator& next,
                                telemetry::PointSet::const_iterator end, std::span<uint8_t> buf);

// Appends one text line, without its newline. A type other than c, d, g or t
// is a programming error: panics with "unimplemented type" and the letter.
void EncodeObservation(std::string& buf, uint64_t host, telemetry::Specimen point);

}  // namespace bm::core::aggregator
