/*
 * Pins the query ID as the first eight MD5 bytes read high byte first, and the full digest for one
 * known text.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include "kit/fmt.h"

namespace bm::core::ident {
namespace {

TEST(IdentTest, QueryIdIsTheFirstEightMd5BytesBigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  EXPECT_EQ(kit::Sprintf("%016x", IDFromString("db.coll find")), "eedc5f53ab5bdbad");
  EXPECT_NE(IDFromString("ABC"), IDFromString("abc"));  // no case folding
  // The explicit length 3 keeps the bytes after the NUL; a view built from the plain literal would
  // stop at a.
  EXPECT_EQ(IDFromString(std::string_view("a\0b", 3)), IDFromString(std::string("a\0b", 3)));
  EXPECT_NE(IDFromString(std::string_view("a\0b", 3)), IDFromString("a"));
}

TEST(IdentTest, Md5MatchesTheKnownDigest) {
  Md5Digest d = Md5("The quick brown fox jumps over the lazy dog");
  std::string hex;
  for (uint8_t b : d) hex += kit::Sprintf("%02x", b);
  EXPECT_EQ(hex, "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace bm::core::ident
