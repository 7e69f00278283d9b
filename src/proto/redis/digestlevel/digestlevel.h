// The Redis digester's level holder: its level step, whose one step stores
// the digest flags 1. Nothing in this agent digests Redis commands.
//
// Threads: any; a Reset holds the holder's own write lock.
#pragma once

#include <cstdint>

namespace bm::proto::redis::digestlevel {

inline constexpr uint32_t kSteps[] = {1};

struct Level {
  int value = 0;
  // Sets the step to 0 and stores step 0 as the Redis digest flags.
  void Reset();
};

}  // namespace bm::proto::redis::digestlevel
