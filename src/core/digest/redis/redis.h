// The Redis digester's start-up state: its digest flags, a replacer that
// lowers capital letters, and the table of 154 Redis commands (the
// sub-commands each accepts, its argument counts and the argument positions
// a digest keeps). Pure data for a Redis digester; nothing in this agent
// digests Redis commands.
//
// Threads: the table and the replacer are built on first use and read-only
// afterwards; the flags are atomic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bm::core::digest::redis {

// The digest flags: 1 from start-up on.
uint32_t DigestFlags();
void SetDigestFlags(uint32_t flags);

// Replaces each of "A" to "Z" by its small letter and leaves every other
// byte as it is.
class Replacer {
 public:
  Replacer();
  std::string Replace(std::string_view text) const;

 private:
  std::array<char, 256> to_{};
};
const Replacer& LowerReplacer();

// maxArgs without an upper bound.
inline constexpr uint32_t kUnbounded = 0xFFFFFFFF;

using redisSubcmdType = std::unordered_map<std::string, int>;

struct redisCmdType {
  std::optional<redisSubcmdType> subCmd;  // absent for commands without sub-commands
  uint32_t minArgs = 0;
  uint32_t maxArgs = 0;
  std::vector<int> digest;  // argument positions for the digest, in order
};

using redisCmdMapType = std::unordered_map<std::string, redisCmdType>;

// The commands by lower-case name.
const redisCmdMapType& Commands();

}  // namespace bm::core::digest::redis
