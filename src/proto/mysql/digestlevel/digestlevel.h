// The MySQL digester's level holder, made at start-up.
#pragma once

#include "core/digest/level.h"

namespace bm::proto::mysql::digestlevel {

using Level = core::digest::SqlLevel;

Level& ProcessLevel();

}  // namespace bm::proto::mysql::digestlevel
