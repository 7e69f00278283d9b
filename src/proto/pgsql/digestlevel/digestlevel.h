// The PostgreSQL digester's level holder: its level step and its current digest
// setting (a set of SQL digest flags). Nothing in this agent digests PostgreSQL
// text; the holder exists for the digester built on the same library.
//
// Threads: any; the setting is guarded by its own read-write lock.
#pragma once

#include <cstdint>

namespace bm::proto::pgsql::digestlevel {

// The SQL normaliser's flag set.
using SqlDigestFlags = uint32_t;

// The steps: no flags, then the column stripping of select, insert and update
// statements ("strip_select_columns", "strip_insert_columns",
// "strip_update_columns").
inline constexpr SqlDigestFlags kSteps[] = {0, 0x2a0};

struct Level {
  int value = 0;
  // Sets the step to 0 and stores step 0's flags as the current setting.
  void Reset();
};

// The current setting; no flags from start-up on.
SqlDigestFlags Current();

}  // namespace bm::proto::pgsql::digestlevel
