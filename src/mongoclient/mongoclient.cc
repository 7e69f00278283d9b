/*
 * Talks to one MongoDB server through libmongoc and turns its results into owned Documents and kit
 * errors. Session::Open and Session::Dial check the address, build a URI and then a client pool;
 * Dial first pings the server with a throwaway client. A session hands out copies, each holding
 * one client popped from the shared pool until it is closed, and commands and cursor reads run on
 * that client. Driver failures pass through Convert, which keeps a server's own error code and
 * otherwise picks one of this module's kinds. Bytes owned by the driver are copied before the
 * reply or cursor is destroyed.
 */
#include "mongoclient/mongoclient.h"

#include <arpa/inet.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "kit/fmt.h"
#include "log/log.h"

namespace bm::mongoclient {

namespace {

// The driver's own diagnostics go to our log at DEBUG; below WARNING they are
// chatter that nobody reads.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver numbers its levels from the most severe up, so a greater value is less severe:
  // MESSAGE, INFO, DEBUG and TRACE are dropped here.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  log::Debugf("mongoc %s: %s", domain ? domain : "", message ? message : "");
}

// mongoc_init has to come before other driver calls. Threads that dial first at the same moment
// wait in call_once until it is done; Prepare calls this at the start of both Open and Dial.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

// None of '/', '@', '?', ',', '%' or ':' passes, which is what lets MakeUri paste a host name into
// a URI string without escaping. Plain comparisons keep the test independent of the locale.
bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The driver takes timeouts as int32 milliseconds. The cast drops fractions, so 400 microseconds
// counts as 0 and is raised to 1; zero and negative durations become 1 too, and anything above
// INT32_MAX, about 24.8 days, is cut to it.
int32_t Millis(kit::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// A view of the document's bytes for the driver; the document must outlive it.
bson_t StaticBson(const Document& doc) {
  bson_t b;
  // Our documents are whole and validated, so this cannot fail.
  bson_init_static(&b, doc.bytes().data(), doc.bytes().size());
  return b;
}

// Bytes that fail validation give the empty document, not an error, so for Convert a damaged reply
// simply has no code and the driver's own error is used.
Document CopyBson(const bson_t* b) {
  auto doc = Document::FromBytes({bson_get_data(b), b->len});
  return doc.ok() ? std::move(doc).value() : Document();
}

// Takes the text from the first '[' to the last ']', so brackets inside the detail stay: "x:
// [refused on '[::1]:27017']" gives "refused on '[::1]:27017'". Without such a pair the whole
// message comes back. The result points into `msg`.
std::string_view Detail(std::string_view msg) {
  // "No suitable servers found (...): [connection refused calling hello on 'h:p']"
  size_t open = msg.find('[');
  size_t close = msg.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return msg;
  return msg.substr(open + 1, close - open - 1);
}

// Convert puts this in front of its kAuthFailed messages and CheckOnce cuts the same length off
// again, so a message built there without it would lose its first characters.
constexpr std::string_view kAuthPrefix = "authentication failed: ";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "Server at h:p reports wire version 5, but this version of libmongoc
// requires at least 6 (MongoDB 3.6)" says what the driver needs; say what the
// user must know.
kit::Error Unsupported(std::string_view detail) {
  // The example above becomes "Server at h:p reports wire version 5: servers older than ...". A
  // text without ", but" is kept whole, since substr with npos runs to the end.
  if (Contains(detail, "requires at least")) {
    return kit::Error(std::string(detail.substr(0, detail.find(", but"))) +
                          ": servers older than MongoDB 3.6 (wire version 6) are not supported",
                      kUnsupportedServer);
  }
  // Any other version mismatch keeps the driver's own wording.
  return kit::Error("unsupported server: " + std::string(detail), kUnsupportedServer);
}

// The one adapter from the driver's errors. `reply` is the server's reply
// when there was one: its code wins over the driver's, which rewrites some.
kit::Error Convert(const bson_error_t& e, const bson_t* reply) {
  std::string_view msg = e.message;
  // An empty BSON document takes 5 bytes, so only a longer reply has anything to read. A reply
  // without a nonzero numeric code falls through to the driver's error.
  if (reply != nullptr && reply->len > 5) {
    Document r = CopyBson(reply);
    auto code = r["code"].AsInt64();
    if (code && *code != 0) {
      std::string text = r["errmsg"].StringOr(msg);
      return kit::Error(text, static_cast<int>(*code));
    }
  }
  // These domains follow error API version 2, which MakePool and CheckOnce both select: under it,
  // errors from the server carry the server's own code.
  switch (e.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN:
      // KindName takes positive codes for server errors, so a code of 0 is not passed on and ends
      // as kNetwork below.
      if (e.code > 0) return kit::Error(std::string(msg), static_cast<int>(e.code));
      break;
    case MONGOC_ERROR_SERVER_SELECTION: {
      std::string_view detail = Detail(msg);
      // Selection failures wrap the real cause in text, so it is found by searching. Version and
      // authentication come first because they mean the server did answer.
      if (Contains(detail, "wire version")) return Unsupported(detail);
      // The first letter is left out so that both "Authentication" and "authentication" match;
      // "onnection refused" below works the same way.
      if (Contains(detail, "uthenticat")) return kit::Error(std::string(kAuthPrefix) + std::string(detail), kAuthFailed);
      int code = kUnreachable;
      if (Contains(detail, "Failed to resolve")) code = kNameResolution;
      // Tested last, so a refused connection wins over a failed name lookup when the detail
      // mentions both.
      if (Contains(detail, "onnection refused")) code = kConnectionRefused;
      return kit::Error(std::string(detail) + ": no reachable servers", code);
    }
    case MONGOC_ERROR_CLIENT:
      if (e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
        return kit::Error(std::string(kAuthPrefix) + std::string(msg), kAuthFailed);
      }
      break;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return kit::Error(std::string(kAuthPrefix) + std::string(msg), kAuthFailed);
    case MONGOC_ERROR_STREAM:
      return kit::Error(std::string(msg), kNetwork);
    case MONGOC_ERROR_PROTOCOL:
      if (e.code == MONGOC_ERROR_PROTOCOL_BAD_WIRE_VERSION) return Unsupported(msg);
      return kit::Error(std::string(msg), kBadReply);
    case MONGOC_ERROR_BSON:
    case MONGOC_ERROR_CURSOR:
      return kit::Error(std::string(msg), kBadReply);
    case MONGOC_ERROR_COMMAND:
    case MONGOC_ERROR_NAMESPACE:
      return kit::Error(std::string(msg), kInvalidArgument);
    case MONGOC_ERROR_POOL:
      return kit::Error(std::string(msg), kClosed);
    default:
      break;
  }
  // Whatever was not told apart above counts as a network failure, including client errors other
  // than authentication.
  return kit::Error(std::string(msg), kNetwork);
}

// Returned by calls on a copy that holds no client: one that was closed or moved from, or one made
// when the pool had no client to give.
kit::Error Closed() { return kit::Error("database session copy is closed", kClosed); }

// A name the driver can take as a C string.
kit::Result<std::string> CName(std::string_view what, std::string_view name) {
  // c_str() ends at the first zero byte, so without this check "a\0b" would reach the driver as
  // "a" and address another database or collection.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return kit::Error(kit::Sprintf("invalid %s name %q", what, name), kInvalidArgument);
  }
  return std::string(name);
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// For a client made on its own, as in CheckOnce. A client popped from a pool is pushed back
// instead and must not be destroyed this way.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};

// The URI of one server, every part set through the driver's setters but the
// address, which was checked to hold nothing but a host and a port.
kit::Result<UriPtr> MakeUri(const DialOptions& o, const std::string& address) {
  bson_error_t e;
  UriPtr uri(mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &e));
  if (!uri) return kit::Error(std::string("invalid address: ") + e.message, kInvalidArgument);
  // One timeout bounds connecting, server selection, socket reads and the wait for a free pool
  // client, each separately, so a single operation may take longer than `timeout` in total. The
  // direct connection keeps the driver on the named server instead of discovering the rest of its
  // replica set.
  int32_t ms = Millis(o.timeout);
  bool ok = mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, true) &&
            mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_WAITQUEUETIMEOUTMS, ms);
  if (!ok) return kit::Error("cannot set the connection timeouts", kInvalidArgument);
  // Checked before the c_str() calls below, which would otherwise cut the value short and use the
  // remainder without any error.
  if (o.database.find('\0') != std::string::npos || o.user.find('\0') != std::string::npos ||
      o.password.find('\0') != std::string::npos) {
    return kit::Error("database, user name or password holds a zero byte", kInvalidArgument);
  }
  if (!o.database.empty() && !mongoc_uri_set_database(uri.get(), o.database.c_str())) {
    return kit::Error(kit::Sprintf("invalid database name %q", o.database), kInvalidArgument);
  }
  // Without a user name the password is ignored and the connection is not authenticated.
  if (!o.user.empty()) {
    if (!mongoc_uri_set_username(uri.get(), o.user.c_str())) {
      return kit::Error(kit::Sprintf("invalid user name %q", o.user), kInvalidArgument);
    }
    if (!mongoc_uri_set_password(uri.get(), o.password.c_str())) {
      return kit::Error("the password is not valid UTF-8", kInvalidArgument);
    }
  }
  // Reads may be served by whichever member we are connected to.
  mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED);
  // The URI keeps its own copy of the preference, so ours is destroyed at once.
  mongoc_uri_set_read_prefs_t(uri.get(), prefs);
  mongoc_read_prefs_destroy(prefs);
  return uri;
}

