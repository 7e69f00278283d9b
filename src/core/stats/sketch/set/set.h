// The set sketch: remembers, without keeping the keys, whether a 64-bit key
// was updated before. Each key leaves a 32-bit fingerprint in one cell of each
// of seven rows; it is forgotten (answers kUncertain) only once other keys
// took all seven cells.
//
// Memory is fixed when it is made (about 10/7 n cells a row, 4 bytes each);
// Update and Lookup touch at most seven cells and allocate nothing. No lock:
// the user keeps operations on one sketch from overlapping.
#pragma once

#include <cstdint>
#include <string>

#include "core/stats/sketch/lastseen/lastseen.h"

namespace bm::core::stats::sketch::set {

using lastseen::SeenCertainty;

// The key's fingerprint: its low 32 bits, else its high 32 bits, else (key 0)
// 0x89a50209. Never 0, so a cell holding one is never empty.
uint32_t Fingerprint(uint64_t key);

class Sketch {
 public:
  // How much was counted; nothing in the agent reads these.
  uint32_t capacity() const { return capacity_; }
  uint32_t used_lower() const { return used_lower_; }  // updates that answered kNotSeen
  uint32_t used_upper() const { return used_upper_; }  // ... kNotSeen or kUncertain
  uint32_t row_length(int row) const { return rows_.length(row); }

  // Records the key and says what was known of it before: kNotSeen when any
  // of its cells was empty, else kSeen when any held its fingerprint.
  SeenCertainty Update(uint64_t key);
  // The same answer, changing nothing.
  SeenCertainty Lookup(uint64_t key) const;
  void Reset();
  // Each row as "Modulus <length>: [cells]\n".
  std::string String() const { return rows_.String(); }

 private:
  friend Sketch NewSketch(uint64_t n);
  explicit Sketch(uint64_t n);

  lastseen::Rows<uint32_t> rows_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// A sketch meant for `n` keys: rows of the seven consecutive primes from
// ceil(10n / 7), capacity about 70% of the first. Panics with
// "NewSketch unsupported size" above lastseen::kMaxKeys.
Sketch NewSketch(uint64_t n);

}  // namespace bm::core::stats::sketch::set
