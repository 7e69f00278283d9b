/*
 * Hands out a single function-local Level, so callers share one state.
 */
#include "proto/mysql/digestlevel/digestlevel.h"

namespace bm::proto::mysql::digestlevel {

Level& ProcessLevel() {
  static Level level;
  return level;
}

}  // namespace bm::proto::mysql::digestlevel
