// The last-seen sketch: like the set sketch, but each cell also keeps the
// time of the key's last update, so a lookup tells when a key was last seen.
//
// A cell holds the update's time in its upper 32 bits and the key's low 32
// bits in its lower ones (times are at least 1, so a used cell is never 0).
// Times are chosen by the caller (whole Unix seconds in the agent) and never
// go backwards inside a sketch: an earlier time is raised to the latest one.
//
// Memory is fixed when it is made (about 10/7 n cells a row, 8 bytes each);
// no lock: the user keeps operations on one sketch from overlapping.
#pragma once

#include <cstdint>
#include <string>

#include "core/stats/sketch/lastseen/lastseen.h"

namespace bm::core::stats::sketch::lastseen32p {

using lastseen::SeenCertainty;

struct LookupResult {
  uint32_t time = 0;
  SeenCertainty certainty = lastseen::kNotSeen;
};

class Sketch {
 public:
  uint32_t capacity() const { return capacity_; }
  uint32_t used_lower() const { return used_lower_; }
  uint32_t used_upper() const { return used_upper_; }
  // The first time accepted (0 while empty) and the latest.
  uint32_t first_value() const { return first_value_; }
  uint32_t last_value() const { return last_value_; }
  uint32_t row_length(int row) const { return rows_.length(row); }

  // Records the key at `time` and says what was known of it before.
  SeenCertainty Update(uint64_t key, uint32_t time);
  // What is known of the key and when it was last updated: kSeen with that
  // time; kUncertain with the earliest time among its seven cells; kNotSeen
  // with 0. Changes nothing.
  LookupResult Lookup(uint64_t key) const;
  void Reset();
  std::string String() const { return rows_.String(); }

 private:
  friend Sketch NewSketch(uint64_t n);
  explicit Sketch(uint64_t n);

  lastseen::Rows<uint64_t> rows_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

// A sketch meant for `n` keys; panics with "NewSketch unsupported size"
// above lastseen::kMaxKeys.
Sketch NewSketch(uint64_t n);

}  // namespace bm::core::stats::sketch::lastseen32p
