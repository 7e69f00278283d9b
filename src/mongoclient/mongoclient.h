// The agent's one way to a MongoDB server, over the C driver (libmongoc 1.23).
//
// A Session is the long-lived connection to one server: a client pool made
// from one URI, shared by every task. A SessionCopy is one client taken from
// that pool for one task, given back when the copy is closed or destroyed.
// After a failed command nothing needs refreshing: the driver reconnects by
// itself on the next one.
//
// Errors are kit::Error values. A command the server refused carries the
// server's own code (read from its reply, e.g. 13 unauthorized, 59 unknown
// command, 26 namespace not found) and its errmsg. Failures on our side carry
// one of the negative codes below. When no server could be reached, the text
// ends with "no reachable servers".
//
// The driver refuses servers older than MongoDB 3.6 (wire version 6); such a
// server gives kUnsupportedServer with a text that says so.
//
// Threads: Session is safe from any thread. A SessionCopy belongs to one task
// at a time. Documents are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/document.h"

struct _mongoc_client_t;  // the C driver's client, kept out of this header

namespace bm::mongoclient {

// Codes of failures on the client's side (the server's codes are positive).
enum ClientCode : int {
  kUnreachable = -1,         // server selection failed; text ends "no reachable servers"
  kNameResolution = -2,      // as kUnreachable, the cause a failed name resolution
  kConnectionRefused = -3,   // as kUnreachable, the cause a refused connection
  kAuthFailed = -4,          // the login was refused or could not be completed
  kUnsupportedServer = -5,   // wire version below 6 (older than MongoDB 3.6)
  kNetwork = -6,             // a connection broke or timed out during a command
  kBadReply = -7,            // the server's reply could not be read
  kInvalidArgument = -8,     // a host, port, name or option that cannot be used
  kClosed = -9,              // the copy was closed, or no client could be taken
  kTooManyDocuments = -10,   // a result exceeded the caller's bound
};

// True for the three kUnreachable codes.
bool IsUnreachable(const kit::Error& err);
// A short name of the error's kind for log lines: "ServerError",
// "ServerSelectionError", "AuthError", "NetworkError", "ClientError", ...
std::string_view KindName(const kit::Error& err);

// What to dial. The password is only handed to the driver; nothing here
// logs or prints it.
struct DialOptions {
  // A host name, an IPv4 address, or an IPv6 address with or without
  // brackets. Names are checked against the characters a host name may hold.
  std::string host;
  // Decimal 1..65535. Anything else fails the dial as unreachable.
  std::string port;
  // The login database, and the default database of the connection. Empty:
  // log in against "admin".
  std::string database;
  // No login when empty.
  std::string user;
  std::string password;
  // Connect timeout, server-selection timeout and socket timeout alike.
  kit::Duration timeout = std::chrono::seconds(10);
};

// "host:port", with an IPv6 host in brackets ("[::1]:27017"). Error for a host
// or port that cannot be dialled.
kit::Result<std::string> DialAddress(std::string_view host, std::string_view port);

class SessionCopy;

// The most documents that a listing gives, and a find unless its options
// say otherwise: one more fails it with kTooManyDocuments, and the server is
// asked for no further batch, so that what a server sends costs a bounded
// amount of memory.
inline constexpr size_t kMaxDocuments = 100000;

struct FindOptions {
  std::optional<Document> sort;
  std::optional<Document> projection;
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit (max_docs still bounds the result)
  // More documents than this fail the find with kTooManyDocuments.
  size_t max_docs = kMaxDocuments;
};

class Session {
 public:
  // Checks the server and the credentials first on a single-threaded client
  // (which gives up at once on a refused port), then makes the pool. The
  // check runs {ping: 1} on "admin", which needs a working login when a user
  // is given.
  static kit::Result<std::shared_ptr<Session>> Dial(const DialOptions& options);
  // Makes the pool without contacting the server; the first command
  // connects. For callers that check the server themselves, and for tests.
  static kit::Result<std::shared_ptr<Session>> Open(const DialOptions& options);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A client of its own for the calling task. Waits while every client of
  // the pool is out (at most the server-selection timeout; then the copy
  // fails every call with kClosed).
  SessionCopy Copy() const;