kit::Error UnreachableAddress(const kit::Error& why) {
  // DialAddress gives kInvalidArgument for bad hosts and bad ports alike; its wording is what
  // tells them apart here, so rewording "invalid host" there changes the code given here. A bad
  // host counts as a name that does not resolve, a bad port as unreachable.
  int code = why.message().rfind("invalid host", 0) == 0 ? kNameResolution : kUnreachable;
  return kit::Error(why.message() + ": no reachable servers", code);
}

// Reads a cursor one document at a time, handing each to `each` (as a
// Document&&) until it returns false. The document after the first
// `max_docs` ends the read with kTooManyDocuments before it is decoded, and
// no further batch is asked for. Destroys the cursor: one the server still
// holds open (a read ended early) is closed there.
template <class Each>
kit::Error EachDocument(mongoc_cursor_t* cursor, size_t max_docs, std::string_view what, Each&& each) {
  size_t read = 0;
  const bson_t* doc = nullptr;
  kit::Error err;
  // `doc` belongs to the cursor and lasts only until the next call, so each document is copied
  // before it is handed on.
  while (mongoc_cursor_next(cursor, &doc)) {
    // With max_docs 2, `read` is 0, 1 and then 2, so the third document trips the limit while
    // exactly two are fine. A max_docs of 0 refuses the first document.
    if (read++ >= max_docs) {
      err = kit::Error(kit::Sprintf("%s: more than %d documents", what, max_docs), kTooManyDocuments);
      break;
    }
    auto d = Document::FromBytes({bson_get_data(doc), doc->len});
    if (!d.ok()) {
      err = kit::Error(kit::Sprintf("%s: %s", what, d.error().message()), kBadReply);
      break;
    }
    // A false from `each` ends the read without an error.
    if (!each(std::move(d).value())) break;
  }
  bson_error_t e;
  const bson_t* reply = nullptr;
  // mongoc_cursor_next returns false both at the end and on failure, and only this call tells
  // which. `reply` belongs to the cursor, so it is converted before the cursor is destroyed; an
  // error already found above is kept.
  if (!err && mongoc_cursor_error_document(cursor, &e, &reply)) err = Convert(e, reply);
  mongoc_cursor_destroy(cursor);
  return err;
}

