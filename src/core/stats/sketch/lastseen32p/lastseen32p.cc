/*
 * Records keys with their times in seven rows and answers when a key was last written. Update
 * first settles the time, then overwrites the key's cell in each row while working out what those
 * cells said before. Lookup reads the same cells by the same rules without writing.
 */
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

namespace bm::core::stats::sketch::lastseen32p {

namespace {

constexpr int kRows = lastseen::Rows<uint64_t>::kRows;

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t TimeOf(uint64_t cell) { return static_cast<uint32_t>(cell >> 32); }

}  // namespace

Sketch::Sketch(uint64_t n) : rows_(n), capacity_((7 * rows_.length(0) + 9) / 10) {}

Sketch NewSketch(uint64_t n) { return Sketch(n); }

SeenCertainty Sketch::Update(uint64_t key, uint32_t time) {
  if (first_value_ == 0) {
    // A first_value_ of 0 means that nothing was recorded yet, so a first time of 0 has to become
    // 1.
    if (time == 0) time = 1;
    first_value_ = time;
    last_value_ = time;
  } else if (time < last_value_) {
    time = last_value_;
  } else {
    last_value_ = time;
  }
  const uint64_t value = (uint64_t{time} << 32) | Low(key);
  SeenCertainty answer = lastseen::kUncertain;
  for (int i = 0; i < kRows; ++i) {
    uint64_t& cell = rows_.At(i, key);
    // An empty cell settles the answer even after a match, because an earlier update of this key
    // would have filled it.
    if (answer != lastseen::kNotSeen) {
      if (cell == 0) {
        answer = lastseen::kNotSeen;
      } else if (Low(cell) == Low(key)) {
        answer = lastseen::kSeen;
      }
    }
    cell = value;
  }
  if (answer == lastseen::kNotSeen) ++used_lower_;
  if (answer != lastseen::kSeen) ++used_upper_;
  return answer;
}

LookupResult Sketch::Lookup(uint64_t key) const {
  uint32_t earliest = 0xFFFFFFFF;
  int i = 0;
  for (; i < kRows; ++i) {
    uint64_t cell = rows_.Get(i, key);
    if (cell == 0) return {};
    if (Low(cell) == Low(key)) break;
    if (TimeOf(cell) < earliest) earliest = TimeOf(cell);
  }
  if (i == kRows) return {earliest, lastseen::kUncertain};
  const uint32_t time = TimeOf(rows_.Get(i, key));
  // A match alone does not decide: an empty cell in a later row still shows that this key was not
  // recorded.
  for (++i; i < kRows; ++i) {
    if (rows_.Get(i, key) == 0) return {};
  }
  return {time, lastseen::kSeen};
}

void Sketch::Reset() {
  rows_.Clear();
  used_lower_ = 0;
  used_upper_ = 0;
  first_value_ = 0;
  last_value_ = 0;
}

}  // namespace bm::core::stats::sketch::lastseen32p
