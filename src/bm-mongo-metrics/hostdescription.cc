// The host's description in the service, rewritten with the server's version
// and address while it is one the service generated.
#include <string>

#include "bm-mongo-metrics/clusterrole.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

namespace {

// Descriptions the service writes for hosts it discovered; anything else was
// written by a person and stays.
bool GeneratedDescription(std::string_view d) {
  return d.find("Discovered:") != std::string_view::npos || d.starts_with("MongoDB on ");
}

}  // namespace

void updateHostDescription(const mongoclient::Session& session, ClusterRole role, api_client::Client& api,
                           uint64_t host_id, std::string_view binding) {
  auto hosts = api.Hosts.List({{{"id", kit::Sprint(host_id)}}});
  if (hosts.error) {
    log::Debugf("can't get host %d from API: %v", host_id, hosts.error);
    return;
  }
  if (hosts.status_code() != 200) {
    log::Debugf("can't get host %d from API: %d", host_id, hosts.status_code());
    return;
  }
  if (hosts.value.empty() || hosts.value.front().id != host_id) return;
  const api_client::Host& host = hosts.value.front();
  if (!GeneratedDescription(host.description)) return;

  mongoclient::SessionCopy copy = session.Copy();
  auto status = RunServerStatus(copy);
  copy.Close();
  if (!status.ok()) {
    log::Debugln("can't get MongoDB version:", status.error());
    return;
  }
  if (status->Version.empty()) {
    log::Debugln("can't get MongoDB version:");
    return;
  }
  const std::string& server_host = status->Host.empty() ? host.name : status->Host;
  std::string text = role.NameForHostDescription() + " version " + status->Version + " on " + server_host +
                     " listening on " + std::string(binding);

  api_client::HostProperties props;
  props.description = std::move(text);
  auto r = api.Hosts.ModifyProperties(host_id, props);
  if (r.error) {
    log::Debugln("can't update host description:", r.error);
  } else if (r.status_code() != 200) {
    log::Debugln("can't update host description: http status code", r.status_code());
  } else {
    log::Println("updated host's description with MongoDB version information");
  }
}

}  // namespace bm::bm_mongo_metrics
