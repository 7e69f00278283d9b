// A fixed-capacity, circular, doubly linked list of 64-bit values kept in
// arrays allocated once, when the list is made: no later operation allocates.
// Entries live in numbered slots that stay put while the entry lives, so a
// caller may keep a slot number as a handle (the LRU set keys its index by
// them).
//
// Misuse (a capacity of 0, a free or out-of-range slot, a push onto a full
// list) is a bug in the caller, not bad input: it throws kit::Panic with a
// fixed message.
//
// Not safe for concurrent use; the owner serialises access.
#pragma once

#include <cstdint>
#include <memory>

namespace bm::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;

// The slot number meaning "none": an empty list's head, the evicted slot of a
// push that evicted nothing, and the mark of a free slot.
inline constexpr IdxType kNone = 0xFFFFFFFF;

class List {
 public:
  // A list of `capacity` free slots (at least 1, else "invalid list
  // capacity"). Throws std::bad_alloc when the slots cannot be allocated;
  // callers bound the capacity beforehand.
  explicit List(IdxType capacity);
  List(List&&) = default;
  List& operator=(List&&) = default;

  // Frees every slot.
  void Init();

  // Appends `value` as the newest entry and returns its slot.
  IdxType PushBack(ElemType value);

  struct Forced {
    IdxType slot;          // the new entry's slot
    IdxType evicted_slot;  // kNone when nothing was evicted
    ElemType evicted;      // 0 when nothing was evicted
  };
  // PushBack, after removing the oldest entry when the list is full.
  Forced ForceBack(ElemType value);

  // Makes the entry in `slot` the newest. The head turns the circle (the old
  // head becomes the tail without relinking); the tail stays as it is.
  void MoveToBack(IdxType slot);

  // The value in a slot in use ("Get with invalid idx" otherwise).
  ElemType Get(IdxType slot) const;

  // Takes the entry out of its slot and returns its value ("Remove and item
  // not present" for an empty list or a free slot).
  ElemType Remove(IdxType slot);

  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  bool Full() const { return length_ == capacity_; }
  // The oldest entry's slot (kNone when empty); its Prev is the newest.
  IdxType First() const { return first_; }
  // Neighbours of a slot in use, around the circle.
  IdxType Next(IdxType slot) const { return node_[slot].next; }
  IdxType Prev(IdxType slot) const { return node_[slot].prev; }

 private:
  struct Node {
    ElemType val;
    IdxType prev;
    IdxType next;  // kNone while the slot is free
  };
  bool InUse(IdxType slot) const { return slot < capacity_ && node_[slot].next != kNone; }

  IdxType capacity_;
  IdxType length_ = 0;
  IdxType first_ = kNone;
  std::unique_ptr<Node[]> node_;
  // A stack of free slots: positions length_ to the end hold them.
  std::unique_ptr<IdxType[]> freelist_;
};

}  // namespace bm::proto::utils::u64dllist
