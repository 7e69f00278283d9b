// What the seen-before sketches share: their answer and the primes that size
// their rows.
//
// A sketch hashes a 64-bit key into seven rows whose lengths are seven
// consecutive primes, so that a key is forgotten only once all seven of its
// cells were taken by other keys. The primes come from a fixed table of the
// odd primes below 1,498,112, built once on first use (any thread).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/panic.h"

namespace bm::core::stats::sketch::lastseen {

// What a sketch knows of a key.
enum SeenCertainty : uint8_t {
  kNotSeen = 0,    // certainly not updated since creation or the last reset
  kUncertain = 1,  // possibly seen, but every cell of the key now holds other keys
  kSeen = 2,
};

// The prime table: bit j of word w is set exactly when 128w + 2j + 1 is prime.
inline constexpr uint32_t kPrimeTableWords = 11704;
inline constexpr uint32_t kPrimeTableLimit = kPrimeTableWords * 128;  // 1,498,112
const std::vector<uint64_t>& PrimeTable();

// The first `n` primes not below `start`, in increasing order; fewer when the
// table runs out.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, uint32_t n);

// The rows of a sketch meant for `n` keys: the seven consecutive primes from
// ceil(10n / 7). Empty when the table cannot serve that size.
std::vector<uint32_t> RowLengths(uint64_t n);

// The largest number of keys a sketch can be made for.
inline constexpr uint64_t kMaxKeys = 1048588;

// The panic of a sketch made for more than kMaxKeys keys.
inline constexpr const char* kUnsupportedSize = "NewSketch unsupported size";

// The seven rows of a sketch, cells of type Cell (0 is an empty cell), held
// in one block. Fixed once made; not thread-safe.
template <class Cell>
class Rows {
 public:
  static constexpr int kRows = 7;

  // Panics with kUnsupportedSize for more than kMaxKeys keys.
  explicit Rows(uint64_t n) {
    std::vector<uint32_t> lengths = RowLengths(n);
    if (lengths.empty()) throw kit::Panic(kUnsupportedSize);
    size_t offset = 0;
    for (int i = 0; i < kRows; ++i) {
      length_[i] = lengths[i];
      offset_[i] = offset;
      offset += lengths[i];
    }
    cells_.assign(offset, 0);
  }

  uint32_t length(int row) const { return length_[row]; }
  // The key's cell in a row: the whole key modulo the row's length.
  Cell& At(int row, uint64_t key) { return cells_[offset_[row] + key % length_[row]]; }
  Cell Get(int row, uint64_t key) const { return cells_[offset_[row] + key % length_[row]]; }
  void Clear() { cells_.assign(cells_.size(), 0); }

  // "Modulus %d: [c0 c1 ...]\n" for each row.
  std::string String() const {
    std::string out;
    for (int i = 0; i < kRows; ++i) {
      out += "Modulus " + std::to_string(length_[i]) + ": [";
      for (uint32_t j = 0; j < length_[i]; ++j) {
        if (j > 0) out += ' ';
        out += std::to_string(cells_[offset_[i] + j]);
      }
      out += "]\n";
    }
    return out;
  }

 private:
  std::array<uint32_t, kRows> length_{};
  std::array<size_t, kRows> offset_{};
  std::vector<Cell> cells_;
};

}  // namespace bm::core::stats::sketch::lastseen
