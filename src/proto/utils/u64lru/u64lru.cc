#include "proto/utils/u64lru/u64lru.h"

namespace bm::proto::utils::u64lru {

namespace {

// Index positions for `capacity` values: a power of two with room to spare,
// so that probe runs stay short (load at most two thirds).
size_t IndexSize(IdxType capacity) {
  size_t want = size_t{capacity} + size_t{capacity} / 2 + 1;
  size_t n = 8;
  while (n < want) n <<= 1;
  return n;
}

}  // namespace

Lru::Lru(IdxType capacity) : list_(capacity) {
  size_t n = IndexSize(capacity);
  index_.reset(new Entry[n]);
  for (size_t i = 0; i < n; ++i) index_[i] = Entry{0, u64dllist::kNone};
  mask_ = n - 1;
}

// Query ids are already uniform, but cursor ids and test values are not:
// mix every bit into the position.
size_t Lru::Home(ElemType value) const {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return static_cast<size_t>(value) & mask_;
}

size_t Lru::Find(ElemType value) const {
  for (size_t i = Home(value);; i = (i + 1) & mask_) {
    const Entry& e = index_[i];
    if (e.slot == u64dllist::kNone) return kNoPos;
    if (e.value == value) return i;
  }
}

void Lru::Insert(ElemType value, IdxType slot) {
  size_t i = Home(value);
  while (index_[i].slot != u64dllist::kNone) i = (i + 1) & mask_;
  index_[i] = Entry{value, slot};
}

void Lru::Erase(size_t pos) {
  size_t hole = pos;
  for (size_t j = (pos + 1) & mask_; index_[j].slot != u64dllist::kNone; j = (j + 1) & mask_) {
    size_t home = Home(index_[j].value);
    // The entry at j may move into the hole unless its home lies cyclically
    // in (hole, j]: then the hole is before where its probe starts.
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    index_[hole] = index_[j];
    hole = j;
  }
  index_[hole].slot = u64dllist::kNone;
}

bool Lru::Refresh(ElemType value) {
  size_t pos = Find(value);
  if (pos == kNoPos) return false;
  list_.MoveToBack(index_[pos].slot);
  return true;
}

std::pair<ElemType, PushStatus> Lru::Push(ElemType value) {
  if (Refresh(value)) return {0, kRefreshed};
  auto forced = list_.ForceBack(value);
  PushStatus status = kInserted;
  if (forced.evicted_slot != u64dllist::kNone) {
    Erase(Find(forced.evicted));
    status = kEvicted;
  }
  Insert(value, forced.slot);
  return {forced.evicted, status};
}

bool Lru::Evict(ElemType value) {
  size_t pos = Find(value);
  if (pos == kNoPos) return false;
  list_.Remove(index_[pos].slot);
  Erase(pos);
  return true;
}

std::string Lru::String() const {
  std::string out;
  IdxType head = list_.First();
  if (head == u64dllist::kNone) return out;
  IdxType slot = list_.Prev(head);
  for (IdxType n = 0; n < list_.Len(); ++n, slot = list_.Prev(slot)) {
    if (n > 0) out += ' ';
    out += std::to_string(list_.Get(slot));
  }
  return out;
}

}  // namespace bm::proto::utils::u64lru
