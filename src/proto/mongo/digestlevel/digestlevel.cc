#include "proto/mongo/digestlevel/digestlevel.h"

#include <mutex>
#include <shared_mutex>

namespace bm::proto::mongo::digestlevel {

namespace {

std::shared_mutex mu;
Levels levels;  // guarded by mu
int step = 0;   // guarded by mu

constexpr Levels kSteps[] = {{2, 2}, {3, 2}, {3, 3}};

}  // namespace

void SetLevels(SortType sort, StripType strip) {
  std::unique_lock<std::shared_mutex> g(mu);
  levels = {sort, strip};
  step = 0;
  while (step <= 2 && (sort > kSteps[step].sort || strip > kSteps[step].strip)) step++;
}

Levels GetLevels() {
  std::shared_lock<std::shared_mutex> g(mu);
  return levels;
}

void Level::Reset() {
  value = 0;
  SetLevels(kSteps[0].sort, kSteps[0].strip);
}

int Step() {
  std::shared_lock<std::shared_mutex> g(mu);
  return step;
}

}  // namespace bm::proto::mongo::digestlevel