// Every document of a cursor, at most `max_docs`.
kit::Result<std::vector<Document>> Drain(mongoc_cursor_t* cursor, size_t max_docs, std::string_view what) {
  // After a failure the documents read so far are dropped: the caller gets the complete list or an
  // error.
  std::vector<Document> out;
  kit::Error err = EachDocument(cursor, max_docs, what, [&out](Document&& d) {
    out.push_back(std::move(d));
    return true;
  });
  if (err) return err;
  return out;
}

}  // namespace

// Covers a server that could not be reached at all; a connection lost later is kNetwork and does
// not count.
bool IsUnreachable(const kit::Error& err) {
  return err.code() == kUnreachable || err.code() == kNameResolution || err.code() == kConnectionRefused;
}

// Positive codes are taken for the server's own numbers before the switch is reached, so this
// module's codes must stay out of the positive range.
std::string_view KindName(const kit::Error& err) {
  if (err.code() > 0) return "mongoclient.ServerError";
  switch (err.code()) {
    case kUnreachable:
    case kNameResolution:
    case kConnectionRefused: return "mongoclient.ServerSelectionError";
    case kAuthFailed: return "mongoclient.AuthError";
    case kUnsupportedServer: return "mongoclient.UnsupportedServerError";
    case kNetwork: return "mongoclient.NetworkError";
    case kBadReply: return "mongoclient.BadReplyError";
    case kInvalidArgument: return "mongoclient.ArgumentError";
    case kClosed: return "mongoclient.ClosedError";
    case kTooManyDocuments: return "mongoclient.TooManyDocumentsError";
    default: return "mongoclient.Error";
  }
}

