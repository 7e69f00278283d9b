// The variables poller: slowly changing facts about the server (its build,
// its command line, its replica-set membership) as flat maps of texts. The
// host's map goes to the variables sender every update; on the primary of a
// replica set the set's own variables go straight to the service, under the
// set's cluster id, whenever they change.
//
// The readers below also serve the connection check (ReadOptions). Records
// are plain values; the poller is one task with its own session copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bm-mongo-metrics/clusterrole.h"
#include "common/sendstuff/sendstuff.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

using Vars = std::map<std::string, std::string>;

// The reply of buildInfo.
struct BuildInfo {
  std::string Version;           // "version"
  std::string GitVersion;        // "gitVersion"
  std::string OpenSSLVersion;    // "OpenSSLVersion"
  std::string SysInfo;           // "sysInfo"
  std::string LoaderFlags;       // "loaderFlags"
  std::string CompilerFlags;     // "compilerFlags"
  std::string Allocator;         // "allocator"
  std::vector<int64_t> VersionArray;  // "versionArray"
  std::string JavascriptEngine;  // "javascriptEngine"
  int64_t Bits = 0;              // "bits"
  bool Debug = false;            // "debug"
  int64_t MaxBsonObjectSize = 0;  // "maxBsonObjectSize"
  int64_t Ok = 0;                // "ok"

  void LoadToMap(Vars& vars) const;
};

// The reply of getCmdLineOpts.
struct CmdLineOpts {
  std::vector<std::string> Argv;  // "argv"
  mongoclient::Document Parsed;   // "parsed"; empty when absent
  int64_t Ok = 0;                 // "ok"

  void LoadToMap(Vars& vars) const;
};

struct ReplSetStatusMember {
  int64_t ID = 0;         // "_id"
  std::string Name;       // "name", host:port
  int64_t Health = 0;     // "health"
  int64_t State = 0;      // "state"; 1 is primary
  std::string StateStr;   // "stateStr"
  int64_t Uptime = 0;     // "uptime"; not in the JSON form
  bool Self = false;      // "self"
};

// The reply of replSetGetStatus.
struct ReplSetStatus {
  std::string Set;                // "set"
  int64_t Date = 0;               // "date", ms since the epoch; not in the JSON form
  int64_t MyState = 0;            // "myState"
  int64_t Term = 0;               // "term"
  int64_t HeartbeatIntervalMillis = 0;  // "heartbeatIntervalMillis"
  std::optional<std::vector<ReplSetStatusMember>> Members;  // "members"; null when absent
  int64_t Ok = 0;                 // "ok"

  // Compact JSON: set, myState, term, heartbeatIntervalMillis, members
  // (_id, name, health, state, stateStr, self), ok.
  kit::Result<std::string> ToJson() const;
  // "repl_set_status" (the JSON form; left out, with a warning, when it
  // cannot be written) and "repl_set_name".
  void LoadToMap(Vars& vars) const;
};

struct ReplSetConfigMember {
  int64_t ID = 0;            // "_id"
  std::string Host;          // "host", host:port
  bool ArbiterOnly = false;  // "arbiterOnly"
  bool BuildIndexes = false;  // "buildIndexes"
  bool Hidden = false;       // "hidden"
  int64_t Priority = 0;      // "priority"
  std::optional<mongoclient::Document> Tags;  // "tags"
  int64_t SlaveDelay = 0;    // "slaveDelay"
  int64_t Votes = 0;         // "votes"
};

struct ReplSetSettings {
  bool ChainingAllowed = false;          // "chainingAllowed"
  int64_t HeartbeatIntervalMillis = 0;   // "heartbeatIntervalMillis"
  int64_t HeartbeatTimeoutSecs = 0;      // "heartbeatTimeoutSecs"
  int64_t ElectionTimeoutMillis = 0;     // "electionTimeoutMillis"
  int64_t CatchUpTimeoutMillis = 0;      // "catchUpTimeoutMillis"
  std::optional<mongoclient::Document> GetLastErrorModes;     // "getLastErrorModes"
  std::optional<mongoclient::Document> GetLastErrorDefaults;  // "getLastErrorDefaults"
  std::string ReplicaSetId;              // "replicaSetId" as 24 hex digits; "" when absent
};

// The "config" document of replSetGetConfig's reply.
struct ReplSetConfig {
  std::string ID;                // "_id"
  int64_t Version = 0;           // "version"
  int64_t ProtocolVersion = 0;   // "protocolVersion"
  bool WriteConcernMajorityJournalDefault = false;  // "writeConcernMajorityJournalDefault"
  bool Configsvr = false;        // "configsvr"
  std::optional<std::vector<ReplSetConfigMember>> Members;  // "members"; null when absent
  ReplSetSettings Settings;      // "settings", written as "Settings"

