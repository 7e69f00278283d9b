// The MongoDB connector of the agent: it names the host type, turns
// administrator credentials into a monitoring user with a random password,
// and tries a credential set in all its endpoint and credential variations
// until one gives a verified session. Also the privileges line logged once a
// session works.
//
// Everything here runs in the calling task and blocks it for as long as the
// server takes (each unreachable variation costs up to its dial timeout).
// The driver holds no state.
#pragma once

#include <memory>
#include <string>

#include "common/variations.h"
#include "kit/error.h"
#include "metricagent/connector.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

using Credentials = common::Credentials;

// The monitoring user the agent makes on the "admin" database.
inline constexpr const char* kMonitoringUser = "brackenmoor";
inline constexpr size_t kMonitoringPasswordLength = 16;

class Driver final : public metricagent::Connector {
 public:
  // "mongo".
  std::string HostType() const override;

  // Logs in with the administrator credentials (as given, no variations),
  // creates the monitoring user with a fresh password and the roles
  // clusterMonitor and readAnyDatabase, and gives its credentials: exactly
  // "user", "pass", "host" and "port". When the user already exists its
  // password and roles are updated instead, so a set-up whose credentials
  // never reached the service can be repeated. The binding is not used.
  kit::Result<Credentials> SetupUser(const Credentials& admin, const std::string& binding) override;

  // Tries the variations best first and gives the first session that works
  // with the variation that gave it; otherwise no session and the error of
  // the first variation ("EOF" when there was none). Hopeless variations are
  // pruned after each failure; every failure is logged at WARN.
  metricagent::ConnectResult TryConnecting(const Credentials& creds, const std::string& binding) override;
};

// What the client is given for one credential set: the host and port, a
// direct connection, 10 s of timeout (1 s when "timeoutFast" is exactly
// "true"), "db" as the login database, "user" and "pass".
mongoclient::DialOptions DialSettings(const Credentials& c);

// Dials one credential set and verifies the session; a session that fails
// the check is closed before this returns.
kit::Result<mongoclient::SessionPtr> getDB(const Credentials& c);

// The connection check: getCmdLineOpts on "admin" on a copy of the session.
kit::Error verifyConnection(const mongoclient::Session& session);

// Logs at INFO the users and roles of the session's login ("privileges: ..."),
// or at WARN "connectionStatus failed:" with the error.
void logPrivileges(const mongoclient::Session& session);

}  // namespace bm::bm_mongo_metrics
