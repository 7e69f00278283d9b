// A bounded set of 64-bit values that forgets the least recently used one
// when a new value needs room. The digest queue remembers the query ids it
// has taken in one; the wire decoder keeps its cursor memory in another.
//
// All memory is taken when the set is made (the list's slots and an
// open-addressing index sized for the capacity): Push, Refresh and Evict
// never allocate, membership is one hash lookup and eviction is constant time.
//
// Not safe for concurrent use; the owner serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "proto/utils/u64dllist/u64dllist.h"

namespace bm::proto::utils::u64lru {

using u64dllist::ElemType;
using u64dllist::IdxType;

enum PushStatus : uint8_t {
  kInserted = 0,   // the value was new
  kRefreshed = 1,  // the value was present and is now the newest
  kEvicted = 2,    // the value was new and the oldest one made room for it
};

class Lru {
 public:
  // An empty set for `capacity` values; 0 throws kit::Panic("invalid list
  // capacity"). Callers bound the capacity: every slot is allocated now.
  explicit Lru(IdxType capacity);
  Lru(Lru&&) = default;
  Lru& operator=(Lru&&) = default;

  IdxType Len() const { return list_.Len(); }
  IdxType Cap() const { return list_.Cap(); }

  // Makes a known value the newest; false when it is not known.
  bool Refresh(ElemType value);
  // Adds the value as the newest. Returns the value evicted to make room
  // (0 unless the status is kEvicted) and what happened.
  std::pair<ElemType, PushStatus> Push(ElemType value);
  // Forgets the value; false when it was not known.
  bool Evict(ElemType value);
  bool Has(ElemType value) const { return Find(value) != kNoPos; }

  // The values from newest to oldest in decimal, separated by single blanks.
  std::string String() const;

 private:
  static constexpr size_t kNoPos = ~size_t{0};
  struct Entry {
    ElemType value;
    IdxType slot;  // u64dllist::kNone while the entry is free
  };
  size_t Home(ElemType value) const;
  size_t Find(ElemType value) const;
  void Insert(ElemType value, IdxType slot);
  void Erase(size_t pos);

  u64dllist::List list_;
  // Linear probing; deletion shifts later entries back, so no tombstones
  // build up however long the set churns.
  std::unique_ptr<Entry[]> index_;
  size_t mask_ = 0;
};

}  // namespace bm::proto::utils::u64lru
