#include "proto/mysql/digestlevel/digestlevel.h"

#include <mutex>
#include <shared_mutex>

namespace bm::proto::mysql::digestlevel {

namespace {

std::shared_mutex mu;
SqlDigestFlags current = 0;  // guarded by mu

}  // namespace

void Level::Reset() {
  value = 0;
  std::unique_lock<std::shared_mutex> g(mu);
  current = kSteps[0];
}

SqlDigestFlags Current() {
  std::shared_lock<std::shared_mutex> g(mu);
  return current;
}

}  // namespace bm::proto::mysql::digestlevel