kit::Result<std::string> DialAddress(std::string_view host, std::string_view port) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars takes no sign or blank, and comparing `end` refuses trailing text such as "27017x".
  // "70000" parses but is out of range; "080" passes and is written back as 80.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return kit::Error(kit::Sprintf("invalid port %q", port), kInvalidArgument);
  }
  std::string_view bare = host;
  // "[::1]" and "::1" are both accepted and give the same address, "[::1]:27017" for port 27017.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // A colon can only mean an IPv6 address here, so a host given as "db:27017" fails inet_pton and
  // is refused.
  if (bare.find(':') != std::string_view::npos) {
    in6_addr a6;
    std::string text(bare);
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) {
      return kit::Error(kit::Sprintf("invalid host %q", host), kInvalidArgument);
    }
    return "[" + text + "]:" + std::to_string(n);
  }
  // The sizes differ when brackets were stripped from something without a colon, such as
  // "[localhost]", which is refused.
  if (bare.size() != host.size() || bare.empty() || bare.size() > 253 ||
      !std::all_of(bare.begin(), bare.end(), HostNameChar)) {
    return kit::Error(kit::Sprintf("invalid host %q", host), kInvalidArgument);
  }
  return std::string(bare) + ":" + std::to_string(n);
}

// ---- Session

struct Session::Pool {
  // Shared by the Session and its copies; whichever lets go last destroys the driver's pool. A
  // copy returns its client before it drops its reference, so no client is still out at that
  // point.
  mongoc_client_pool_t* pool = nullptr;
  std::string address;
  std::string database;
  std::string user;
  ~Pool() {
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
  }
};

