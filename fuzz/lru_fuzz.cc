// The LRU set and the list beneath it against a plain model (a std::list of
// values, oldest first, and a map into it). The first byte picks the
// capacity and which of the two is driven; every further pair of bytes is
// one operation and its value (from a small range, so that values repeat).
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>

#include "proto/utils/u64dllist/u64dllist.h"
#include "proto/utils/u64lru/u64lru.h"

namespace {

using bm::proto::utils::u64dllist::IdxType;
using bm::proto::utils::u64dllist::kNone;
using bm::proto::utils::u64dllist::List;
using bm::proto::utils::u64lru::Lru;
namespace u64lru = bm::proto::utils::u64lru;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Values spread over the whole 64 bits as well as small ones.
uint64_t Value(uint8_t b) { return (b & 0x80) ? uint64_t(b & 0x1f) << 58 | (b & 0x1f) : b & 0x1f; }

void DriveLru(uint32_t cap, const uint8_t* ops, size_t n) {
  Lru lru(cap);
  std::list<uint64_t> order;
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint64_t v = Value(ops[i + 1]);
    auto it = where.find(v);
    bool known = it != where.end();
    switch (ops[i] % 4) {
      case 0: {
        auto [evicted, status] = lru.Push(v);
        if (known) {
          Check(status == u64lru::kRefreshed && evicted == 0);
          order.splice(order.end(), order, it->second);
        } else {
          if (order.size() == cap) {
            Check(status == u64lru::kEvicted && evicted == order.front());
            where.erase(order.front());
            order.pop_front();
          } else {
            Check(status == u64lru::kInserted && evicted == 0);
          }
          where[v] = order.insert(order.end(), v);
        }
        break;
      }
      case 1:
        Check(lru.Refresh(v) == known);
        if (known) order.splice(order.end(), order, it->second);
        break;
      case 2:
        Check(lru.Evict(v) == known);
        if (known) {
          order.erase(it->second);
          where.erase(it);
        }
        break;
      case 3:
        Check(lru.Has(v) == known);
        break;
    }
    Check(lru.Len() == order.size());
  }
  std::string want;
  for (auto r = order.rbegin(); r != order.rend(); ++r) want += (want.empty() ? "" : " ") + std::to_string(*r);
  Check(lru.String() == want);
}

void DriveList(uint32_t cap, const uint8_t* ops, size_t n) {
  List list(cap);
  // The model: slots in use, oldest first.
  std::list<IdxType> order;
  std::unordered_map<IdxType, uint64_t> value;
  auto nth = [&](uint8_t b) { return std::next(order.begin(), static_cast<long>(b % order.size())); };
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint64_t v = Value(ops[i + 1]);
    switch (ops[i] % 4) {
      case 0: {
        auto f = list.ForceBack(v);
        if (order.size() == cap) {
          Check(f.evicted_slot == order.front() && f.evicted == value[order.front()]);
          value.erase(order.front());
          order.pop_front();
        } else {
          Check(f.evicted_slot == kNone && f.evicted == 0);
        }
        Check(f.slot < cap && !value.count(f.slot));
        order.push_back(f.slot);
        value[f.slot] = v;
        break;
      }
      case 1:
        if (order.empty()) break;
        {
          auto it = nth(ops[i + 1]);
          list.MoveToBack(*it);
          order.splice(order.end(), order, it);
        }
        break;
      case 2:
        if (order.empty()) break;
        {
          auto it = nth(ops[i + 1]);
          Check(list.Remove(*it) == value[*it]);
          value.erase(*it);
          order.erase(it);
        }
        break;
      case 3:
        if (!order.empty()) {
          auto it = nth(ops[i + 1]);
          Check(list.Get(*it) == value[*it]);
        }
        break;
    }
    Check(list.Len() == order.size());
    Check(order.empty() ? list.First() == kNone : list.First() == order.front());
    if (!order.empty()) Check(list.Prev(list.First()) == order.back());
  }
  // Walking the circle gives the model's order.
  IdxType slot = list.First();
  for (IdxType s : order) {
    Check(slot == s);
    slot = list.Next(slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t cap = 1 + (data[0] & 0x3f);
  if (data[0] & 0x40) {
    DriveList(cap, data + 1, size - 1);
  } else {
    DriveLru(cap, data + 1, size - 1);
  }
  return 0;
}
