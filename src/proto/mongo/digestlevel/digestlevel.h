// The MongoDB query digest's sort and strip levels: one pair for the whole
// process, set once at start-up from the options `digest-sort` and
// `digest-strip` and read by the digester. Guarded by a read-write lock;
// any thread.
#pragma once

namespace bm::proto::mongo::digestlevel {

using SortType = int;   // 0 none, 1 polite, 2 aggressive, 3 everything
using StripType = int;  // 0 none, 1 polite, 2 aggressive

struct Levels {
  SortType sort = 2;
  StripType strip = 2;
};

// Stores both levels unchanged and recomputes the level step: the first of
// the steps (sort 2, strip 2), (3, 2), (3, 3) that covers both, or 3 when
// none does.
void SetLevels(SortType sort, StripType strip);
Levels GetLevels();
// The level step SetLevels computed last.
int Step();

// A level step of the MongoDB digest (an index into the steps above).
struct Level {
  int value = 0;
  // Sets the step to 0 and makes step 0's levels the current ones.
  void Reset();
};

}  // namespace bm::proto::mongo::digestlevel
