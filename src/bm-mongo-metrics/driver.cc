/*
 * Connects the agent to MongoDB and creates its monitoring user. Both driver entry points go
 * through getDB, which dials one credential set and accepts the session only if a test command
 * works on it. SetupUser uses that once with administrator credentials and then creates or updates
 * the user. TryConnecting walks a list of variations, and each failure also decides which later
 * entries are still worth a dial.
 */
#include "bm-mongo-metrics/driver.h"

#include <chrono>

#include "bm-mongo-metrics/variables.h"
#include "kit/fmt.h"
#include "kit/scope.h"
#include "log/log.h"
#include "password/password.h"
#include "sys/ps/ps.h"

namespace bm::bm_mongo_metrics {

namespace {

using mongoclient::DocBuilder;
using mongoclient::Document;

// Server codes of createUser for a user that exists: 51003 since 4.2,
// DuplicateKey before.
constexpr int kUserExists = 51003;
constexpr int kDuplicateKey = 11000;

const std::vector<std::string>& MonitoringRoles() {
  // The vector is allocated once and never freed, so the reference stays valid even while the
  // process is exiting.
  static const auto* roles = new std::vector<std::string>{"clusterMonitor", "readAnyDatabase"};
  return *roles;
}

// Reduces a client error to the classes PruneEndpoints works with; errors that are neither a
// failed name lookup nor a refused connection become kOther.
common::ConnFailure FailureOf(const kit::Error& err) {
  switch (err.code()) {
    case mongoclient::kNameResolution: return common::ConnFailure::kNameResolution;
    case mongoclient::kConnectionRefused: return common::ConnFailure::kConnectionRefused;
    default: return common::ConnFailure::kOther;
  }
}

// Builds createUser and updateUser alike, since both take the same fields. The verb has to be the
// first field, because MongoDB reads the command name from there.
Document UserCommand(std::string_view verb, const std::string& pwd) {
  return DocBuilder()
      .String(verb, kMonitoringUser)
      .String("pwd", pwd)
      .Strings("roles", MonitoringRoles())
      .Finish();
}

}  // namespace

std::string Driver::HostType() const { return "mongo"; }

mongoclient::DialOptions DialSettings(const Credentials& c) {
  mongoclient::DialOptions o;
  o.host = common::CredValue(c, "host");
  o.port = common::CredValue(c, "port");
  o.database = common::CredValue(c, "db");
  o.user = common::CredValue(c, "user");
  o.password = common::CredValue(c, "pass");
  o.timeout = common::CredValue(c, "timeoutFast") == "true" ? std::chrono::seconds(1) : std::chrono::seconds(10);
  return o;
}

kit::Error verifyConnection(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  // Only the error matters here; the options that were read are discarded.
  return ReadOptions(copy).error();
}

kit::Result<mongoclient::SessionPtr> getDB(const Credentials& c) {
  // Set up before the dial so that the namespace switch covers both dialing and verification and
  // is undone on every return path. The switch may give back no restore function, hence the test.
  kit::ScopeExit restore([restore = sys::ps::SetDefaultNetNamespace()] {
    if (restore) restore();
  });
  log::Debugf("trying credentials: %s", common::MaskedLiteral(c));
  auto session = mongoclient::Session::Dial(DialSettings(c));
  if (!session.ok()) return session.error();
  if (kit::Error err = verifyConnection(**session)) return err;  // the session closes as it goes
  return session;
}

kit::Result<Credentials> Driver::SetupUser(const Credentials& admin, const std::string& /*binding*/) {
  log::Printf("received admin credentials, setting up a monitoring user.");
  log::Debugf("SetupUser: connecting with admin credentials");
  auto session = getDB(admin);
  if (!session.ok()) {
    return kit::Error(kit::Sprintf("error connecting to DB as admin in SetupUser: %s", session.error().message()));
  }
  log::Debugf("SetupUser: generating password for monitoring user");
  auto pwd = password::Generate(kMonitoringPasswordLength);
  if (!pwd.ok()) {
    return kit::Error(kit::Sprintf("error generating user password in SetupUser: %s", pwd.error().message()));
  }
  mongoclient::SessionCopy copy = (*session)->Copy();
  auto created = copy.RunAdmin(UserCommand("createUser", *pwd));
  // Only the two "user exists" codes lead to an update; any other failure falls through to the
  // error return below.
  if (!created.ok() && (created.error().code() == kUserExists || created.error().code() == kDuplicateKey)) {
    // Left over from a set-up whose credentials never reached the service:
    // take the user over with the new password.
    log::Printf("SetupUser: user %s exists; updating its password and roles", kMonitoringUser);
    created = copy.RunAdmin(UserCommand("updateUser", *pwd));
  }
  if (!created.ok()) {
    // The server's code is passed on with the new message, so the caller can still tell the kinds
    // of failure apart.
    return kit::Error(kit::Sprintf("error creating user in SetupUser: %s", created.error().message()),
                      created.error().code());
  }
  Credentials out{{"user", kMonitoringUser},
                  {"pass", *pwd},
                  {"host", common::CredValue(admin, "host")},
                  {"port", common::CredValue(admin, "port")}};
  log::Debugf("SetupUser: user creation complete, returning credentials.");
  return out;
}

metricagent::ConnectResult Driver::TryConnecting(const Credentials& c, const std::string& binding) {
  static const std::vector<std::string> kExtraUsers{"", "root", "admin"};
  static const std::vector<std::string> kExtraPasswords{""};
  // This value survives only if entry 0 is never dialed, for instance when the list is empty.
  kit::Error first("EOF");
  auto variations = common::PrioritizedEndpointVariations(c, binding, kExtraUsers, kExtraPasswords);
  common::VariationList list(variations.begin(), variations.end());
  for (size_t i = 0; i < list.size(); ++i) {
    // An empty slot is skipped without a dial or a log line.
    if (!list[i]) continue;
    // A copy, so the credentials used for logging and for the result do not depend on the list,
    // which is changed after a failure.
    const Credentials v = *list[i];
    auto session = getDB(v);
    // Holds the outcome of entry 0 alone. If entry 0 fails and entry 2 connects, the result
    // carries the session together with entry 0's error; if entry 0 connects, the error is empty.
    if (i == 0) first = session.ok() ? kit::Error() : session.error();
    if (session.ok()) {
      common::LogConnSuccess(v, i, common::CredValue(c, "db"), "");
      return {std::move(session).value(), first, v};
    }
    const kit::Error& err = session.error();
    // This case is recognised by the message text and not by a code, so a change of that wording
    // would send it to the endpoint pruning below.
    if (err.message().find("no reachable servers") != std::string::npos) {
      common::RemoveLaterEntries(list, i, true);
    } else {
      common::PruneEndpoints(list, i, FailureOf(err));
    }
    if (i == 0) {
      common::LogConnFailure(
          "connection failed for ",
          kit::Sprintf("; will try up to %d variations to find usable connection parameters", list.size() - 1), v,
          mongoclient::KindName(err), err);
    } else {
      common::LogConnFailure(kit::Sprintf("(variation %d) failed for ", i), "", v, mongoclient::KindName(err), err);
    }
  }
  return {nullptr, first, {}};
}

}  // namespace bm::bm_mongo_metrics
