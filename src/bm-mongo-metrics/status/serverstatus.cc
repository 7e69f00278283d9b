/*
 * Fetches a serverStatus reply and decodes the few members the agent decides on. RunServerStatus
 * sends the command and passes client errors through; DecodeServerStatus checks "ok" first, then
 * the version, and only then fills the rest. The whole reply travels on inside the result, for the
 * metrics that are read from it later.
 */
#include <string_view>

#include "bm-mongo-metrics/status/read.h"
#include "bm-mongo-metrics/status/status.h"
#include "core/version/version.h"
#include "kit/fmt.h"

namespace bm::bm_mongo_metrics::status {

using core::version::Version;
using namespace detail;

kit::Result<ServerStatus> DecodeServerStatus(mongoclient::Document reply) {
  // The members read here, found in one pass over the reply.
  enum : size_t { kOk, kVersion, kHost, kUptime, kConnections, kRepl, kLocks, kCount };
  static constexpr std::string_view kKeys[kCount] = {"ok", "version", "host", "uptime", "connections", "repl", "locks"};
  Value v[kCount];
  Collect(reply.view(), kKeys, [](std::string_view k) { return k; }, v);

  ServerStatus s;
  s.Ok = ToInt(v[kOk]);
  if (s.Ok != 1) {
    // The server's own message (any key or value) tells a missing privilege.
    const auto bytes = reply.bytes();
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return kit::Error(std::string(raw.find("authoriz") != std::string_view::npos ? kErrUnauthorized : kErrRunning));
  }
  s.Version = std::string(v[kVersion].AsString().value_or(""));
  // "3.0.0-rc1" is cut to "3.0.0", so a pre-release of 3.0.0 counts as 3.0.0 in the lock check
  // below. Without a "-", find gives npos and the whole text is kept.
  const std::string_view core = std::string_view(s.Version).substr(0, s.Version.find('-'));
  const auto version = Version::New(core);
  if (!version.ok()) return kit::Error(kit::Sprintf("bad version: %s", s.Version));
  s.Host = std::string(v[kHost].AsString().value_or(""));
  s.Uptime = ToInt(v[kUptime]);
  if (IsDoc(v[kConnections])) {
    const DocView conns = *v[kConnections].AsDoc();
    s.Connections.Current = ToInt(Last(conns, "current"));
    s.Connections.Available = ToInt(Last(conns, "available"));
  }
  if (IsDoc(v[kRepl])) s.Repl.SetName = std::string(Last(*v[kRepl].AsDoc(), "setName").AsString().value_or(""));
  // With no "locks" document the mode stays kNone, whatever the version.
  if (IsDoc(v[kLocks])) {
    static const Version k30 = Version::Must("3.0.0");
    s.LocksVersion = version->LessThan(k30) ? LockMode::kV24 : LockMode::kV30;
  }
  // Moved last, because the values in v were collected from this reply and are read up to here.
  s.Reply = std::move(reply);
  return s;
}

kit::Result<ServerStatus> RunServerStatus(mongoclient::SessionCopy& copy) {
  static const mongoclient::Document kCommand = mongoclient::DocBuilder().Int32("serverStatus", 1).Finish();
  auto reply = copy.RunForReply("admin", kCommand);
  if (!reply.ok()) return reply.error();
  return DecodeServerStatus(std::move(*reply));
}

}  // namespace bm::bm_mongo_metrics::status
