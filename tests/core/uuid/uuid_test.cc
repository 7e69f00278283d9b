/*
 * Checks that random ids come as two lower-case hex digits per byte, 16 bytes by default, and that
 * the whole length asked for is filled.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace bm::core::uuid {
namespace {

TEST(UuidTest, RandIsLowerCaseHexOfTwiceTheByteCount) {
  auto id = Rand();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
  auto eight = Rand(8);
  ASSERT_TRUE(eight.ok());
  EXPECT_TRUE(std::regex_match(*eight, std::regex("[0-9a-f]{16}"))) << *eight;
  EXPECT_EQ(Rand(0).value(), "");
}

TEST(UuidTest, IdsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    auto id = Rand();
    ASSERT_TRUE(id.ok());
    EXPECT_NE(*id, std::string(32, '0'));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, LargeRequestsAreFilledCompletely) {
  // getrandom may return fewer bytes than asked above 256; all must be random.
  auto big = Rand(4096);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->size(), 8192u);
  // 64 zero digits are 32 zero bytes in a row, which chance will not produce but an unfilled
  // stretch of a zeroed buffer would.
  EXPECT_EQ(big->find(std::string(64, '0')), std::string::npos);
}

}  // namespace
}  // namespace bm::core::uuid
