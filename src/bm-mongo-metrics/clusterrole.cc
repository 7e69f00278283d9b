/*
 * Works out the server's role with up to two probes and holds the role texts and the name-to-id
 * cache. GetClusterRole asks about a router first and returns at once if it finds one; otherwise
 * the config-server probe decides. The highest wire version comes from the first probe alone.
 */
#include "bm-mongo-metrics/clusterrole.h"

#include "bm-mongo-metrics/config-server/config-server.h"
#include "bm-mongo-metrics/router/router.h"
#include "kit/fmt.h"
#include "kit/panic.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

namespace {

struct RoleTexts {
  const char* service;
  const char* description;
};

// Roles 1..3 in order.
constexpr RoleTexts kRoleTexts[] = {{"mongod", "MongoDB"}, {"config-server", "MongoCS"}, {"mongos", "MongoS"}};

const RoleTexts& TextsOf(int32_t value) {
  // Guards the array index below: role 1 reads entry 0, role 3 entry 2, and role 0 panics.
  if (value < 1 || value > 3) throw kit::Panic(kit::Sprintf("unknown cluster role: %d", value));
  return kRoleTexts[value - 1];
}

}  // namespace

std::string ClusterRole::String() const { return TextsOf(value_).service; }

std::string ClusterRole::NameForHostDescription() const { return TextsOf(value_).description; }

void ClusterNameIDCache::SetID(const std::string& name, uint64_t id) {
  std::lock_guard lock(mu_);
  ids_[name] = id;
}

std::optional<uint64_t> ClusterNameIDCache::GetID(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(name);
  // A missing name gives nullopt, which callers can tell from a stored id of 0.
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

ClusterNameIDCache& ClusterNames() {
  static ClusterNameIDCache* cache = new ClusterNameIDCache();  // never destroyed: workers may outlive main
  return *cache;
}

RoleProbe GetClusterRole(const mongoclient::Session& session) {
  int64_t wire = 0;
  bool mongod = false;
  auto router = router::IsMongoRouter(session);
  if (!router.ok()) {
    // The second probe still runs, so a config server can be recognised even now, with wire
    // version 0.
    log::Warnln("Error determining mongod/s instance type:", router.error());
  } else if (router->router) {
    log::Println("Connected to a mongos instance. Max wire version", router->max_wire_version);
    return {kRoleMongos, router->max_wire_version};
  } else {
    wire = router->max_wire_version;
    mongod = true;
  }

  auto configsvr = config_server::IsMongoConfigServer(session);
  if (!configsvr.ok()) {
    log::Warnln("Error determining mongod instance type:", configsvr.error());
    return {kRoleNone, wire};
  }
  if (*configsvr) {
    log::Println("Connected to a mongo config-server instance. Max wire version", wire);
    return {kRoleConfigServer, wire};
  }
  log::Println("Connected to a mongod. Max wire version", wire);
  // Role 1 needs both probes to succeed; if the first failed, `mongod` is still false and the role
  // stays undetermined.
  return {mongod ? kRoleMongod : kRoleNone, wire};
}

}  // namespace bm::bm_mongo_metrics
