// Whether query samples can be explained on this server: the server's version
// and the explain gate's verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/version/version.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

// Explains in "queryPlanner" mode need at least this server version and
// wire version.
inline constexpr std::string_view kMinExplainVersion = "3.0.0";
inline constexpr int64_t kMinExplainWireVersion = 3;

// The server's version from serverStatus on a copy of the session of its
// own. Never fails: a failed command (logged at DEBUG) or a version text that
// does not read (logged at WARN) gives 0.0.0.
core::version::Version getMongoVersion(const mongoclient::Session& session);

// With enable-explains "auto", a server older than 3.0.0 or below wire
// version 3 cannot explain: gives the message that says so. nullopt when
// explains may go on ("true" always lets them; "false" has nothing to gate).
std::optional<std::string> ExplainRefusal(std::string_view enable_explains, const core::version::Version& version,
                                          int64_t max_wire_version);

}  // namespace bm::bm_mongo_metrics