Session::Session(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Session::~Session() = default;

// The address as DialAddress rewrote it, not as the caller spelled it. The reference lives as long
// as the shared pool.
const std::string& Session::Address() const { return pool_->address; }
const std::string& Session::Database() const { return pool_->database; }
const std::string& Session::User() const { return pool_->user; }

namespace {

struct Target {
  std::string address;
  UriPtr uri;
};

// Does everything that needs no network. InitDriver goes first because MakeUri already calls the
// driver. A bad address is reported as an unreachable server, whereas bad credentials or names
// keep kInvalidArgument.
kit::Result<Target> Prepare(const DialOptions& options) {
  InitDriver();
  auto address = DialAddress(options.host, options.port);
  if (!address.ok()) return UnreachableAddress(address.error());
  auto uri = MakeUri(options, *address);
  if (!uri.ok()) return uri.error();
  return Target{std::move(address).value(), std::move(uri).value()};
}

kit::Result<std::shared_ptr<Session::Pool>> MakePool(const Target& target, const DialOptions& options) {
  bson_error_t e;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(target.uri.get(), &e);
  if (pool == nullptr) return Convert(e, nullptr);
  // Has to be set before the first client is popped, and must match CheckOnce so that Convert sees
  // the same domains from both.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto p = std::make_shared<Session::Pool>();
  p->pool = pool;
  p->address = target.address;
  p->database = options.database;
  p->user = options.user;
  return p;
}

// A single-threaded client tries the server once and gives up at once when
// the port is refused; a pool would wait out its selection timeout.
kit::Error CheckOnce(const Target& target, const DialOptions& options) {
  bson_error_t e;
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new_from_uri_with_error(target.uri.get(), &e));
  if (!client) return Convert(e, nullptr);
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  const Document ping = DocBuilder().Int32("ping", 1).Finish();
  bson_t cmd = StaticBson(ping);
  bson_t reply;
  // Ping itself needs no rights, but the driver logs in while connecting when the URI has a user,
  // so this one command tests reachability, server version and password together. `reply` is
  // initialized even on failure, so it can be read by Convert and is destroyed on both paths.
  bool ok = mongoc_client_command_simple(client.get(), "admin", &cmd, nullptr, &reply, &e);
  kit::Error err = ok ? kit::Error() : Convert(e, &reply);
  bson_destroy(&reply);
  if (err.code() == kAuthFailed) {
    // Without a database in the URI the driver authenticates against admin, so the message names
    // that one.
    std::string db = options.database.empty() ? "admin" : options.database;
    return kit::Error(kit::Sprintf("login of user %q on database %q failed: %s", options.user, db,
                                   std::string_view(err.message()).substr(kAuthPrefix.size())),
                      kAuthFailed);
  }
  return err;
}

}  // namespace

// Does not contact the server: a dead server or a wrong password shows up with the first command
// on a copy.
kit::Result<std::shared_ptr<Session>> Session::Open(const DialOptions& options) {
  auto target = Prepare(options);
  if (!target.ok()) return target.error();
  auto pool = MakePool(*target, options);
  if (!pool.ok()) return pool.error();
  return std::shared_ptr<Session>(new Session(std::move(pool).value()));
}

// The check comes before the pool is made, so a failed dial leaves nothing behind. Its connection
// is not reused; the pool opens its own.
kit::Result<std::shared_ptr<Session>> Session::Dial(const DialOptions& options) {
  auto target = Prepare(options);
  if (!target.ok()) return target.error();
  if (kit::Error err = CheckOnce(*target, options)) return err;
  auto pool = MakePool(*target, options);
  if (!pool.ok()) return pool.error();
  return std::shared_ptr<Session>(new Session(std::move(pool).value()));
}

SessionCopy Session::Copy() const {
  // Blocks while all the pool's clients are in use, up to the wait queue timeout set in MakeUri,
  // and then gives null. The caller gets an empty copy, whose calls return the Closed error.
  mongoc_client_t* client = mongoc_client_pool_pop(pool_->pool);
  if (client == nullptr) return SessionCopy();
  return SessionCopy(pool_, client);
}

// ---- SessionCopy

