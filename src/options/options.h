// Facts about how the process was started.
#pragma once

namespace bm::options {

// True when the supervisor started this process (environment variable
// "__BM_SUPERVISOR" set and not empty); such a start skips the
// single-instance lock, the supervisor keeps one instance itself.
bool IsSupervisorChild();

}  // namespace bm::options