  // "host:port" as dialled.
  const std::string& Address() const;
  // The login database ("" when none was given) and user.
  const std::string& Database() const;
  const std::string& User() const;

  struct Pool;

 private:
  explicit Session(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

using SessionPtr = std::shared_ptr<Session>;

class SessionCopy {
 public:
  SessionCopy() = default;  // closed
  SessionCopy(SessionCopy&& other) noexcept;
  SessionCopy& operator=(SessionCopy&& other) noexcept;
  ~SessionCopy();

  // Gives the client back; every later call fails with kClosed.
  void Close();
  bool closed() const { return client_ == nullptr; }
  // Nothing to do: the driver reconnects after a failure by itself. Kept so
  // that workers can say where they would refresh.
  void Refresh() {}
  // Another client of the same pool.
  SessionCopy Copy() const;

  // Runs a command on a database ("admin" or a named one) and gives the
  // server's reply. A reply whose "ok" is not 1 is an error with the reply's
  // code and errmsg.
  kit::Result<Document> Run(std::string_view db, const Document& command);
  kit::Result<Document> RunAdmin(const Document& command) { return Run("admin", command); }
  // The same, but the server's reply is given whatever its "ok" says, for
  // callers that read a refusal themselves; errors only when no readable
  // reply came.
  kit::Result<Document> RunForReply(std::string_view db, const Document& command);

  // A find on db.collection. `filter` may be empty ({}).
  kit::Result<std::vector<Document>> Find(std::string_view db, std::string_view collection,
                                          const Document& filter, const FindOptions& options = {});
  // The first document of such a find, or none.
  kit::Result<std::optional<Document>> FindOne(std::string_view db, std::string_view collection,
                                               const Document& filter, FindOptions options = {});

  // The collections of a database (listCollections documents), optionally
  // filtered ({"name": "x"}, {"type": "collection"}). More than kMaxDocuments
  // fail the listing with kTooManyDocuments.
  kit::Result<std::vector<Document>> ListCollections(std::string_view db,
                                                     const Document& filter = Document());
  // The same listing one document at a time, in the server's order, for
  // listings too large to hold: `each` is given every document and ends the
  // listing by returning false, which closes the server's cursor without
  // asking for another batch. The same bound holds: the document after the
  // first kMaxDocuments ends the listing with kTooManyDocuments.
  kit::Error EachCollection(std::string_view db, const std::function<bool(Document)>& each,
                            const Document& filter = Document());
  // The index documents of a collection (none when it does not exist).
  kit::Result<std::vector<Document>> ListIndexes(std::string_view db, std::string_view collection);

  // The plan of a find of `filter` on db.collection: the command
  // {explain: {find: collection, filter: filter}, verbosity: "queryPlanner"}
  // on db ("filter" left out when none is given), whose reply is the plan
  // itself. The server's reply comes back whole, also when it refused the
  // command ("ok" 0, or no "ok" at all): the caller reads it. Errors are
  // the failures on the way (no server, a broken connection, ...).
  kit::Result<Document> Explain(std::string_view db, std::string_view collection,
                                const Document* filter);

 private:
  friend class Session;
  SessionCopy(std::shared_ptr<Session::Pool> pool, _mongoc_client_t* client)
      : pool_(std::move(pool)), client_(client) {}
  std::shared_ptr<Session::Pool> pool_;
  _mongoc_client_t* client_ = nullptr;
};

// The document of the explain command above, built by hand (exposed for
// checking its shape).
Document ExplainCommand(std::string_view collection, const Document* filter);

}  // namespace bm::mongoclient
