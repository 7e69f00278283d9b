// Registration of the host's replica set and sharded cluster with the service.
#include <string>

#include "bm-mongo-metrics/clusterrole.h"
#include "kit/fmt.h"
#include "bm-mongo-metrics/text.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

// An empty filter takes whichever document of config.version comes first. A failed query and an
// empty collection both end as errors, the latter as "not found", so a caller that gets a value
// knows the document existed.
kit::Result<ConfigVersion> ClusterIDManager::GetConfigVersion() {
  auto doc = session_.FindOne("config", "version", mongoclient::Document());
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return kit::Error("not found");
  return ConfigVersion{ObjectIdHex((**doc)["clusterId"])};
}

kit::Result<ServerStatus> ClusterIDManager::GetServerStatus() { return RunServerStatus(session_); }

kit::Result<ShardingState> ClusterIDManager::GetShardingState() {
  auto reply = session_.RunAdmin(mongoclient::DocBuilder().Int32("shardingState", 1).Finish());
  if (!reply.ok()) return reply.error();
  ShardingState s;
  s.Enabled = (*reply)["enabled"].BoolOr(false);
  s.ConfigServer = (*reply)["configServer"].StringOr();
  s.ShardName = (*reply)["shardName"].StringOr();
  s.ShardHost = (*reply)["shardHost"].StringOr();
  s.ClusterId = ObjectIdHex((*reply)["clusterId"]);
  return s;
}

// The name goes into the cache only after the service has accepted it, so a failed call leaves the
// cache as it was.
kit::Result<uint64_t> ClusterIDManager::SetAPICluster(uint64_t parent, std::string_view name) {
  auto r = api_.Hosts.SetCluster(parent, name);
  if (r.error) return r.error;
  auto id = static_cast<uint64_t>(r.value);  // the client refuses negative ids
  nameIDCache_.SetID(std::string(name), id);
  return id;
}

// Registers from the inside out, because each returned ID is the parent of the next level. A
// mongod or config server goes host, replica set, cluster; a mongos goes straight from host to
// cluster. The first error ends the run, and levels registered before it stay registered.
kit::Error setClusterID(ClusterRole role, ClusterInfo& info, uint64_t host_id) {
  uint64_t replicaSetID = 0;
  if (role == kRoleMongod || role == kRoleConfigServer) {
    auto status = info.GetServerStatus();
    if (!status.ok()) return status.error();
    std::string name(TrimSpace(status->Repl.SetName));
    log::Printf("detected replica set %s", name);
    auto id = info.SetAPICluster(host_id, name);
    if (!id.ok()) return id.error();
    replicaSetID = *id;
    log::Printf("set replica set to %s (ID %d)", name, replicaSetID);
  }
  if (role == kRoleMongod) {
    auto sharding = info.GetShardingState();
    if (!sharding.ok()) return sharding.error();
    // No cluster ID means the mongod is not part of a sharded cluster. That is a normal outcome,
    // so the replica set registration above stands and success is returned.
    if (sharding->ClusterId.empty()) return {};
    const std::string& hex = sharding->ClusterId;
    log::Printf("detected cluster ID %s", hex);
    auto id = info.SetAPICluster(replicaSetID, hex);
    if (!id.ok()) return id.error();
    log::Printf("set cluster to %s (ID %d)", hex, *id);
  }
  if (role == kRoleConfigServer || role == kRoleMongos) {
    auto version = info.GetConfigVersion();
    if (!version.ok()) return version.error();
    const std::string& hex = version->ClusterId;
    log::Printf("detected cluster ID %s", hex);
    // Zero means no replica set was registered. A mongos skips the first block and so hangs its
    // cluster under the host; a config server passes the ID it got there.
    auto id = info.SetAPICluster(replicaSetID != 0 ? replicaSetID : host_id, hex);
    if (!id.ok()) return id.error();
    log::Printf("set cluster to %s (ID %d)", hex, *id);
  }
  return {};
}

// Failures end in the log and are not handed to the caller, which gets no sign of whether
// registration took place.
void updateClusterRegistration(const mongoclient::Session* session, ClusterRole role, api_client::Client& api,
                               uint64_t host_id, ClusterNameIDCache& cache) {
  if (session == nullptr) {
    log::Warnln("Unable to set cluster ID: session is nil");
    return;
  }
  mongoclient::SessionCopy copy = session->Copy();  // given back when it goes out of scope
  ClusterIDManager manager(copy, api, cache);
  if (kit::Error err = setClusterID(role, manager, host_id)) log::Warnln("Unable to set cluster ID:", err);
}

}  // namespace bm::bm_mongo_metrics
