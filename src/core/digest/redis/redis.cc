/*
 * Builds, on first use, a table of Redis commands that gives each name its argument limits, digest
 * positions and accepted sub-commands. Compact groups of commands with equal limits are expanded
 * into one entry per name, then joined with a second table by command name. The finished table and
 * a byte-wise lower-casing map are function-local statics, handed out by const reference and built
 * once even when threads race. The digest flags are separate shared state, a single atomic word
 * that can change at run time.
 */
#include "core/digest/redis/redis.h"

#include <algorithm>
#include <atomic>

namespace bm::core::digest::redis {

namespace {

// The value is 1 until SetDigestFlags replaces it.
std::atomic<uint32_t> digest_flags{1};

// Commands sharing their argument counts and digest positions.
struct Group {
  uint32_t min_args;
  uint32_t max_args;
  std::array<int, 4> digest;
  // How many entries of `digest` count. The array pads with zeros and 0 is itself a position, so
  // {1, 3} needs length 2 to avoid being read as 1, 3, 0, 0.
  size_t digest_len;
  std::string_view names;  // separated by single blanks
};

constexpr uint32_t U = kUnbounded;

// A command belongs in exactly one row, since the build keeps a single entry per name. In the row
// of "zrange", for example, 3 to 4 arguments are allowed and the positions are 0 and 3.
constexpr Group kGroups[] = {
    {0, 0, {}, 0,
     "bgrewriteaof bgsave cluster dbsize discard exec flushall flushdb lastsave monitor multi ping quit randomkey role "
     "save time unwatch"},
    {0, 1, {-1}, 1, "debug info shutdown"},
    {0, U, {}, 0, "command pubsub punsubscribe sync"},
    {0, U, {0}, 1, "client config script"},
    {0, U, {0, 1, 2}, 3, "unsubscribe"},
    {1, 1, {}, 0, "auth echo keys select"},
    {1, 1, {-1}, 1,
     "decr dump exists get hgetall hkeys hlen hvals incr llen lpop object persist pttl rpop scard smembers spop strlen "
     "ttl type zcard"},
    {1, 2, {0}, 1, "slowlog srandmember"},
    {1, 3, {0}, 1, "bitcount"},
    {1, 5, {1, 3}, 2, "scan"},
    {1, U, {}, 0, "psubscribe"},
    {1, U, {0}, 1, "sort"},
    {1, U, {0, 1, 2}, 3, "del mget pfcount sdiff sinter subscribe sunion watch"},
    {2, 2, {-1}, 1, "hexists hget move rename renamenx rpoplpush slaveof"},
    {2, 2, {0}, 1,
     "append decrby expire expireat getbit getset incrby incrbyfloat lindex lpushx pexpire pexpireat publish rpushx "
     "setnx sismember zrank zrevrank zscore"},
    {2, 4, {-1}, 1, "bitpos"},
    {2, 5, {0, 2, 4}, 3, "set"},
    {2, 6, {0, 2, 4}, 3, "hscan sscan zscan"},
    {2, U, {}, 0, "eval"},
    {2, U, {0}, 1, "evalsha lpush pfadd rpush sadd srem zrem"},
    {2, U, {0, 1, 2}, 3, "blpop brpop hdel hmget pfmerge"},
    {2, U, {0, 1, 2, 3}, 4, "sdiffstore sinterstore sunionstore"},
    {2, U, {0, 2, 4}, 3, "mset msetnx"},
    {3, 3, {-1}, 1, "brpoplpush hincrbyfloat"},
    {3, 3, {0}, 1,
     "getrange lrange lrem lset ltrim psetex restore setbit setex setrange substr zcount zincrby zlexcount "
     "zremrangebylex zremrangebyrank zremrangebyscore"},
    {3, 3, {0, 1}, 2, "hincrby hset hsetnx smove"},
    {3, 4, {0, 3}, 2, "zrange zrevrange"},
    {3, 6, {0, 3}, 2, "zrangebylex zrevrangebylex"},
    {3, 7, {0, 3, 4}, 3, "zrangebyscore zrevrangebyscore"},
    {3, U, {0}, 1, "zadd"},
    {3, U, {0, 1, 2, 3}, 4, "bitop"},
    {3, U, {0, 1, 3, 5}, 4, "hmset"},
    {3, U, {0, 2, 3}, 3, "zinterstore zunionstore"},
    {4, 4, {0, 1, 2}, 3, "linsert"},
    {5, 7, {-1}, 1, "migrate"},
};

// The sub-commands each accepts (the empty name included where listed).
struct SubCommands {
  std::string_view command;
  std::array<std::string_view, 5> names;
  // Unused slots of `names` are empty strings, so this length keeps them from being accepted.
  // "command" has length 4 because its fourth name, the empty one, is meant.
  size_t len;
};

constexpr SubCommands kSubCommands[] = {
    {"client", {"getname", "kill", "list", "pause", "setname"}, 5},
    {"cluster", {"slots"}, 1},
    {"command", {"count", "getkeys", "info", ""}, 4},
    {"config", {"get", "resetstat", "rewrite", "set"}, 4},
    {"debug", {"object", "segfault"}, 2},
    {"object", {"refcount", "encoding", "idletime"}, 3},
    {"pubsub", {"channels", "numsub", "numpat"}, 3},
    {"script", {"exists", "flush", "kill", "load"}, 4},
};

// Matches the number of names in kGroups. It only sizes the table up front, so a stale value
// changes no entry.
constexpr size_t kCommandCount = 154;

redisCmdMapType Build() {
  struct Row {
    std::string_view name;
    const Group* group;
  };
  std::vector<Row> rows;
  for (const Group& g : kGroups) {
    std::string_view names = g.names;
    while (!names.empty()) {
      size_t blank = names.find(' ');
      // Without a further blank, `blank` is npos and substr takes the rest, the last name. The row
      // points into kGroups, which outlives it.
      rows.push_back(Row{names.substr(0, blank), &g});
      names = blank == std::string_view::npos ? std::string_view() : names.substr(blank + 1);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });

  redisCmdMapType table(kCommandCount);
  for (const Row& r : rows) {
    // Each row is made from nothing; no field carries over from the one before.
    redisCmdType cmd;
    cmd.minArgs = r.group->min_args;
    cmd.maxArgs = r.group->max_args;
    cmd.digest.assign(r.group->digest.begin(), r.group->digest.begin() + r.group->digest_len);
    for (const SubCommands& s : kSubCommands) {
      if (s.command != r.name) continue;
      // Only a command listed in kSubCommands gets a map; for the others `subCmd` stays unset,
      // which differs from an empty map.
      cmd.subCmd.emplace();
      for (size_t i = 0; i < s.len; ++i) (*cmd.subCmd)[std::string(s.names[i])] = 1;
    }
    table.emplace(std::string(r.name), std::move(cmd));
  }
  return table;
}

}  // namespace

uint32_t DigestFlags() { return digest_flags.load(); }
// Replaces the whole word, so bits absent from `flags` are cleared.
void SetDigestFlags(uint32_t flags) { digest_flags.store(flags); }

Replacer::Replacer() {
  for (size_t i = 0; i < to_.size(); ++i) to_[i] = static_cast<char>(i);
  // Only A to Z change; other bytes, those of UTF-8 sequences included, map to themselves.
  for (char c = 'A'; c <= 'Z'; ++c) to_[static_cast<unsigned char>(c)] = static_cast<char>(c - 'A' + 'a');
}

std::string Replacer::Replace(std::string_view text) const {
  std::string out(text);
  // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
  for (char& c : out) c = to_[static_cast<unsigned char>(c)];
  return out;
}

const Replacer& LowerReplacer() {
  static const Replacer r;
  return r;
}

const redisCmdMapType& Commands() {
  static const redisCmdMapType table = Build();
  return table;
}

}  // namespace bm::core::digest::redis
