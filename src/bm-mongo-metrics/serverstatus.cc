/*
 * Runs serverStatus on a session copy and decodes version, host and replica set name, refusing a
 * non-empty version that does not parse.
 */
#include "bm-mongo-metrics/serverstatus.h"

#include <string_view>

#include "core/version/version.h"
#include "kit/fmt.h"

namespace bm::bm_mongo_metrics {

kit::Result<ServerStatus> DecodeServerStatus(const mongoclient::Document& reply) {
  ServerStatus s;
  s.Version = reply["version"].StringOr();
  s.Host = reply["host"].StringOr();
  s.Repl.SetName = reply.Path("repl.setName").StringOr();
  if (!s.Version.empty()) {
    std::string_view core = s.Version;
    // Only the part before the first dash is checked: 4.4.0-rc1 is judged as 4.4.0, while the
    // record keeps the full string.
    core = core.substr(0, core.find('-'));
    if (!core::version::Version::New(core).ok()) return kit::Error(kit::Sprintf("bad version: %s", s.Version));
  }
  return s;
}

kit::Result<ServerStatus> RunServerStatus(mongoclient::SessionCopy& copy) {
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("serverStatus", 1).Finish());
  if (!reply.ok()) return reply.error();
  return DecodeServerStatus(*reply);
}

}  // namespace bm::bm_mongo_metrics
