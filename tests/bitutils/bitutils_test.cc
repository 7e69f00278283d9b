/*
 * Checks that reading a C string from a byte buffer stops before the first zero byte, and that a
 * buffer without one is an error instead of a string running to the end.
 */
#include "bitutils/bitutils.h"

#include <gtest/gtest.h>

#include <vector>

namespace bm::bitutils {
namespace {

TEST(BitutilsTest, CStringEndsAtTheFirstZeroByte) {
  const std::vector<uint8_t> two = {'a', 'b', 0, 'c'};
  EXPECT_EQ(GetCString(two).value(), "ab");
  auto slice = GetCSlice(two);
  ASSERT_TRUE(slice.ok());
  EXPECT_EQ(slice->data(), two.data());  // a view, not a copy
  EXPECT_EQ(slice->size(), 2u);

  const std::vector<uint8_t> first_zero = {0, 'x'};
  auto empty = GetCString(first_zero);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(BitutilsTest, NoZeroByteIsEndOfInput) {
  const std::vector<uint8_t> none = {'a', 'b'};
  auto s = GetCString(none);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "EOF");
  // An empty buffer counts as having no terminator.
  EXPECT_EQ(GetCSlice({}).error().message(), "EOF");
}

}  // namespace
}  // namespace bm::bitutils
