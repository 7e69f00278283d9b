/*
 * Pins the Redis command table and the holders of the digest levels. The table tests compare
 * counts, hand-copied rows and subcommands, so an edit of the table has to be repeated here. The
 * level tests change process-wide state, which makes the order of calls inside them matter.
 */
#include "core/digest/redis/redis.h"

#include <gtest/gtest.h>

#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"

namespace bm::core::digest::redis {
namespace {

TEST(RedisCommandsTest, TableCounts) {
  const auto& t = Commands();
  EXPECT_EQ(t.size(), 154u);
  // The three counts are independent of each other: a command without subcommands may also have an
  // empty digest list. 154 - 146 leaves 8 commands with subcommands.
  int without_sub = 0, no_digest = 0, minus_one = 0;
  for (const auto& [name, cmd] : t) {
    EXPECT_EQ(LowerReplacer().Replace(name), name);
    without_sub += !cmd.subCmd.has_value();
    no_digest += cmd.digest.empty();
    // A list holding just -1 is a different entry from an empty list, so the two are counted
    // apart.
    minus_one += cmd.digest == std::vector<int>{-1};
    EXPECT_LE(cmd.minArgs, cmd.maxArgs) << name;
  }
  EXPECT_EQ(without_sub, 146);
  EXPECT_EQ(no_digest, 28);
  EXPECT_EQ(minus_one, 36);
}

TEST(RedisCommandsTest, RowsCheckedByHand) {
  const auto& t = Commands();
  const struct {
    const char* name;
    uint32_t min, max;
    std::vector<int> digest;
  } rows[] = {
      {"set", 2, 5, {0, 2, 4}},
      {"scan", 1, 5, {1, 3}},
      {"migrate", 5, 7, {-1}},
      {"hmset", 3, kUnbounded, {0, 1, 3, 5}},
      {"bgsave", 0, 0, {}},
      {"unsubscribe", 0, kUnbounded, {0, 1, 2}},
      {"linsert", 4, 4, {0, 1, 2}},
      {"zrangebyscore", 3, 7, {0, 3, 4}},
      {"get", 1, 1, {-1}},
  };
  for (const auto& r : rows) {
    auto it = t.find(r.name);
    // Stops the test on a missing name, because the lines below use the iterator.
    ASSERT_NE(it, t.end()) << r.name;
    EXPECT_EQ(it->second.minArgs, r.min) << r.name;
    EXPECT_EQ(it->second.maxArgs, r.max) << r.name;
    EXPECT_EQ(it->second.digest, r.digest) << r.name;
  }
  // Keys are lower case: capitals find nothing until lowered.
  EXPECT_EQ(t.count("GET"), 0u);
  EXPECT_EQ(t.count(LowerReplacer().Replace("GET")), 1u);
  EXPECT_EQ(LowerReplacer().Replace("HGetAll k1 [Z]"), "hgetall k1 [z]");
}

TEST(RedisCommandsTest, SubCommands) {
  const auto& t = Commands();
  const auto& command = *t.at("command").subCmd;
  // The empty name is an entry of its own in this map, next to the three real subcommands.
  EXPECT_EQ(command, (redisSubcmdType{{"count", 1}, {"getkeys", 1}, {"info", 1}, {"", 1}}));
  EXPECT_EQ(*t.at("cluster").subCmd, (redisSubcmdType{{"slots", 1}}));
  EXPECT_EQ(*t.at("object").subCmd, (redisSubcmdType{{"refcount", 1}, {"encoding", 1}, {"idletime", 1}}));
  EXPECT_EQ(t.at("client").subCmd->size(), 5u);
  EXPECT_FALSE(t.at("get").subCmd.has_value());  // absent, not empty
}

TEST(RedisCommandsTest, TheLevelStoresTheOneStep) {
  EXPECT_EQ(DigestFlags(), 1u);
  // Puts another value in first, so that the 1 read at the end is not simply the one from before.
  // Reset is called on a local Level, yet it sets the flags for the whole process.
  SetDigestFlags(7);
  proto::redis::digestlevel::Level level{3};
  level.Reset();
  EXPECT_EQ(level.value, 0);
  EXPECT_EQ(DigestFlags(), 1u);
}

// The SQL dialects' holders share one shape: two steps of flags, none stored
// until a Reset stores the first (none either).
TEST(SqlLevelTest, ResetStoresTheFirstStep) {
  EXPECT_EQ(SqlLevel::kSteps[1].bits(), 0x2a0u);
  for (SqlLevel* level : {&proto::mysql::digestlevel::ProcessLevel(), &proto::pgsql::digestlevel::ProcessLevel()}) {
    // Holds before the Reset only while nothing in this process has moved the level to its second
    // step. Since the first step has no flags, the value is the same afterwards.
    EXPECT_EQ(level->Current(), SqlDigestFlags());
    level->Reset();
    EXPECT_EQ(level->Step(), 0);
    EXPECT_EQ(level->Current(), SqlDigestFlags());
  }
  EXPECT_NE(&proto::mysql::digestlevel::ProcessLevel(), &proto::pgsql::digestlevel::ProcessLevel());
}

}  // namespace
}  // namespace bm::core::digest::redis
