// A scenario: the server profile, users, command rules and collections the
// stand-in serves (format in README.md). Loaded once; afterwards only the
// scripts' positions change, under their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "support/mongo_server/bson_util.h"
#include "support/mongo_server/mongo_server.h"
#include "support/mongo_server/scram.h"

namespace bm::testing::mongo_server {

enum class Role { kStandalone, kPrimary, kSecondary, kConfigServer, kMongos };

struct Profile {
  Role role = Role::kStandalone;
  int32_t min_wire = 0;
  int32_t max_wire = 8;
  // Replica-set fields (primary, secondary, config server).
  std::string set_name;
  int32_t set_version = 1;
  std::vector<std::string> hosts;
  std::vector<std::string> arbiters;
  std::string me;
  std::string primary;

  bool replica() const {
    return role == Role::kPrimary || role == Role::kSecondary || role == Role::kConfigServer;
  }
  bool writable() const { return role != Role::kSecondary; }
};

// A listing of collections made up on the spot (a server with more of them
// than a file should hold): `count` collections named `prefix` followed by
// 0, 1, ..., served `batch` at a time through a cursor that getMore follows.
struct Listing {
  uint64_t count = 0;
  std::string prefix;
  uint64_t batch = 0;
};

// One answer of a script.
struct Step {
  enum class Kind { kReply, kError, kDocs, kListing };
  Kind kind = Kind::kReply;
  BsonPtr doc;  // kReply: the reply; kDocs: the documents as a BSON array
  int32_t code = 0;
  std::string errmsg;
  std::string code_name;
  Listing listing;  // kListing
  uint64_t times = 1;  // answers given before the next step; the last step repeats
  uint32_t delay_ms = 0;  // the answer waits this long (a slow server)
};

// Answers in order over time: each step serves `times` requests, the last
// one every request after that. Shared by all connections.
class Script {
 public:
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}
  const Step& Next();

 private:
  std::mutex mu_;
  const std::vector<Step> steps_;
  size_t index_ = 0;
  uint64_t served_ = 0;
};

struct CommandRule {
  std::string name;
  std::string db;  // "*" matches any database
  BsonPtr match;   // optional equality filter on the command's fields
  std::unique_ptr<Script> script;
};

struct CollectionRule {
  std::string ns;
  std::unique_ptr<Script> script;
};

struct UserSpec {
  std::string user;
  std::string db;
  std::string pwd;
  BsonPtr roles;  // array of {role, db}
  std::vector<scram::Mech> mechs;
};

struct Scenario {
  std::string description;
  Profile profile;
  bool auth = false;
  std::vector<UserSpec> users;
  std::vector<CommandRule> commands;
  std::vector<CollectionRule> collections;
  Fault fault;

  // The first rule for this command name and database whose match fits.
  const CommandRule* FindCommand(std::string_view name, std::string_view db, const bson_t* cmd) const;
  const CollectionRule* FindCollection(std::string_view ns) const;
};

kit::Result<std::unique_ptr<Scenario>> LoadScenario(const std::string& path);
// Scenario files and the reply files they name are extended JSON plus one
// form of their own: {"$stringBytes": "<hex>"} is a BSON string of exactly
// those bytes, which JSON text cannot carry (invalid UTF-8, an embedded NUL).
kit::Result<std::unique_ptr<Scenario>> ParseScenario(std::string_view json, const std::string& base_dir);

// `doc` with every {"$stringBytes": "<hex>"} document, at any depth, turned
// into a string of those bytes; an error names the path of bad hex, from
// `where` on.
kit::Result<BsonPtr> ExpandStringBytes(const bson_t* doc, const std::string& where);

// The error reply of a real server: {ok: 0.0, errmsg, code, codeName}. An
// empty code name is taken from the table of known codes.
BsonPtr ErrorReply(int32_t code, std::string_view errmsg, std::string_view code_name = {});

// Copies `doc` with the edits applied: `set` maps dotted paths (array
// elements by index) to new values, `unset` lists paths to remove. A path to
// remove that does not exist is an error.
kit::Result<BsonPtr> ApplyEdits(const bson_t* doc, const bson_t* set, const std::vector<std::string>& unset);

}  // namespace bm::testing::mongo_server
