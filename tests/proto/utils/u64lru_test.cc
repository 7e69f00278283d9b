#include "proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <new>
#include <random>
#include <unordered_map>

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined where the compiler also sees the matching new, free()
// would be taken for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace bm::proto::utils::u64lru {
namespace {

TEST(LruTest, PushEvictsTheOldestAndRefreshesKnownValues) {
  Lru lru(3);
  using R = std::pair<ElemType, PushStatus>;
  EXPECT_EQ(lru.Push(1), R(0, kInserted));
  EXPECT_EQ(lru.Push(2), R(0, kInserted));
  EXPECT_EQ(lru.Push(3), R(0, kInserted));
  EXPECT_EQ(lru.Push(4), R(1, kEvicted));
  EXPECT_EQ(lru.String(), "4 3 2");
  EXPECT_EQ(lru.Push(2), R(0, kRefreshed));
  EXPECT_EQ(lru.String(), "2 4 3");
  EXPECT_FALSE(lru.Has(1));
  EXPECT_EQ(lru.Len(), 3u);
}

TEST(LruTest, RefreshAndEvictOnlyActOnKnownValues) {
  Lru lru(4);
  EXPECT_FALSE(lru.Refresh(9));
  EXPECT_FALSE(lru.Evict(9));
  for (ElemType v : {5, 6, 7}) lru.Push(v);
  EXPECT_TRUE(lru.Refresh(5));
  EXPECT_EQ(lru.String(), "5 7 6");
  EXPECT_TRUE(lru.Evict(7));
  EXPECT_FALSE(lru.Evict(7));
  EXPECT_EQ(lru.String(), "5 6");
  EXPECT_EQ(lru.Len(), 2u);
  lru.Evict(5);
  lru.Evict(6);
  EXPECT_EQ(lru.String(), "");
  // Zero and the largest value are values like any other.
  lru.Push(0);
  lru.Push(~ElemType{0});
  EXPECT_EQ(lru.String(), "18446744073709551615 0");
}

// The set against a plain model (a list of values, newest last) over long
// random runs: values from a small range, so that pushes hit known values,
// evictions and index collisions all the time.
TEST(LruTest, AgreesWithAModelOverLongRandomRuns) {
  std::mt19937_64 rng(7);
  for (IdxType cap : {1u, 2u, 5u, 64u}) {
    Lru lru(cap);
    std::list<ElemType> model;
    for (int step = 0; step < 20000; ++step) {
      // Values that share their low bits as well as small ones.
      ElemType v = (rng() % (3 * cap + 2)) << ((rng() % 2) * 40);
      auto it = std::find(model.begin(), model.end(), v);
      switch (rng() % 4) {
        case 0:
        case 1: {
          auto [evicted, status] = lru.Push(v);
          if (it != model.end()) {
            ASSERT_EQ(status, kRefreshed);
            model.splice(model.end(), model, it);
          } else if (model.size() == cap) {
            ASSERT_EQ(status, kEvicted);
            ASSERT_EQ(evicted, model.front());
            model.pop_front();
            model.push_back(v);
          } else {
            ASSERT_EQ(status, kInserted);
            model.push_back(v);
          }
          break;
        }
        case 2:
          ASSERT_EQ(lru.Refresh(v), it != model.end());
          if (it != model.end()) model.splice(model.end(), model, it);
          break;
        case 3:
          ASSERT_EQ(lru.Evict(v), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
      }
      ASSERT_EQ(lru.Len(), model.size());
    }
    std::string want;
    for (auto r = model.rbegin(); r != model.rend(); ++r) want += (want.empty() ? "" : " ") + std::to_string(*r);
    EXPECT_EQ(lru.String(), want) << "capacity " << cap;
  }
}

TEST(LruTest, PushRefreshAndEvictAllocateNothing) {
  Lru lru(1000);
  long before = allocations;
  for (ElemType v = 1; v < 5000; ++v) {
    lru.Push(v * 0x9e3779b97f4a7c15ULL);
    lru.Refresh((v / 2) * 0x9e3779b97f4a7c15ULL);
    if (v % 7 == 0) lru.Evict((v - 3) * 0x9e3779b97f4a7c15ULL);
  }
  EXPECT_EQ(allocations - before, 0);
}

}  // namespace
}  // namespace bm::proto::utils::u64lru
