// What a database driver gives the connection loop: the host type it asks the
// service about, the set-up of a monitoring user from administrator
// credentials, and the try of one credential set (with whatever variations
// the driver makes of it) that yields a working session.
//
// The loop calls a connector from its one task; an implementation needs no
// lock of its own. Results are plain values: nothing handed back refers to
// the connector.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kit/error.h"

namespace bm::mongoclient {
class Session;  // mongoclient/mongoclient.h
}  // namespace bm::mongoclient

namespace bm::metricagent {

// Credential keys as the service and the credentials file give them: "host",
// "port", "user", "pass", "db", "source", "source_db", "root", "timeoutFast",
// and any other key, which travels unchanged. An absent key reads as "".
using Credentials = std::map<std::string, std::string>;

// The long-lived database session. The loop only tests it for null and hands
// it on; the holder keeps it for the life of the process and gives copies of
// it to workers (mongoclient::Session::Copy).
using Session = std::shared_ptr<mongoclient::Session>;

struct ConnectResult {
  Session session;    // set exactly when a connection works
  kit::Error error;   // why nothing worked; read only when session is null
  Credentials creds;  // the credential set that worked (empty otherwise)
};

class Connector {
 public:
  virtual ~Connector() = default;

  // Sent with every credential request and update of the service ("mongo").
  virtual std::string HostType() const = 0;

  // Administrator credentials in, the monitoring user's credentials out. On
  // error nothing was handed back; whatever the driver made on the server is
  // its own business (it must be safe to call again on the next pass).
  // `binding` is the normalised binding list of the options.
  [[nodiscard]] virtual kit::Result<Credentials> SetupUser(const Credentials& admin,
                                                           const std::string& binding) = 0;

  // Tries the credentials (and the driver's variations of them). Blocks for
  // as long as the tries take; never ends the process.
  [[nodiscard]] virtual ConnectResult TryConnecting(const Credentials& creds,
                                                    const std::string& binding) = 0;
};

}  // namespace bm::metricagent