  kit::Result<std::string> ToJson() const;
};

// Name lookups the poller makes; the system resolver unless replaced.
struct NameResolver {
  std::function<kit::Result<std::vector<std::string>>(const std::string& address)> reverse;
  std::function<kit::Result<std::string>(const std::string& host)> canonical;
};
NameResolver SystemResolver();

// Whether a host name is an alias: false for an address; otherwise whether
// its canonical name (without trailing dots) differs from it, byte for byte.
kit::Result<bool> isCNAME(const std::string& host, const NameResolver& resolver);

// "repl_set_members_count", "repl_set_config" and one
// "repl_set_member_<_id>_is_cname" per member whose host could be checked.
void LoadConfigToMap(const ReplSetConfig& config, Vars& vars, const NameResolver& resolver);

// The records of the replies (of replSetGetConfig: its "config" document).
// Fields of another type read as their zero value.
BuildInfo BuildInfoFrom(const mongoclient::Document& reply);
CmdLineOpts CmdLineOptsFrom(const mongoclient::Document& reply);
ReplSetStatus ReplSetStatusFrom(const mongoclient::Document& reply);
ReplSetConfig ReplSetConfigFrom(mongoclient::DocView config);

// The commands, on "admin". A refused command gives the client's error (a
// server error carries the server's code and message); a reply whose "ok"
// is not 1 gives "error running <command>, ok=<n>".
kit::Result<BuildInfo> ReadBuildInfo(mongoclient::SessionCopy& session);
kit::Result<CmdLineOpts> ReadOptions(mongoclient::SessionCopy& session);
kit::Result<ReplSetConfig> ReadReplSetConfig(mongoclient::SessionCopy& session);
kit::Result<ReplSetStatus> ReadReplSetStatus(mongoclient::SessionCopy& session);

// Writes `value` under `name` into `vars`, documents and arrays flattened
// (name_key, name_0, ..., name_count), and gives the number of entries
// written. Dates, nulls and types without a plain text form write nothing.
int addOptions(const mongoclient::Value& value, const std::string& name, Vars& vars);

// The text of a double in the variables: the shortest that reads back the
// same, in exponent form below 1e-4 and from 1e6 up; "+Inf", "-Inf", "NaN".
std::string FormatOptionDouble(double v);

// The poller's readers for one task run.
struct VariableChecker {
  std::function<kit::Result<BuildInfo>(mongoclient::SessionCopy&)> readBuildInfo = ReadBuildInfo;
  std::function<kit::Result<CmdLineOpts>(mongoclient::SessionCopy&)> readOptions = ReadOptions;
  std::function<kit::Result<ReplSetConfig>(mongoclient::SessionCopy&)> readReplSetConfig = ReadReplSetConfig;
  std::function<kit::Result<ReplSetStatus>(mongoclient::SessionCopy&)> readReplSetStatus = ReadReplSetStatus;
  // Roles 1 and 2; cleared for the rest of the run when the server says
  // replication is not enabled (code 76).
  bool replicationEnabled = false;
};

struct VariablesPass {
  Vars host;
  // Only on the primary of a replica set.
  std::optional<Vars> replset;
};

// One pass. `enable_replset` is the option of that name.
kit::Result<VariablesPass> doGetVariables(VariableChecker& checker, mongoclient::SessionCopy& session,
                                          bool enable_replset, const NameResolver& resolver);

// Whether the tick at Unix second `second` runs a pass, with a pass every
// `every` seconds: on the first tick, then when `every` divides the second.
// A negative period acts like its magnitude; 0 means every tick.
bool VariablesDue(int64_t second, int64_t every, bool first);

// What the poller needs besides its session; the process's own by default.
struct VariablesSettings {
  int64_t every;                 // update-variables
  bool enable_replset;           // enable-replset
  const ClusterNameIDCache* clusters;
  common::sendstuff::VariablesClient* service;  // reports the replica set's variables
  NameResolver resolver;
};

// The poller's body on explicit settings; returns when `ticks` is closed.
void RunVariablesPoller(kit::Chan<Vars>& vars, const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks,
                        ClusterRole role, const VariablesSettings& settings);

// The poller as the agent starts it: the options, the process's cluster
// cache and service client, the system resolver.
void getVariables(kit::Chan<Vars>& vars, const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks,
                  ClusterRole role);

}  // namespace bm::bm_mongo_metrics
