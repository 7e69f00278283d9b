/*
 * Hands out a single function-local Level, so callers share one state.
 */
#include "proto/pgsql/digestlevel/digestlevel.h"

namespace bm::proto::pgsql::digestlevel {

Level& ProcessLevel() {
  static Level level;
  return level;
}

}  // namespace bm::proto::pgsql::digestlevel