SessionCopy::SessionCopy(SessionCopy&& other) noexcept
    : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}

SessionCopy& SessionCopy::operator=(SessionCopy&& other) noexcept {
  if (this != &other) {
    // Returns our client to its own pool before pool_ is overwritten. Without the self-check
    // above, a self-move would give away the client it is meant to keep.
    Close();
    pool_ = std::move(other.pool_);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

SessionCopy::~SessionCopy() { Close(); }

void SessionCopy::Close() {
  // The client goes back before the reference is dropped, since pool_ may be the last one and its
  // destructor destroys the driver's pool. Both members are then null, so a second Close does
  // nothing.
  if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
  client_ = nullptr;
  pool_.reset();
}

// Takes a further client from the same pool, so that two threads can work at once; a driver client
// must not be shared between threads. It can wait for a free client just as Session::Copy does.
SessionCopy SessionCopy::Copy() const {
  if (!pool_) return SessionCopy();
  mongoc_client_t* client = mongoc_client_pool_pop(pool_->pool);
  if (client == nullptr) return SessionCopy();
  return SessionCopy(pool_, client);
}

namespace {

// One command on `client`. A server's refusal gives its reply as the
// document when `refusal_as_reply`, else the error the reply describes.
kit::Result<Document> RunCommand(mongoc_client_t* client, std::string_view db, const Document& command,
                                 bool refusal_as_reply) {
  auto name = CName("database", db);
  if (!name.ok()) return name.error();
  bson_t cmd = StaticBson(command);
  bson_t reply;
  bson_error_t e;
  // mongoc_client_command_simple does not apply the client's read preference by itself, so the one
  // set in MakeUri is passed explicitly.
  bool ok = mongoc_client_command_simple(client, name->c_str(), &cmd, mongoc_client_get_read_prefs(client), &reply,
                                         &e);
  // Without a reply from the server the driver leaves an empty document.
  const bool replied = ok || reply.len > 5;
  // The lambda gathers every outcome in one value, so that the reply is destroyed once, after
  // whatever is needed from it has been copied.
  auto result = [&]() -> kit::Result<Document> {
    // With `refusal_as_reply`, a server's refusal goes on to be returned as a document. A failure
    // with no reply, such as a lost connection, is an error either way.
    if (!ok && !(refusal_as_reply && replied)) return Convert(e, &reply);
    auto doc = Document::FromBytes({bson_get_data(&reply), reply.len});
    if (doc.ok()) return doc;
    return kit::Error(kit::Sprintf("unreadable reply to %s: %s", command.view().FirstKey(), doc.error().message()),
                      kBadReply);
  }();
  bson_destroy(&reply);
  return result;
}

}  // namespace

kit::Result<Document> SessionCopy::Run(std::string_view db, const Document& command) {
  if (client_ == nullptr) return Closed();
  return RunCommand(client_, db, command, false);
}

// Success here only means that the server answered: the caller must look at the reply's "ok" to
// learn whether the command was accepted.
kit::Result<Document> SessionCopy::RunForReply(std::string_view db, const Document& command) {
  if (client_ == nullptr) return Closed();
  return RunCommand(client_, db, command, true);
}

kit::Result<std::vector<Document>> SessionCopy::Find(std::string_view db, std::string_view collection,
                                                     const Document& filter, const FindOptions& options) {
  if (client_ == nullptr) return Closed();
  // Names are checked before any driver object is created, so these early returns have nothing to
  // free.
  auto dbname = CName("database", db);
  if (!dbname.ok()) return dbname.error();
  auto cname = CName("collection", collection);
  if (!cname.ok()) return cname.error();
  DocBuilder ob;
  if (options.sort) ob.Doc("sort", *options.sort);
  if (options.projection) ob.Doc("projection", *options.projection);
  // Zero and negative values are left out, meaning no skip and no limit. `max_docs` still bounds
  // the read and, unlike `limit`, passing it is an error.
  if (options.skip > 0) ob.Int64("skip", options.skip);
  if (options.limit > 0) ob.Int64("limit", options.limit);
  Document opts = ob.Finish();
  bson_t f = StaticBson(filter);
  bson_t o = StaticBson(opts);
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, dbname->c_str(), cname->c_str());
  // Nothing is sent until the first read of the cursor, so even refused options come back as the
  // cursor's error through Drain, which also destroys the cursor. The null read preference falls
  // back to the one from the URI.
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &f, &o, nullptr);
  auto out = Drain(cursor, options.max_docs, kit::Sprintf("find on %s.%s", db, collection));
  mongoc_collection_destroy(coll);
  return out;
}

