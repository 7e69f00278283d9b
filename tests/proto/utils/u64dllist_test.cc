#include "proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kit/panic.h"

namespace bm::proto::utils::u64dllist {
namespace {

// The values from oldest to newest, walking the circle forwards, after
// checking that the backward links agree.
std::vector<ElemType> Values(const List& l) {
  std::vector<ElemType> out;
  if (l.First() == kNone) return out;
  IdxType slot = l.First();
  do {
    EXPECT_EQ(l.Prev(l.Next(slot)), slot);
    out.push_back(l.Get(slot));
    slot = l.Next(slot);
  } while (slot != l.First() && out.size() <= l.Cap());
  return out;
}

std::string PanicOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kit::Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(ListTest, MisuseFailsWithItsFixedMessage) {
  EXPECT_EQ(PanicOf([] { List l(0); }), "invalid list capacity");
  List l(2);
  EXPECT_EQ(PanicOf([&] { l.Remove(0); }), "Remove and item not present");  // empty
  IdxType a = l.PushBack(7);
  EXPECT_EQ(PanicOf([&] { l.Get(1 - a); }), "Get with invalid idx");           // free slot
  EXPECT_EQ(PanicOf([&] { l.Remove(1 - a); }), "Remove and item not present");  // free slot
  EXPECT_EQ(PanicOf([&] { l.Get(5); }), "Get with invalid idx");               // past the end
  EXPECT_EQ(PanicOf([&] { l.Remove(kNone); }), "Remove and item not present");
  EXPECT_EQ(PanicOf([&] { l.MoveToBack(1 - a); }), "MoveToBack with invalid idx");
  l.PushBack(8);
  EXPECT_EQ(PanicOf([&] { l.PushBack(9); }), "PushBack on a full list");
  EXPECT_EQ(Values(l), (std::vector<ElemType>{7, 8}));  // nothing changed by the refusals
}

TEST(ListTest, MovingHeadTurnsTheCircleAndTailStays) {
  List l(4);
  IdxType s1 = l.PushBack(1);
  IdxType s2 = l.PushBack(2);
  IdxType s3 = l.PushBack(3);
  l.MoveToBack(s3);  // the tail: nothing changes
  EXPECT_EQ(Values(l), (std::vector<ElemType>{1, 2, 3}));
  l.MoveToBack(s1);  // the head: the head advances, links untouched
  EXPECT_EQ(l.First(), s2);
  EXPECT_EQ(l.Next(s3), s1);
  EXPECT_EQ(l.Next(s1), s2);
  EXPECT_EQ(Values(l), (std::vector<ElemType>{2, 3, 1}));
  l.MoveToBack(s3);  // a middle entry is relinked between tail and head
  EXPECT_EQ(Values(l), (std::vector<ElemType>{2, 1, 3}));
}

TEST(ListTest, RemovingTheLastEntryEmptiesTheList) {
  List l(3);
  IdxType s = l.PushBack(42);
  EXPECT_EQ(l.Remove(s), 42u);
  EXPECT_EQ(l.First(), kNone);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(PanicOf([&] { l.Get(s); }), "Get with invalid idx");
  // The freed slot is the next one handed out.
  EXPECT_EQ(l.PushBack(43), s);
}

TEST(ListTest, RemoveKeepsTheCircleAndPassesTheHeadOn) {
  List l(5);
  std::vector<IdxType> s;
  for (ElemType v = 1; v <= 5; ++v) s.push_back(l.PushBack(v));
  EXPECT_EQ(l.Remove(s[0]), 1u);  // head
  EXPECT_EQ(l.Remove(s[2]), 3u);  // middle
  EXPECT_EQ(l.Remove(s[4]), 5u);  // tail
  EXPECT_EQ(Values(l), (std::vector<ElemType>{2, 4}));
  EXPECT_EQ(l.First(), s[1]);
}

TEST(ListTest, ForceBackEvictsTheOldestOnlyWhenFull) {
  List l(2);
  auto a = l.ForceBack(1);
  EXPECT_EQ(a.evicted_slot, kNone);
  EXPECT_EQ(a.evicted, 0u);
  l.ForceBack(2);
  auto c = l.ForceBack(3);
  EXPECT_EQ(c.evicted_slot, a.slot);
  EXPECT_EQ(c.evicted, 1u);
  EXPECT_EQ(c.slot, a.slot);  // the evicted slot is reused at once
  EXPECT_EQ(Values(l), (std::vector<ElemType>{2, 3}));
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.First(), kNone);
}

TEST(ListTest, ASingleSlotListCycles) {
  List l(1);
  for (ElemType v = 1; v <= 3; ++v) {
    auto f = l.ForceBack(v);
    EXPECT_EQ(f.slot, 0u);
    EXPECT_EQ(f.evicted, v - 1);
    l.MoveToBack(0);
    EXPECT_EQ(Values(l), std::vector<ElemType>{v});
  }
}

}  // namespace
}  // namespace bm::proto::utils::u64dllist
