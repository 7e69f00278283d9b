/*
 * Sieves the odd primes into a bit table and picks sketch row lengths from it. RowLengths turns a
 * key count into a starting number and asks GetPrimesFrom for seven primes, which it reads off the
 * words of PrimeTable. The first call that needs the table runs the sieve.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <cmath>
#include <limits>

namespace bm::core::stats::sketch::lastseen {

namespace {

std::vector<uint64_t> Sieve() {
  // composite[i] for the odd number 2i + 1.
  constexpr uint32_t kOdds = kPrimeTableLimit / 2;
  std::vector<bool> composite(kOdds, false);
  composite[0] = true;  // 1
  for (uint32_t i = 1; i < kOdds; ++i) {
    if (composite[i]) continue;
    uint64_t p = 2 * uint64_t{i} + 1;
    // Smaller multiples of p have a smaller prime factor and are already marked. The 64-bit type
    // matters because p * p outgrows 32 bits for the larger p.
    for (uint64_t m = p * p; m < kPrimeTableLimit; m += 2 * p) composite[m / 2] = true;
  }
  std::vector<uint64_t> words(kPrimeTableWords, 0);
  for (uint32_t i = 0; i < kOdds; ++i) {
    if (!composite[i]) words[i / 64] |= uint64_t{1} << (i % 64);
  }
  return words;
}

}  // namespace

const std::vector<uint64_t>& PrimeTable() {
  static const std::vector<uint64_t> table = Sieve();
  return table;
}

std::vector<uint32_t> GetPrimesFrom(uint32_t start, uint32_t n) {
  std::vector<uint32_t> out;
  if (n == 0) return out;
  if (start <= 2) {
    out.push_back(2);
    if (--n == 0) return out;
    start = 3;
  }
  const std::vector<uint64_t>& table = PrimeTable();
  uint32_t w = start / 128;
  // An even start moves on to the next odd number: 130 gives word 1, bit 1, which stands for 131.
  uint32_t bit = (start / 2) % 64;
  for (; w < kPrimeTableWords; ++w, bit = 0) {
    uint64_t word = table[w] >> bit;
    for (uint32_t j = bit; word != 0; ++j, word >>= 1) {
      if ((word & 1) == 0) continue;
      out.push_back(128 * w + 2 * j + 1);
      if (--n == 0) return out;
    }
  }
  return out;
}

std::vector<uint32_t> RowLengths(uint64_t n) {
  double start = std::ceil(10.0 * static_cast<double>(n) / 7.0);
  // Compared while still a double, since converting a value too large for uint32_t is undefined.
  if (start >= kPrimeTableLimit) return {};
  std::vector<uint32_t> rows = GetPrimesFrom(static_cast<uint32_t>(start), 7);
  if (rows.size() < 7) rows.clear();
  return rows;
}

}  // namespace bm::core::stats::sketch::lastseen