kit::Result<std::optional<Document>> SessionCopy::FindOne(std::string_view db, std::string_view collection,
                                                           const Document& filter, FindOptions options) {
  // `options` is our own copy, so the caller's limit is untouched. No match gives an empty
  // optional, not an error.
  options.limit = 1;
  auto docs = Find(db, collection, filter, options);
  if (!docs.ok()) return docs.error();
  if (docs->empty()) return std::optional<Document>();
  return std::optional<Document>(std::move(docs->front()));
}

kit::Result<std::vector<Document>> SessionCopy::ListCollections(std::string_view db, const Document& filter) {
  std::vector<Document> out;
  kit::Error err = EachCollection(db, [&out](Document d) {
    out.push_back(std::move(d));
    return true;
  }, filter);
  if (err) return err;
  return out;
}

// `each` runs while the cursor is open on this copy's client, so it must not close or move the
// copy. Returning false stops the listing early and still counts as success.
kit::Error SessionCopy::EachCollection(std::string_view db, const std::function<bool(Document)>& each,
                                       const Document& filter) {
  if (client_ == nullptr) return Closed();
  auto dbname = CName("database", db);
  if (!dbname.ok()) return dbname.error();
  Document opts = DocBuilder().Doc("filter", filter).Finish();
  bson_t o = StaticBson(opts);
  mongoc_database_t* database = mongoc_client_get_database(client_, dbname->c_str());
  mongoc_cursor_t* cursor = mongoc_database_find_collections_with_opts(database, &o);
  kit::Error err = EachDocument(cursor, kMaxDocuments, kit::Sprintf("listCollections on %s", db), each);
  mongoc_database_destroy(database);
  return err;
}

kit::Result<std::vector<Document>> SessionCopy::ListIndexes(std::string_view db, std::string_view collection) {
  if (client_ == nullptr) return Closed();
  auto dbname = CName("database", db);
  if (!dbname.ok()) return dbname.error();
  auto cname = CName("collection", collection);
  if (!cname.ok()) return cname.error();
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, dbname->c_str(), cname->c_str());
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll, nullptr);
  auto out = Drain(cursor, kMaxDocuments, kit::Sprintf("listIndexes on %s.%s", db, collection));
  mongoc_collection_destroy(coll);
  return out;
}

// For collection "c" and filter {"x": 1} this gives {"explain": {"find": "c", "filter": {"x": 1}},
// "verbosity": "queryPlanner"}. "explain" must stay the first key, as the server reads the
// command's name from it, and the inner document must be closed before "verbosity" is added. That
// verbosity plans the query without running it; a null filter leaves the field out.
Document ExplainCommand(std::string_view collection, const Document* filter) {
  DocBuilder b;
  b.OpenDoc("explain").String("find", collection);
  if (filter != nullptr) b.Doc("filter", *filter);
  b.Close();
  b.String("verbosity", "queryPlanner");
  return b.Finish();
}

kit::Result<Document> SessionCopy::Explain(std::string_view db, std::string_view collection,
                                           const Document* filter) {
  // A refused explain comes back as the server's reply, not as an error.
  return RunForReply(db, ExplainCommand(collection, filter));
}

}  // namespace bm::mongoclient
