/*
 * Checks that IsSupervisorChild follows the environment as it changes between calls, and treats an
 * empty __BM_SUPERVISOR the same as an unset one.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace bm::options {
namespace {

TEST(OptionsTest, SupervisorChildNeedsANonEmptyMark) {
  unsetenv("__BM_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__BM_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__BM_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__BM_SUPERVISOR");
}

}  // namespace
}  // namespace bm::options
