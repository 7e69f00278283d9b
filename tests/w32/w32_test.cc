#include "w32/w32.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

namespace bm::w32 {
namespace {

TEST(W32Test, GetVersionPacksTheKernelRelease) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_GE(std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch), 2) << u.release;
  uint32_t v = GetVersion();
  EXPECT_EQ(v & 0xff, major);
  EXPECT_EQ((v >> 8) & 0xff, minor);
  EXPECT_EQ(v >> 16, patch);
}

TEST(W32Test, LockFileReportsTheSystemError) {
  kit::Error err = LockFile(-1, 0, uint64_t{1} << 32);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), EBADF);
  EXPECT_EQ(err.message(), "flock: Bad file descriptor");
}

}  // namespace
}  // namespace bm::w32
