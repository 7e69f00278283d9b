/*
 * Returns the Redis digester to its first step; since kSteps[0] is 1, a reset leaves flags 1, not
 * 0.
 */
#include "proto/redis/digestlevel/digestlevel.h"

#include <mutex>
#include <shared_mutex>

#include "core/digest/redis/redis.h"

namespace bm::proto::redis::digestlevel {

namespace {
std::shared_mutex mu;
}  // namespace

void Level::Reset() {
  value = 0;
  std::unique_lock<std::shared_mutex> g(mu);
  core::digest::redis::SetDigestFlags(kSteps[0]);
}

}  // namespace bm::proto::redis::digestlevel
