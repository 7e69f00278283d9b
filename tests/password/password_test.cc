#include "password/password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace bm::password {
namespace {

TEST(PasswordTest, GeneratesTheAskedLengthFromTheAlphabet) {
  for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(1000)}) {
    auto p = Generate(n);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->size(), n);
    EXPECT_EQ(p->find_first_not_of(kAlphabet), std::string::npos) << *p;
  }
  EXPECT_EQ(kAlphabet.size(), 64u);
}

TEST(PasswordTest, EveryCharacterTurnsUpAndPasswordsDiffer) {
  // 64 000 draws: each character is expected 1000 times; a mapping that
  // favoured or skipped characters would fall far outside [700, 1300].
  auto p = Generate(64000);
  ASSERT_TRUE(p.ok());
  std::map<char, int> counts;
  for (char c : *p) counts[c]++;
  ASSERT_EQ(counts.size(), 64u);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 700) << c;
    EXPECT_LT(n, 1300) << c;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(*Generate(16));
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace bm::password
