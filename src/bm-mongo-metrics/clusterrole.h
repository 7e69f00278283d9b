// What kind of MongoDB process the agent watches (its cluster role), and the
// registration of the host's replica set and sharded cluster with the
// service, with the process-wide cache of cluster names and their service
// ids. Also the update of the host's description in the service.
//
// Role detection, registration and the description update run once, in the
// main task, right after connecting; each works on session copies of its own
// and blocks for as long as the server and the service take. Failures are
// logged and absorbed; nothing here ends the process or retries.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/api-client.h"
#include "bm-mongo-metrics/jsontext.h"
#include "bm-mongo-metrics/serverstatus.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

// The kind of MongoDB process: 0 not determined, 1 mongod, 2 config server,
// 3 mongos router.
class ClusterRole {
 public:
  constexpr ClusterRole() = default;
  constexpr explicit ClusterRole(int32_t value) : value_(value) {}
  constexpr int32_t value() const { return value_; }
  // The texts exist for roles 1..3 only: any other role is a programming
  // error and panics with "unknown cluster role: <n>".
  // For the service: "mongod", "config-server", "mongos".
  std::string String() const;
  // For the host description: "MongoDB", "MongoCS", "MongoS".
  std::string NameForHostDescription() const;
  friend constexpr bool operator==(ClusterRole, ClusterRole) = default;

 private:
  int32_t value_ = 0;
};

inline constexpr ClusterRole kRoleNone{0};
inline constexpr ClusterRole kRoleMongod{1};
inline constexpr ClusterRole kRoleConfigServer{2};
inline constexpr ClusterRole kRoleMongos{3};

// Cluster and replica-set names and the ids the service gave them. Entries
// are added and replaced, never removed. Thread-safe: one mutex guards every
// read and write, and nothing else is locked while it is held.
class ClusterNameIDCache {
 public:
  void SetID(const std::string& name, uint64_t id);
  // nullopt when the name was never registered.
  std::optional<uint64_t> GetID(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> ids_;
};

// The process's cache: written by the registration, read by the variables
// poller.
ClusterNameIDCache& ClusterNames();

struct RoleProbe {
  ClusterRole role;
  int64_t max_wire_version = 0;
};

// Asks the server what it is: first isMaster (a router answers "isdbgrid"),
// then replSetGetStatus (a config server answers "configsvr": true). Logs
// what it found, or at WARN why it could not tell. A failed probe gives role
// 0: a server that refuses replSetGetStatus (a standalone mongod) counts as
// undetermined, and so does one whose isMaster failed.
RoleProbe GetClusterRole(const mongoclient::Session& session);

// The "config"."version" document.
struct ConfigVersion {
  std::string ClusterId;  // "clusterId" as 24 lower-case hex digits; "" when absent
};

// The reply of shardingState; only the cluster id is used.
struct ShardingState {
  bool Enabled = false;       // "enabled"
  std::string ConfigServer;   // "configServer"
  std::string ShardName;      // "shardName"
  std::string ShardHost;      // "shardHost"
  std::string ClusterId;      // "clusterId" as hex; "" when absent
};

// What the registration needs of the server and the service.
class ClusterInfo {
 public:
  virtual ~ClusterInfo() = default;
  virtual kit::Result<ConfigVersion> GetConfigVersion() = 0;
  virtual kit::Result<ServerStatus> GetServerStatus() = 0;
  virtual kit::Result<ShardingState> GetShardingState() = 0;
  // Registers `name` as a cluster whose member is `parent` (a host id or a
  // cluster id) and gives the cluster's id.
  virtual kit::Result<uint64_t> SetAPICluster(uint64_t parent, std::string_view name) = 0;
};

// ClusterInfo over one session copy, the service's hosts operations and a
// cache, which SetAPICluster fills. Used by one task.
class ClusterIDManager final : public ClusterInfo {
 public:
  ClusterIDManager(mongoclient::SessionCopy& session, api_client::Client& api, ClusterNameIDCache& cache)
      : session_(session), api_(api), nameIDCache_(cache) {}
  kit::Result<ConfigVersion> GetConfigVersion() override;
  kit::Result<ServerStatus> GetServerStatus() override;
  kit::Result<ShardingState> GetShardingState() override;
  // SetCluster of the service; the id is cached under `name` on success.
  kit::Result<uint64_t> SetAPICluster(uint64_t parent, std::string_view name) override;

 private:
  mongoclient::SessionCopy& session_;
  api_client::Client& api_;
  ClusterNameIDCache& nameIDCache_;
};

// Registers the replica set (roles 1 and 2) with `host_id` as member, then
// the sharded cluster: for role 1 the one named by shardingState (when there
// is one) with the replica set as member; for roles 2 and 3 the one named by
// config.version, with the replica set (role 2) or the host (role 3) as
// member. The first failing step ends it with its error; the steps before it
// stay in force. Role 0 registers nothing.
[[nodiscard]] kit::Error setClusterID(ClusterRole role, ClusterInfo& info, uint64_t host_id);

// The main task's registration: setClusterID on a session copy of its own
// with the process's cache (or `cache`); failures logged at WARN.
void updateClusterRegistration(const mongoclient::Session* session, ClusterRole role, api_client::Client& api,
                               uint64_t host_id, ClusterNameIDCache& cache = ClusterNames());

// Replaces the host's description with "<name> version <v> on <host>
// listening on <binding>" when the service generated the current one
// (it holds "Discovered:" or begins with "MongoDB on "); a description that
// someone wrote is left alone. Roles 1..3 only.
void updateHostDescription(const mongoclient::Session& session, ClusterRole role, api_client::Client& api,
                           uint64_t host_id, std::string_view binding);

}  // namespace bm::bm_mongo_metrics
