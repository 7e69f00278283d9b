/*
 * Checks two sketches that tell whether a 64-bit key was met before, one of fingerprints and one
 * of times, and the prime table behind their row lengths. A sketch has seven rows of prime length,
 * and a key takes cell key mod length in each row. Lookup reads those cells; Update answers from
 * them first and writes them afterwards. Random keys come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"

namespace bm::core::stats::sketch {

namespace lastseen {
// gtest finds this by argument-dependent lookup, so it must stand in the namespace of
// SeenCertainty, not in the unnamed one below.
void PrintTo(SeenCertainty c, std::ostream* os) { *os << static_cast<int>(c); }
}  // namespace lastseen

namespace {

using lastseen::kNotSeen;
using lastseen::kSeen;
using lastseen::kUncertain;

bool IsPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(PrimeTableTest, HoldsExactlyTheOddPrimesBelowItsLimit) {
  const auto& table = lastseen::PrimeTable();
  ASSERT_EQ(table.size(), 11704u);
  uint32_t count = 0;
  uint32_t largest = 0;
  for (uint32_t w = 0; w < table.size(); ++w) {
    for (uint32_t j = 0; j < 64; ++j) {
      if ((table[w] >> j) & 1) {
        ++count;
        // Bit j of word w stands for the odd number 128w + 2j + 1; even numbers have no bit. The
        // largest prime is word 11703, bit 56: 1497984 + 112 + 1 = 1498097.
        largest = 128 * w + 2 * j + 1;
      }
    }
  }
  EXPECT_EQ(count, 114034u);
  EXPECT_EQ(largest, 1498097u);
  // Checked against trial division at the start and around the end.
  for (uint32_t n : {1u, 3u, 9u, 127u, 129u, 131u, 1498095u, 1498097u, 1498099u, 1498111u}) {
    // The same layout read backwards: 129 is word 1, bit 0. 1498111 is the last bit of the last
    // word, so a larger n would read past the table.
    bool bit = (table[n / 128] >> ((n / 2) % 64)) & 1;
    EXPECT_EQ(bit, IsPrime(n)) << n;
  }
}

// 2 has no bit among the odd numbers, yet it comes out for starts of 0 and 2. When the table ends,
// fewer than n primes come back, and none from 1498112, the first number past the 11704 words.
TEST(PrimeTableTest, GetPrimesFromTakesTheFirstPrimesNotBelowTheStart) {
  const struct {
    uint32_t start, n;
    std::vector<uint32_t> want;
  } cases[] = {
      {0, 0, {}},
      {0, 3, {2, 3, 5}},
      {2, 1, {2}},
      {3, 2, {3, 5}},
      {4, 1, {5}},
      {127, 3, {127, 131, 137}},  // across a word
      {2858, 7, {2861, 2879, 2887, 2897, 2903, 2909, 2917}},
      {1498090, 5, {1498097}},  // the table runs out
      {1498112, 1, {}},
      {4000000000u, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastseen::GetPrimesFrom(c.start, c.n), c.want) << c.start << " " << c.n;
  }
}

TEST(SketchSizeTest, RowsAndCapacityFollowTheNumberOfKeys) {
  const struct {
    uint64_t n;
    std::vector<uint32_t> rows;  // empty: only the capacity and last row are checked
    uint32_t capacity;
    uint32_t last_row;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}, 2, 17},
      {2000, {2861, 2879, 2887, 2897, 2903, 2909, 2917}, 2003, 2917},
      {7500, {}, 7507, 0},
      {lastseen::kMaxKeys, {}, 0, 1498097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto s = set::NewSketch(c.n);
    auto t = lastseen32p::NewSketch(c.n);
    for (int i = 0; i < 7 && !c.rows.empty(); ++i) {
      EXPECT_EQ(s.row_length(i), c.rows[i]);
      EXPECT_EQ(t.row_length(i), c.rows[i]);
    }
    if (c.capacity != 0) {
      EXPECT_EQ(s.capacity(), c.capacity);
      EXPECT_EQ(t.capacity(), c.capacity);
    }
    if (c.last_row != 0) {
      EXPECT_EQ(s.row_length(6), c.last_row);
    }
  }
  // 2^40 cut to 32 bits would be 0, a size that is accepted, so the limit has to be tested on the
  // full 64 bits.
  for (uint64_t n : {lastseen::kMaxKeys + 1, uint64_t{1} << 40, ~uint64_t{0}}) {
    try {
      set::NewSketch(n);
      ADD_FAILURE() << n;
    } catch (const kit::Panic& p) {
      EXPECT_STREQ(p.what(), "NewSketch unsupported size");
    }
    EXPECT_THROW(lastseen32p::NewSketch(n), kit::Panic) << n;
  }
}

// An empty cell reads 0, so no key may have that fingerprint. The cases fit this order: the low 32
// bits, if those are 0 the high 32 bits, and if both are 0 a fixed constant.
TEST(SetSketchTest, FingerprintsAvoidZero) {
  EXPECT_EQ(set::Fingerprint(0), 0x89a50209u);
  EXPECT_EQ(set::Fingerprint(0x100000000), 1u);
  EXPECT_EQ(set::Fingerprint(0x89a50209), 0x89a50209u);
  EXPECT_EQ(set::Fingerprint(0xffffffff00000005), 5u);
}

TEST(SetSketchTest, AnswersWhatItKnowsBeforeEachUpdate) {
  auto s = set::NewSketch(0);
  EXPECT_EQ(s.Lookup(42), kNotSeen);
  EXPECT_EQ(s.Update(42), kNotSeen);
  EXPECT_EQ(s.Lookup(42), kSeen);
  EXPECT_EQ(s.Update(42), kSeen);
  EXPECT_EQ(s.used_lower(), 1u);
  EXPECT_EQ(s.used_upper(), 1u);

  // Keys 0 and 0x89a50209 share a fingerprint but not their cells.
  EXPECT_EQ(s.Update(0), kNotSeen);
  // This key is odd, so in the row of 2 it takes cell 1, which the even keys 42 and 0 left empty.
  // One empty cell proves that a key was not written.
  EXPECT_EQ(s.Lookup(0x89a50209), kNotSeen);

  // A key whose seven cells and fingerprint equal another's is taken for it:
  // adding the product of the row lengths times 2^32 keeps both.
  const uint64_t twin = 42 + (uint64_t{2 * 3 * 5 * 7 * 11 * 13 * 17} << 32);
  EXPECT_EQ(s.Lookup(twin), kSeen);

  s.Reset();
  EXPECT_EQ(s.Lookup(42), kNotSeen);
  EXPECT_EQ(s.used_lower(), 0u);
}

// The seven rows have 58 cells in total, so 2000 random keys overwrite those of 1000. Then none of
// its cells is empty and none holds its fingerprint, which settles neither answer.
TEST(SetSketchTest, AKeyWhoseCellsWereAllTakenIsUncertain) {
  auto s = set::NewSketch(0);
  s.Update(1000);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t k = rng();
    // A key with fingerprint 1000 could put it back into one of those cells and turn the answer
    // into kSeen.
    if (set::Fingerprint(k) != 1000) s.Update(k);
  }
  EXPECT_EQ(s.Lookup(1000), kUncertain);
  EXPECT_EQ(s.Update(1000), kUncertain);
  EXPECT_EQ(s.Lookup(1000), kSeen);
}

TEST(SetSketchTest, StringShowsEachRow) {
  auto s = set::NewSketch(0);
  // Fingerprint 7 in the third cell of the row of 11: 7 + 7 * 2^32 is 2 mod 11.
  s.Update(7 + (uint64_t{7} << 32));
  std::istringstream lines(s.String());
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "Modulus 2: [0 7]");
  EXPECT_EQ(rows[4], "Modulus 11: [0 0 7 0 0 0 0 0 0 0 0]");
  EXPECT_TRUE(s.String().ends_with("]\n"));
}

// However full the sketch, a key once updated is never reported unseen.
TEST(SketchTest, AKeyOnceUpdatedNeverAnswersNotSeen) {
  for (uint64_t n : {uint64_t{0}, uint64_t{2000}}) {
    auto s = set::NewSketch(n);
    auto t = lastseen32p::NewSketch(n);
    std::mt19937_64 rng(n + 1);
    // 100 keys for the smallest sketch and 6100 for the one with a capacity of 2003, so cells are
    // overwritten many times.
    std::vector<uint64_t> keys(3 * n + 100);
    for (auto& k : keys) k = rng();
    keys.push_back(0);
    uint32_t time = 5;
    for (uint64_t k : keys) {
      s.Update(k);
      t.Update(k, time++);
    }
    for (uint64_t k : keys) {
      ASSERT_NE(s.Lookup(k), kNotSeen) << k;
      ASSERT_NE(t.Lookup(k).certainty, kNotSeen) << k;
      ASSERT_NE(s.Update(k), kNotSeen) << k;
    }
  }
}

// A time below the latest one is raised to it. Reset forgets the latest time too: the 50 after it
// is kept as it is, though 100 came before.
TEST(LastSeenSketchTest, RemembersWhenAndNeverGoesBackInTime) {
  auto t = lastseen32p::NewSketch(2000);
  EXPECT_EQ(t.Lookup(9).certainty, kNotSeen);
  EXPECT_EQ(t.Update(9, 0), kNotSeen);  // a first time of 0 is stored as 1
  EXPECT_EQ(t.first_value(), 1u);
  EXPECT_EQ(t.Lookup(9).time, 1u);
  EXPECT_EQ(t.Update(9, 100), kSeen);
  EXPECT_EQ(t.Update(10, 90), kNotSeen);  // raised to the latest time
  EXPECT_EQ(t.Lookup(10).time, 100u);
  EXPECT_EQ(t.Lookup(10).certainty, kSeen);
  EXPECT_EQ(t.last_value(), 100u);
  EXPECT_EQ(t.first_value(), 1u);

  t.Reset();
  EXPECT_EQ(t.Lookup(9).certainty, kNotSeen);
  EXPECT_EQ(t.first_value(), 0u);
  EXPECT_EQ(t.Update(9, 50), kNotSeen);
  EXPECT_EQ(t.first_value(), 50u);
}

// The true time, 10, is lost once other keys have taken the cells. Each cell's time is no earlier
// than the key's own last update, so the earliest of them is the closest bound left.
TEST(LastSeenSketchTest, AnUncertainKeyGivesTheEarliestTimeOfItsCells) {
  auto t = lastseen32p::NewSketch(0);
  t.Update(1000, 10);
  std::mt19937_64 rng(3);
  std::vector<uint64_t> others;
  std::vector<uint32_t> times;
  for (uint32_t time = 20; time < 2020; ++time) {
    uint64_t k = rng();
    if (static_cast<uint32_t>(k) == 1000) continue;
    others.push_back(k);
    times.push_back(time);
    t.Update(k, time);
  }
  auto r = t.Lookup(1000);
  EXPECT_EQ(r.certainty, kUncertain);
  // Each cell of 1000 holds the time of the last other key that took it; the
  // answer is the earliest of those.
  uint32_t earliest = 0xffffffff;
  for (int row = 0; row < 7; ++row) {
    uint32_t last = 0;
    for (size_t i = 0; i < others.size(); ++i) {
      if (others[i] % t.row_length(row) == 1000 % t.row_length(row)) last = times[i];
    }
    earliest = std::min(earliest, last);
  }
  EXPECT_EQ(r.time, earliest);
}

}  // namespace
}  // namespace bm::core::stats::sketch
