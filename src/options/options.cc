/*
 * Reads the supervisor's mark from the process environment.
 */
#include "options/options.h"

#include <cstdlib>

namespace bm::options {

bool IsSupervisorChild() {
  const char* v = std::getenv("__BM_SUPERVISOR");
  return v != nullptr && *v != '\0';
}

}  // namespace bm::options
