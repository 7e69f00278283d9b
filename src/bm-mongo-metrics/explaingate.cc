/*
 * Reads the server's version and decides from it, together with the wire version, whether explains
 * can run, with 0.0.0 standing for a version that could not be read.
 */
#include "bm-mongo-metrics/explaingate.h"

#include "bm-mongo-metrics/serverstatus.h"
#include "kit/fmt.h"
#include "bm-mongo-metrics/text.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

using core::version::Version;

Version getMongoVersion(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto status = RunServerStatus(copy);
  copy.Close();
  if (!status.ok()) {
    log::Debugln("can't get MongoDB version:", status.error());
    // As 0.0.0 is below the minimum, an unreadable version makes ExplainRefusal refuse in "auto"
    // mode.
    return Version::Must("0.0.0");
  }
  std::string_view text = TrimSpace(status->Version);
  auto v = Version::NewGeneric(text);
  if (!v.ok()) {
    log::Warnf("can't parse MongoDB version [%s]: %v", text, v.error());
    return Version::Must("0.0.0");
  }
  return *v;
}

std::optional<std::string> ExplainRefusal(std::string_view enable_explains, const Version& version,
                                          int64_t max_wire_version) {
  if (enable_explains != "auto") return std::nullopt;
  static const Version kMin = Version::Must(kMinExplainVersion);
  // Both minimums must be met: version 3.0.0 with wire version 2 is still refused.
  if (!version.LessThan(kMin) && max_wire_version >= kMinExplainWireVersion) return std::nullopt;
  return kit::Sprintf("explain() not supported: MongoDB version %v < %v or wire protocol version %v < %v", version,
                      kMin, max_wire_version, kMinExplainWireVersion);
}

}  // namespace bm::bm_mongo_metrics
