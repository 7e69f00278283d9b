/*
 * Tells whether a key was recorded before by comparing one fingerprint per row. Cells are found by
 * the whole key but compared by fingerprint, so two keys with equal fingerprints can match where
 * they share a cell. The counters grow in Update alone.
 */
#include "core/stats/sketch/set/set.h"

namespace bm::core::stats::sketch::set {

namespace {

constexpr uint32_t kZeroKeyFingerprint = 0x89a50209;

}  // namespace

uint32_t Fingerprint(uint64_t key) {
  if (uint32_t low = static_cast<uint32_t>(key)) return low;
  if (uint32_t high = static_cast<uint32_t>(key >> 32)) return high;
  return kZeroKeyFingerprint;
}

// Capacity is 70% of the first row, rounded up: for 7 keys that row has 11 cells and the capacity
// is 8. rows_ must stay declared before capacity_, which reads it.
Sketch::Sketch(uint64_t n) : rows_(n), capacity_((7 * rows_.length(0) + 9) / 10) {}

Sketch NewSketch(uint64_t n) { return Sketch(n); }

SeenCertainty Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  SeenCertainty answer = lastseen::kUncertain;
  for (int i = 0; i < lastseen::Rows<uint32_t>::kRows; ++i) {
    uint32_t& cell = rows_.At(i, key);
    if (answer != lastseen::kNotSeen) {
      if (cell == 0) {
        answer = lastseen::kNotSeen;
      } else if (cell == f) {
        answer = lastseen::kSeen;
      }
    }
    // Written even once the answer is settled, so that later a single surviving cell is enough to
    // recognise the key.
    cell = f;
  }
  if (answer == lastseen::kNotSeen) ++used_lower_;
  if (answer != lastseen::kSeen) ++used_upper_;
  return answer;
}

SeenCertainty Sketch::Lookup(uint64_t key) const {
  const uint32_t f = Fingerprint(key);
  constexpr int kRows = lastseen::Rows<uint32_t>::kRows;
  int i = 0;
  for (; i < kRows; ++i) {
    uint32_t cell = rows_.Get(i, key);
    if (cell == 0) return lastseen::kNotSeen;
    if (cell == f) break;
  }
  if (i == kRows) return lastseen::kUncertain;
  for (++i; i < kRows; ++i) {
    if (rows_.Get(i, key) == 0) return lastseen::kNotSeen;
  }
  return lastseen::kSeen;
}

void Sketch::Reset() {
  rows_.Clear();
  used_lower_ = 0;
  used_upper_ = 0;
}

}  // namespace bm::core::stats::sketch::set
