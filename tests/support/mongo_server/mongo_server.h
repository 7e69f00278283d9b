// A loopback stand-in for a MongoDB server (mongod, replica-set member, config
// server or mongos) that speaks the real wire protocol to real clients and
// answers from a scenario file of recorded replies. Test support only.
//
// What it speaks: OP_QUERY commands on "<db>.$cmd" (answered with OP_REPLY, as
// clients send their handshake and heartbeats) and OP_MSG commands (answered
// with OP_MSG). No compression, no exhaust, no TLS. It listens on 127.0.0.1
// only, one thread per connection.
//
// What it answers:
//   - hello / isMaster / ismaster: built from the scenario's profile;
//   - saslStart / saslContinue: SCRAM-SHA-1 and SCRAM-SHA-256 computed live
//     against the scenario's users and those added by createUser;
//   - getnonce: a random nonce up to wire version 18, code 59 after;
//   - with auth on, an unauthenticated connection gets code 13 for every
//     command but the few a real server allows before login (hello, isMaster,
//     saslStart, saslContinue, ping, buildInfo, connectionStatus, endSessions,
//     logout);
//   - the scenario's commands (first rule that fits name, database and match);
//   - built-ins where the scenario has no rule: ping, endSessions,
//     killCursors, logout, connectionStatus (the connection's real login),
//     createUser (the user can log in at once), find (from the scenario's
//     collections), getMore (only made-up listings leave cursors open);
//   - every other command: code 59 CommandNotFound.
// The scenario format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace bm::testing::mongo_server {

// Faults the server can act out.
enum class FaultMode {
  kNone,
  // The server is down: open connections are dropped and new ones refused
  // (the listening socket is closed, so clients see "connection refused").
  kRefuse,
  // Requests are read but never answered.
  kSilent,
  // Half of the reply is written, then the connection is closed.
  kCloseMidReply,
};

struct Fault {
  FaultMode mode = FaultMode::kNone;
  // For kSilent and kCloseMidReply: the command it applies to; empty means
  // every message, the handshake included.
  std::string command;
};

// "none", "refuse", "silent", "close-mid-reply".
kit::Result<FaultMode> ParseFaultMode(std::string_view text);

// One command as the server received it.
struct JournalEntry {
  uint64_t seq = 0;         // 1, 2, ... in order of arrival over all connections
  uint64_t connection = 0;  // the connection's id (also its hello "connectionId")
  std::string op;           // "OP_MSG" or "OP_QUERY"
  std::string db;
  std::string command;      // the command's name (its first key)
  std::string user;         // "name@db" of the connection's login; empty before it
  // The command document in canonical extended JSON, with password and SASL
  // payload values replaced by "<redacted>".
  std::string body;

  // The entry as one line of JSON (no line break): the fields above under
  // the keys "seq", "conn", "op", "db", "command", "user" and "body".
  std::string ToJsonLine() const;
};

struct Options {
  // 0 picks a free port.
  uint16_t port = 0;
  // When not empty, every journal entry is also appended to this file as a
  // JSON line ("-" is standard output).
  std::string journal_path;
  // The newest entries kept in memory; older ones are dropped.
  size_t journal_limit = 100000;
  // The clock of the scenario's "delayMs" (none: the real one). With a test's
  // clock a held answer goes out when the test moves the clock past its
  // delay, so the client's own readings of that clock see exactly the delay.
  // It must outlive the server.
  kit::Clock* clock = nullptr;
};

// A running server. Start it from a scenario file; it serves until Stop() or
// destruction, both of which close every connection and join every thread.
// All member functions are safe to call from any thread.
class Server {
 public:
  static kit::Result<std::unique_ptr<Server>> Start(const std::string& scenario_path,
                                                    const Options& options = {});
  // A scenario given as JSON text; "replyFile" names are resolved against base_dir.
  static kit::Result<std::unique_ptr<Server>> StartFromJson(std::string_view scenario_json,
                                                            const std::string& base_dir,
                                                            const Options& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  uint16_t port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

  std::vector<JournalEntry> Journal() const;
  // Only the entries of one command.
  std::vector<JournalEntry> Journal(std::string_view command) const;
  void ClearJournal();

  // Switches to a fault mode (kNone ends the fault). Leaving kRefuse listens
  // again on the same port; that fails only when another process took it.
  [[nodiscard]] kit::Error SetFault(const Fault& fault);
  size_t OpenConnections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  static kit::Result<std::unique_ptr<Server>> Launch(kit::Result<std::unique_ptr<Impl>> impl);
  std::unique_ptr<Impl> impl_;
};

// The folder of the committed scenario files, for tests of other modules.
std::string ScenarioDir();
// ScenarioDir() + "/" + name.
std::string ScenarioPath(std::string_view name);

}  // namespace bm::testing::mongo_server
