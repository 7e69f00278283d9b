/*
 * Keeps the links between entries as slot numbers in one array, beside a stack of free slot
 * numbers. PushBack takes the number at position length_ and Remove writes one back there, so
 * length_ is both the entry count and the top of the stack. The ring closes on itself, which makes
 * the tail reachable as the head's prev.
 */
#include "proto/utils/u64dllist/u64dllist.h"

#include "kit/panic.h"

namespace bm::proto::utils::u64dllist {

namespace {

IdxType CheckedCapacity(IdxType capacity) {
  if (capacity == 0) throw kit::Panic("invalid list capacity");
  return capacity;
}

}  // namespace

List::List(IdxType capacity)
    : capacity_(CheckedCapacity(capacity)),
      node_(new Node[capacity]),
      freelist_(new IdxType[capacity]) {
  Init();
}

void List::Init() {
  for (IdxType i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i] = Node{0, kNone, kNone};
  }
  first_ = kNone;
  length_ = 0;
}

IdxType List::PushBack(ElemType value) {
  if (Full()) throw kit::Panic("PushBack on a full list");
  IdxType slot = freelist_[length_];
  ++length_;
  Node& n = node_[slot];
  n.val = value;
  if (first_ == kNone) {
    n.prev = n.next = slot;
    first_ = slot;
    return slot;
  }
  IdxType tail = node_[first_].prev;
  n.prev = tail;
  n.next = first_;
  node_[tail].next = slot;
  node_[first_].prev = slot;
  return slot;
}

List::Forced List::ForceBack(ElemType value) {
  if (!Full()) return Forced{PushBack(value), kNone, 0};
  // Remove leaves the freed slot on top of the stack, so the PushBack below reuses it: the new
  // entry's slot equals evicted_slot.
  IdxType evicted_slot = first_;
  ElemType evicted = Remove(evicted_slot);
  return Forced{PushBack(value), evicted_slot, evicted};
}

void List::MoveToBack(IdxType slot) {
  if (!InUse(slot)) throw kit::Panic("MoveToBack with invalid idx");
  IdxType head = first_;
  IdxType tail = node_[head].prev;
  // Also covers a single entry, which is head and tail at once.
  if (slot == tail) return;
  if (slot == head) {
    first_ = node_[head].next;
    return;
  }
  Node& n = node_[slot];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  n.prev = tail;
  n.next = head;
  node_[tail].next = slot;
  node_[head].prev = slot;
}

ElemType List::Get(IdxType slot) const {
  if (!InUse(slot)) throw kit::Panic("Get with invalid idx");
  return node_[slot].val;
}

ElemType List::Remove(IdxType slot) {
  if (length_ == 0 || !InUse(slot)) throw kit::Panic("Remove and item not present");
  Node& n = node_[slot];
  --length_;
  freelist_[length_] = slot;
  if (length_ > 0) {
    if (slot == first_) first_ = n.next;
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
  } else {
    first_ = kNone;
  }
  // Marks the slot free for InUse; it must follow the relinking above, which still reads n.next.
  n.next = kNone;
  return n.val;
}

}  // namespace bm::proto::utils::u64dllist
