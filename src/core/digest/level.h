// The level holder of a SQL dialect's digester (MySQL, PostgreSQL): a step
// into the table of flag sets below and the dialect's current digest flags.
// Nothing in this agent digests SQL with these settings; they stand ready
// for the digesters built on this library.
//
// Threads: any; the flags are guarded by the holder's own read-write lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/digest/digest.h"

namespace bm::core::digest {

class SqlLevel {
 public:
  // Step 0: no flags; step 1: the column stripping of select, insert and
  // update statements.
  static constexpr SqlDigestFlags kSteps[] = {SqlDigestFlags(),
                                              kStripSelectColumns | kStripInsertColumns | kStripUpdateColumns};

  // Sets the step to 0 and stores its flags as the current ones.
  void Reset() {
    std::unique_lock<std::shared_mutex> g(mu_);
    step_ = 0;
    current_ = kSteps[0];
  }
  int Step() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return step_;
  }
  // No flags until a Reset stores step 0's (none either).
  SqlDigestFlags Current() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return current_;
  }

 private:
  mutable std::shared_mutex mu_;
  int step_ = 0;
  SqlDigestFlags current_;
};

}  // namespace bm::core::digest
