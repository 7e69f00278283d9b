/*
 * Runs a small MongoDB server on the loopback address that answers from a scenario. One thread
 * accepts connections and each connection has its own thread, which reads a message, journals it,
 * applies the current fault and sends the reply. Handshake and login come first, then the
 * scenario's rules, then built-in commands. Journal, users, cursors, connection list and fault are
 * shared, each behind its own mutex, while login state belongs to one connection's thread.
 * Stopping ends the accept loop before it drops connections, so none can appear afterwards.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/fmt.h"
#include "support/mongo_server/bson_util.h"
#include "support/mongo_server/mongo_server.h"
#include "support/mongo_server/scenario.h"
#include "support/mongo_server/scram.h"
#include "support/mongo_server/wire.h"

namespace bm::testing::mongo_server {

namespace {

// More connections than any test opens; beyond it new ones are closed at once.
constexpr size_t kMaxConnections = 512;
// A connection keeps at most this much of a large request buffered after it.
constexpr size_t kKeptBuffer = 1 << 20;


// A copy of a command with the values of password and SASL payload fields
// replaced, at any depth.
void RedactInto(const bson_t* src, bson_t* out) {
  bson_iter_t it;
  bson_iter_init(&it, src);
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    std::string_view k = key;
    // The key alone decides, whatever the type of the value. The replacement is a string, so a
    // binary SASL payload shows up as a string in the journal.
    if (k == "pwd" || k == "payload") {
      BSON_APPEND_UTF8(out, key, "<redacted>");
    } else if (bson_t inner; InitView(&it, &inner)) {
      // Arrays and documents are opened with different calls because the type is stored with the
      // field; an array copied as a document would print as an object. `out` must not be appended
      // to until `sub` is closed.
      bool array = BSON_ITER_HOLDS_ARRAY(&it);
      bson_t sub;
      if (array) {
        bson_append_array_begin(out, key, -1, &sub);
        RedactInto(&inner, &sub);
        bson_append_array_end(out, &sub);
      } else {
        bson_append_document_begin(out, key, -1, &sub);
        RedactInto(&inner, &sub);
        bson_append_document_end(out, &sub);
      }
    } else {
      bson_append_iter(out, key, -1, &it);
    }
  }
}

// recv may deliver less than asked, so it loops until all `n` bytes are in. The peer closing early
// counts as failure, as does any error but an interrupted call.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // With MSG_NOSIGNAL a write to a closed connection fails with an error; without it SIGPIPE
    // would end the whole test process by default.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

BsonPtr OkReply() {
  BsonPtr b = NewBson();
  BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
  return b;
}

// The bytes of a binary (or, from some clients, string) field.
std::optional<std::string> GetPayload(const bson_t* cmd) {
  // The iterator hands out pointers into `cmd`, so both branches copy the bytes. A field that is
  // absent or of another type gives nullopt.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, "payload")) return std::nullopt;
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    uint32_t len;
    const uint8_t* data;
    bson_iter_binary(&it, &sub, &len, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len;
    const char* s = bson_iter_utf8(&it, &len);
    return std::string(s, len);
  }
  return std::nullopt;
}

void AppendPayload(bson_t* b, const std::string& payload) {
  bson_append_binary(b, "payload", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
}

// getnonce, which older drivers send before they log in, was removed in
// MongoDB 6.2 (wire version 19).
constexpr int32_t kLastWireWithGetnonce = 18;

// A getnonce reply: 8 random bytes as 16 hex digits, as a server gives them.
BsonPtr NonceReply() {
  // One generator for each thread, so connections need no lock to draw a nonce. The format pads
  // with zeros, because a small number must still give 16 digits.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  BsonPtr b = NewBson();
  BSON_APPEND_UTF8(b.get(), "nonce", kit::Sprintf("%016x", rng()).c_str());
  BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
  return b;
}

// Commands a real server runs before login.
bool AllowedBeforeAuth(std::string_view name) {
  // Names are compared exactly. The handshake, SASL and getnonce commands are missing here because
  // Handle answers them before it asks this function.
  static const char* const kAllowed[] = {"ping", "buildInfo", "buildinfo", "connectionStatus", "endSessions",
                                         "logout"};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return name == a; });
}

}  // namespace

// ---- journal -----------------------------------------------------------------

std::string JournalEntry::ToJsonLine() const {
  // `body` is JSON already and goes in unquoted; the other strings are escaped. An empty body
  // becomes "{}" so that the line stays valid JSON.
  return "{\"seq\":" + std::to_string(seq) + ",\"conn\":" + std::to_string(connection) + ",\"op\":" + kit::JsonQuote(op) +
         ",\"db\":" + kit::JsonQuote(db) + ",\"command\":" + kit::JsonQuote(command) + ",\"user\":" + kit::JsonQuote(user) +
         ",\"body\":" + (body.empty() ? "{}" : body) + "}";
}

namespace {

// Holds the newest entries in memory and writes each one to an optional stream. It owns that
// stream and closes it at the end, except for stdout, which belongs to the process.
class JournalLog {
 public:
  JournalLog(size_t limit, FILE* out) : limit_(limit), out_(out) {}
  ~JournalLog() {
    if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  }

  void Add(JournalEntry e) {
    std::lock_guard lock(mu_);
    // Numbered under the same lock that covers the write and the append, so the file, the memory
    // and the numbers agree on the order.
    e.seq = ++seq_;
    if (out_ != nullptr) {
      std::string line = e.ToJsonLine() + "\n";
      std::fwrite(line.data(), 1, line.size(), out_);
      // Flushed for each entry, so that a reader of the file sees a command without waiting for a
      // buffer to fill.
      std::fflush(out_);
    }
    // Only the memory is bounded: with a limit of 2, after three commands entries 2 and 3 remain
    // here while the file has all three.
    entries_.push_back(std::move(e));
    while (entries_.size() > limit_) entries_.pop_front();
  }
  std::vector<JournalEntry> Get(std::optional<std::string_view> command) const {
    std::lock_guard lock(mu_);
    std::vector<JournalEntry> out;
    for (const JournalEntry& e : entries_) {
      if (!command || e.command == *command) out.push_back(e);
    }
    return out;
  }
  // Neither the file nor the counter is touched, so numbers go on rising after a clear and stay
  // unique for this server.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::deque<JournalEntry> entries_;
  uint64_t seq_ = 0;
  size_t limit_;
  FILE* out_;
};

// ---- users -------------------------------------------------------------------

struct UserRecord {
  std::string user;
  std::string db;
  BsonPtr roles;
  // Ordered by the enum, so hello lists SCRAM-SHA-1 before SCRAM-SHA-256.
  std::map<scram::Mech, scram::Credentials> creds;

  std::string Label() const { return user + "@" + db; }
};

// Users are keyed by database and name, so the same name in two databases is two users. Records
// are const and shared: Replace swaps the pointer and leaves the old record intact for a
// connection that still holds it.
class UserStore {
 public:
  // False when the user exists already.
  bool Add(std::shared_ptr<const UserRecord> u) {
    std::lock_guard lock(mu_);
    // std::move is only a cast here. The key is built from `u` before emplace takes the pointer
    // over. An existing entry is left as it was.
    return users_.emplace(std::make_pair(u->db, u->user), std::move(u)).second;
  }
  std::shared_ptr<const UserRecord> Find(const std::string& db, const std::string& user) const {
    std::lock_guard lock(mu_);
    auto it = users_.find({db, user});
    return it == users_.end() ? nullptr : it->second;
  }
  // False when the user does not exist. Connections logged in as the user
  // keep their login.
  bool Replace(std::shared_ptr<const UserRecord> u) {
    std::lock_guard lock(mu_);
    auto it = users_.find({u->db, u->user});
    if (it == users_.end()) return false;
    it->second = std::move(u);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const UserRecord>> users_;
};

// Draws a separate random salt for each mechanism. The plain password is used for the derivation
// and not stored in the record.
std::shared_ptr<const UserRecord> MakeUser(const std::string& user, const std::string& db, const std::string& pwd,
                                           BsonPtr roles, const std::vector<scram::Mech>& mechs) {
  auto u = std::make_shared<UserRecord>();
  u->user = user;
  u->db = db;
  u->roles = std::move(roles);
  for (scram::Mech m : mechs) u->creds[m] = scram::NewCredentials(m, user, pwd);
  return u;
}

// ---- connections -------------------------------------------------------------

struct Connection {
  Connection(uint64_t id_, int fd_) : id(id_), fd(fd_) {}
  const uint64_t id;
  // Closing it earlier would let the kernel give the same number to a new socket while the old
  // thread still reads from it.
  const int fd;  // closed only after the thread is joined
  std::thread thread;
  // Set by the connection's thread as its last act, and read by others to tell finished
  // connections from live ones.
  std::atomic<bool> done{false};
  // Closed when the connection is dropped: ends an answer held back by a delay.
  kit::Chan<kit::Unit> dropped;
};

// What one connection knows; touched by its own thread only.
struct ConnState {
  uint64_t id = 0;
  kit::Chan<kit::Unit>* dropped = nullptr;  // the connection's
  // Null until a login succeeds. It is a snapshot: a later updateUser does not change it.
  std::shared_ptr<const UserRecord> user;
  // The SASL conversation in progress.
  std::optional<scram::Conversation> sasl;
  // The user the conversation is for. It is copied to `user` only once the proof has been checked,
  // so a half-done login grants nothing.
  std::shared_ptr<const UserRecord> sasl_user;
  std::string sasl_db;
  // The first flag records the client's wish to save the last round trip; the second says that the
  // proof passed and just the client's closing message is due.
  bool sasl_skip_empty = false;
  bool sasl_awaiting_empty = false;
};

// A fixed number is enough, since a connection holds at most one conversation at a time.
constexpr int32_t kConversationId = 1;

}  // namespace

// ---- the server --------------------------------------------------------------

struct Server::Impl {
  // Rules and steps are used by reference while commands are answered, so the scenario must live
  // until the connection threads are joined.
  std::unique_ptr<Scenario> scenario;
  JournalLog journal;
  UserStore users;
  uint16_t port = 0;

  std::mutex control_mu;  // serialises Stop and SetFault
  bool stopped = false;
  int listen_fd = -1;
  // A pipe that wakes the accept loop. It stays open when listening stops, because SetFault may
  // start listening again.
  int wake_r = -1, wake_w = -1;
  std::thread acceptor;

  mutable std::mutex conns_mu;
  std::list<std::unique_ptr<Connection>> conns;
  std::atomic<uint64_t> next_conn_id{1};
  std::atomic<int32_t> next_request_id{1};

  mutable std::mutex fault_mu;
  Fault fault;

  kit::Clock* clock = &kit::SystemClock();  // of the delays

  // The open cursors of made-up listings, by id.
  struct Cursor {
    std::string ns;  // "<db>.$cmd.listCollections"
    Listing listing;
    uint64_t next = 0;  // the index of the next collection
  };
  std::mutex cursors_mu;
  std::map<int64_t, Cursor> cursors;
  // Starts above zero because an id of 0 in a reply tells the client that the cursor is finished.
  int64_t next_cursor_id = 7000000001;

  Impl(std::unique_ptr<Scenario> sc, size_t journal_limit, FILE* journal_out)
      : scenario(std::move(sc)), journal(journal_limit, journal_out) {}

  // Also cleans up when starting fails halfway. The accept thread must be joined before the
  // connections are dropped, and the pipe closed last, since that thread polls it. After Stop the
  // first two calls find nothing left to do.
  ~Impl() {
    StopListening();
    CloseAll();
    if (wake_r >= 0) close(wake_r);
    if (wake_w >= 0) close(wake_w);
  }

  // SCRAM-SHA-256 came with MongoDB 4.0, which is wire version 7; older profiles offer SCRAM-SHA-1
  // alone.
  std::vector<scram::Mech> DefaultMechs() const {
    if (scenario->profile.max_wire >= 7) return {scram::Mech::kSha1, scram::Mech::kSha256};
    return {scram::Mech::kSha1};
  }

  Fault CurrentFault() const {
    std::lock_guard lock(fault_mu);
    return fault;
  }

  // -- sockets --

  kit::Error Listen(uint16_t want_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kit::ErrnoError("socket", errno);
    int one = 1;
    // SetFault reopens the same port right after dropping its connections. Without this option,
    // sockets still in TIME_WAIT could make that bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(want_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      return kit::ErrnoError("bind 127.0.0.1:" + std::to_string(want_port), err);
    }
    if (listen(fd, 128) != 0) {
      int err = errno;
      close(fd);
      return kit::ErrnoError("listen", err);
    }
    // For port 0 the kernel picks a free one. Reading it back lets callers connect, and lets a
    // later Listen ask for the same port.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Stored before the thread starts, since AcceptLoop reads it without a lock.
    listen_fd = fd;
    acceptor = std::thread([this] { AcceptLoop(); });
    return {};
  }

  // Ends the accept loop and closes the listening socket. Caller holds control_mu.
  void StopListening() {
    if (listen_fd < 0) return;
    // Wakes the loop, waits for it to end, and only then closes the socket. In another order the
    // loop could poll a descriptor that is closed or already used for something else.
    char b = 1;
    (void)!write(wake_w, &b, 1);
    acceptor.join();
    close(listen_fd);
    listen_fd = -1;
  }

  void AcceptLoop() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        // Takes the wake byte out of the pipe. If it stayed, the loop started by the next Listen
        // would end at once.
        char buf[16];
        (void)!read(wake_r, buf, sizeof buf);
        return;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or similar: back off instead of spinning.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Finished connections are collected here, when a new one arrives, so an idle server may
      // keep some for a while. It must run before the next line because it takes conns_mu itself.
      ReapFinished();
      std::lock_guard lock(conns_mu);
      if (conns.size() >= kMaxConnections) {
        close(fd);
        continue;
      }
      int one = 1;
      // Sends small replies at once instead of letting Nagle's algorithm hold them back.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Connection>(next_conn_id++, fd);
      Connection* c = conn.get();
      conns.push_back(std::move(conn));
      // Started while conns_mu is held, so CloseAll cannot find a connection in the list whose
      // thread is not set yet. The raw pointer stays valid because the list entry owns the object
      // until the thread is joined.
      c->thread = std::thread([this, c] { ServeConnection(c); });
    }
  }

  void ReapFinished() {
    // Moves the finished entries out under the lock and joins them after releasing it, so that
    // other users of the list do not wait for a thread to end.
    std::list<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard lock(conns_mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) {
      c->thread.join();
      close(c->fd);
    }
  }

  // Drops every connection and joins its thread.
  void CloseAll() {
    std::list<std::unique_ptr<Connection>> all;
    {
      std::lock_guard lock(conns_mu);
      all.swap(conns);
      for (auto& c : all) {
        // A thread may be waiting for its delay to pass or blocked on the socket. Closing the
        // channel ends the first wait and the shutdown ends the second; with one of them missing,
        // the join below could hang.
        c->dropped.Close();
        shutdown(c->fd, SHUT_RDWR);
      }
    }
    for (auto& c : all) {
      c->thread.join();
      close(c->fd);
    }
  }

  // -- one connection --

  void ServeConnection(Connection* c) {
    // Each turn handles one message: header, body, decoding, reply. Any failure leaves the loop
    // and so ends the connection, since the start of the next message could not be trusted to be
    // found.
    ConnState st;
    st.id = c->id;
    st.dropped = &c->dropped;
    std::vector<uint8_t> buf(wire::kHeaderSize);
    while (true) {
      if (!ReadFull(c->fd, buf.data(), wire::kHeaderSize)) break;
      // A real server drops a connection that sends nonsense; so do we.
      auto header = wire::DecodeHeader({buf.data(), wire::kHeaderSize});
      if (!header.ok()) break;
      if (header->op_code != wire::kOpQuery && header->op_code != wire::kOpMsg) break;
      if (!ReadBody(c->fd, static_cast<size_t>(header->length), buf)) break;
      auto req = wire::DecodeRequest(buf);
      // Gives back the memory of a very large request before it is handled. `req` is used after
      // this, so a decoded request must own its bytes and not point into `buf`.
      if (buf.capacity() > kKeptBuffer) {
        buf.resize(wire::kHeaderSize);
        buf.shrink_to_fit();
      }
      if (!req.ok()) break;
      if (!HandleMessage(st, c->fd, *req)) break;
    }
    // The client sees the end now; the descriptor is closed when the thread is reaped.
    shutdown(c->fd, SHUT_RDWR);
    // Set after the last use of the socket, since from here on ReapFinished may pick the
    // connection up.
    c->done = true;
  }

  // Reads the rest of a message of `length` bytes after its header into
  // `buf`, growing it only as bytes arrive, so that a length alone claims no
  // memory.
  static bool ReadBody(int fd, size_t length, std::vector<uint8_t>& buf) {
    constexpr size_t kChunk = 1 << 20;
    // Cuts off the body of the previous message but keeps the header just read, because
    // DecodeRequest takes the message as a whole. A message of 2.5 MiB is then read in three steps
    // of 1, 1 and about half a MiB.
    buf.resize(wire::kHeaderSize);
    while (buf.size() < length) {
      size_t have = buf.size();
      buf.resize(have + std::min(kChunk, length - have));
      if (!ReadFull(fd, buf.data() + have, buf.size() - have)) return false;
    }
    return true;
  }

  // False when the connection should end.
  bool HandleMessage(ConnState& st, int fd, const wire::Request& req) {
    int32_t id = next_request_id++;
    // Answered before the journal and the fault are looked at, so an old-style query leaves no
    // entry and is never held back or cut short.
    if (req.legacy_query) {
      BsonPtr err = NewBson();
      BSON_APPEND_UTF8(err.get(), "$err", "legacy queries are not supported; send a find command");
      BSON_APPEND_INT32(err.get(), "code", 352);
      auto bytes = wire::EncodeOpReply(id, req.header.request_id, err.get(), /*QueryFailure*/ 2);
      return WriteFull(fd, bytes.data(), bytes.size());
    }
    std::string name = FirstKey(req.command.get());
    // Recorded before any fault or handling, so a command that gets no answer is still in the
    // journal. The user shown is the one logged in before the command: a saslContinue that
    // completes a first login has none.
    Record(st, req, name);

    // Copied once, so a SetFault during this message takes effect from the next one. A fault
    // without a command name applies to all commands.
    Fault f = CurrentFault();
    bool faulted = f.mode != FaultMode::kNone && (f.command.empty() || f.command == name);
    // Returns before Handle, so a swallowed command does not use up a step of its script. The
    // connection stays open and the client waits.
    if (faulted && f.mode == FaultMode::kSilent) return true;

    BsonPtr reply = Handle(st, req, name);
    if (!reply) return false;  // dropped while the answer was held back
    // The client asked for no reply. The check comes after Handle because the command must still
    // take effect.
    if (req.more_to_come) return true;
    // The reply must use the format of the request: OP_REPLY for an OP_QUERY command, OP_MSG for
    // OP_MSG.
    auto bytes = req.header.op_code == wire::kOpQuery
                     ? wire::EncodeOpReply(id, req.header.request_id, reply.get(), /*AwaitCapable*/ 8)
                     : wire::EncodeOpMsg(id, req.header.request_id, reply.get());
    if (faulted && f.mode == FaultMode::kCloseMidReply) {
      // The header sent announces the full length, so the client is still waiting for the second
      // half when the connection ends.
      WriteFull(fd, bytes.data(), bytes.size() / 2);
      return false;
    }
    return WriteFull(fd, bytes.data(), bytes.size());
  }

  void Record(const ConnState& st, const wire::Request& req, const std::string& name) {
    JournalEntry e;
    e.connection = st.id;
    e.op = req.header.op_code == wire::kOpQuery ? "OP_QUERY" : "OP_MSG";
    e.db = req.db;
    e.command = name;
    e.user = st.user ? st.user->Label() : "";
    // The text is made from a redacted copy, leaving the command itself whole for Handle. The copy
    // may own heap memory and is destroyed once it has been printed.
    bson_t redacted = BSON_INITIALIZER;
    RedactInto(req.command.get(), &redacted);
    e.body = CanonicalJson(&redacted);
    bson_destroy(&redacted);
    journal.Add(std::move(e));
  }

  // The order decides who answers. Handshake and login commands come first, so a scenario cannot
  // replace them; then commands that need a login are refused; then the scenario's rules, which
  // may override built-ins such as "ping" or "find"; the built-ins come last. A null result means
  // that the connection was dropped during a delay.
  BsonPtr Handle(ConnState& st, const wire::Request& req, const std::string& name) {
    const bson_t* cmd = req.command.get();
    if (name == "hello" || name == "isMaster" || name == "ismaster") return Hello(st, cmd, name == "hello");
    if (name == "saslStart") return SaslStart(st, req.db, cmd);
    if (name == "saslContinue") return SaslContinue(st, req.db, cmd);
    if (name == "getnonce") {
      if (scenario->profile.max_wire <= kLastWireWithGetnonce) return NonceReply();
      return ErrorReply(59, "no such command: 'getnonce'");
    }
    if (scenario->auth && !st.user && !AllowedBeforeAuth(name)) {
      return ErrorReply(13, "command " + name + " requires authentication");
    }
    if (const CommandRule* rule = scenario->FindCommand(name, req.db, cmd)) {
      // The step is used up before the delay begins, so an answer lost to a dropped connection is
      // not served again to the next caller.
      const Step& step = rule->script->Next();
      if (step.delay_ms > 0 && !Delay(st, std::chrono::milliseconds(step.delay_ms))) return BsonPtr();
      if (step.kind == Step::Kind::kError) return ErrorReply(step.code, step.errmsg, step.code_name);
      if (step.kind == Step::Kind::kListing) return OpenListing(req.db, step.listing);
      // Copied, because the step stays in the script and may be served again.
      return CopyBson(step.doc.get());
    }
    if (name == "ping" || name == "endSessions") return OkReply();
    if (name == "logout") {
      st.user.reset();
      return OkReply();
    }
    if (name == "killCursors") return KillCursors(cmd);
    if (name == "connectionStatus") return ConnectionStatus(st, cmd);
    if (name == "createUser") return CreateUser(req.db, cmd);
    if (name == "updateUser") return UpdateUser(req.db, cmd);
    if (name == "find") return Find(req.db, cmd);
    if (name == "getMore") return GetMore(cmd);
    return ErrorReply(59, "no such command: '" + name + "'");
  }

  // Holds the answer back for `d` on the server's clock. False when the
  // connection was dropped first: that answer is never sent.
  bool Delay(const ConnState& st, kit::Duration d) {
    std::shared_ptr<kit::Timer> timer = clock->NewTimer(d);
    // Waits for whichever comes first, the timer or the closing of the channel. With a clock set
    // through the options, the delay passes as that clock moves and not by real time.
    kit::Select sel;
    sel.Recv<kit::WallTime>(timer->C());
    const int dropped = sel.Recv<kit::Unit>(*st.dropped);
    const bool ran_out = sel.Wait() != dropped;
    timer->Stop();
    return ran_out;
  }

  // -- made-up listings of collections --

  // The next batch of `c` under `key` ("firstBatch", "nextBatch") in a
  // cursor reply with the cursor's id (0 once it is done).
  static BsonPtr ListingReply(Cursor& c, int64_t id, const char* key) {
    BsonPtr b = NewBson();
    bson_t cursor, batch;
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "cursor", &cursor);
    BSON_APPEND_ARRAY_BEGIN(&cursor, key, &batch);
    // With 10 collections in batches of 4 the calls give 0 to 3, 4 to 7, and 8 and 9. The third
    // call reaches the count and reports id 0. `c.next` moves on as a side effect, and callers
    // read it to see whether the cursor is done.
    const uint64_t end = std::min(c.listing.count, c.next + c.listing.batch);
    for (uint64_t i = 0; c.next < end; c.next++, i++) {
      // The array key starts from 0 in each batch, while the collection's number continues across
      // batches.
      const std::string index = std::to_string(i);
      const std::string name = c.listing.prefix + std::to_string(c.next);
      bson_t doc, options, info;
      BSON_APPEND_DOCUMENT_BEGIN(&batch, index.c_str(), &doc);
      BSON_APPEND_UTF8(&doc, "name", name.c_str());
      BSON_APPEND_UTF8(&doc, "type", "collection");
      BSON_APPEND_DOCUMENT_BEGIN(&doc, "options", &options);
      // Writes an empty document. A nested document must be ended before its parent is appended to
      // again.
      bson_append_document_end(&doc, &options);
      BSON_APPEND_DOCUMENT_BEGIN(&doc, "info", &info);
      BSON_APPEND_BOOL(&info, "readOnly", false);
      bson_append_document_end(&doc, &info);
      bson_append_document_end(&batch, &doc);
    }
    bson_append_array_end(&cursor, &batch);
    BSON_APPEND_INT64(&cursor, "id", c.next < c.listing.count ? id : 0);
    BSON_APPEND_UTF8(&cursor, "ns", c.ns.c_str());
    bson_append_document_end(b.get(), &cursor);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  BsonPtr OpenListing(const std::string& db, const Listing& listing) {
    Cursor c{db + ".$cmd.listCollections", listing, 0};
    std::lock_guard lock(cursors_mu);
    const int64_t id = next_cursor_id++;
    BsonPtr reply = ListingReply(c, id, "firstBatch");
    // Stored only if something is left, so a listing that fits one batch leaves no cursor behind.
    if (c.next < c.listing.count) cursors.emplace(id, std::move(c));
    return reply;
  }

  BsonPtr GetMore(const bson_t* cmd) {
    // A missing or unreadable id becomes 0, which is never stored, and so ends in the "not found"
    // reply below.
    const int64_t id = GetInt(cmd, "getMore").value_or(0);
    std::lock_guard lock(cursors_mu);
    auto it = cursors.find(id);
    if (it == cursors.end()) return ErrorReply(43, "cursor id " + std::to_string(id) + " not found");
    BsonPtr reply = ListingReply(it->second, id, "nextBatch");
    // Removed together with the last batch; asking once more gives error 43. The lock is held
    // throughout, so two connections cannot advance one cursor at the same time.
    if (it->second.next >= it->second.listing.count) cursors.erase(it);
    return reply;
  }

  // -- handshake --

  BsonPtr Hello(const ConnState& st, const bson_t* cmd, bool hello_name) {
    const Profile& p = scenario->profile;
    BsonPtr b = NewBson();
    // The newer command has a new name for this field, while both spellings of the old command get
    // "ismaster".
    BSON_APPEND_BOOL(b.get(), hello_name ? "isWritablePrimary" : "ismaster", p.writable());
    if (GetBool(cmd, "helloOk")) BSON_APPEND_BOOL(b.get(), "helloOk", true);
    if (p.role == Role::kMongos) BSON_APPEND_UTF8(b.get(), "msg", "isdbgrid");
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (p.replica()) {
      AppendStrings(b.get(), "hosts", p.hosts);
      if (!p.arbiters.empty()) AppendStrings(b.get(), "arbiters", p.arbiters);
      // Appended with its length, because a scenario may give a set name with a NUL or other bytes
      // that are not valid text.
      bson_append_utf8(b.get(), "setName", -1, p.set_name.data(), static_cast<int>(p.set_name.size()));
      BSON_APPEND_INT32(b.get(), "setVersion", p.set_version);
      BSON_APPEND_BOOL(b.get(), "secondary", p.role == Role::kSecondary);
      if (!p.primary.empty()) BSON_APPEND_UTF8(b.get(), "primary", p.primary.c_str());
      BSON_APPEND_UTF8(b.get(), "me", p.me.c_str());
      if (p.writable()) {
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, "7fffffff0000000000000001");
        BSON_APPEND_OID(b.get(), "electionId", &oid);
      }
      // All times below come from this one value in whole seconds, so they agree with each other:
      // 1234567 ms gives 1234 s and a date of 1234000 ms.
      auto secs = static_cast<uint32_t>(now_ms / 1000);
      bson_t last, optime;
      BSON_APPEND_DOCUMENT_BEGIN(b.get(), "lastWrite", &last);
      for (const char* key : {"opTime", "majorityOpTime"}) {
        BSON_APPEND_DOCUMENT_BEGIN(&last, key, &optime);
        BSON_APPEND_TIMESTAMP(&optime, "ts", secs, 1);
        BSON_APPEND_INT64(&optime, "t", 1);
        bson_append_document_end(&last, &optime);
      }
      BSON_APPEND_DATE_TIME(&last, "lastWriteDate", static_cast<int64_t>(secs) * 1000);
      BSON_APPEND_DATE_TIME(&last, "majorityWriteDate", static_cast<int64_t>(secs) * 1000);
      bson_append_document_end(b.get(), &last);
      if (p.role == Role::kConfigServer) BSON_APPEND_INT32(b.get(), "configsvr", 2);
    }
    BSON_APPEND_INT32(b.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(b.get(), "maxMessageSizeBytes", wire::kMaxMessageSize);
    BSON_APPEND_INT32(b.get(), "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(b.get(), "localTime", now_ms);
    BSON_APPEND_INT32(b.get(), "logicalSessionTimeoutMinutes", 30);
    // The same number that the journal gives for this connection.
    BSON_APPEND_INT32(b.get(), "connectionId", static_cast<int32_t>(st.id));
    BSON_APPEND_INT32(b.get(), "minWireVersion", p.min_wire);
    BSON_APPEND_INT32(b.get(), "maxWireVersion", p.max_wire);
    BSON_APPEND_BOOL(b.get(), "readOnly", false);
    // Servers from wire version 7 name the mechanisms of a user they know.
    if (auto who = GetString(cmd, "saslSupportedMechs"); who && p.max_wire >= 7) {
      // Splits at the first dot, so "admin.a.b" means user "a.b" of database "admin". For an
      // unknown user the field is left out and the handshake still succeeds.
      size_t dot = who->find('.');
      auto user = dot == std::string::npos ? nullptr : users.Find(who->substr(0, dot), who->substr(dot + 1));
      if (user) {
        bson_t arr;
        BSON_APPEND_ARRAY_BEGIN(b.get(), "saslSupportedMechs", &arr);
        int i = 0;
        for (const auto& [mech, creds] : user->creds) {
          std::string key = std::to_string(i++);
          BSON_APPEND_UTF8(&arr, key.c_str(), scram::MechName(mech));
        }
        bson_append_array_end(b.get(), &arr);
      }
    }
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  static void AppendStrings(bson_t* b, const char* key, const std::vector<std::string>& values) {
    bson_t arr;
    bson_append_array_begin(b, key, -1, &arr);
    for (size_t i = 0; i < values.size(); i++) {
      // A BSON array is a document whose keys are "0", "1" and so on, which the caller has to
      // write out.
      std::string k = std::to_string(i);
      BSON_APPEND_UTF8(&arr, k.c_str(), values[i].c_str());
    }
    bson_append_array_end(b, &arr);
  }

  // -- authentication --

  static BsonPtr AuthFailed() { return ErrorReply(18, "Authentication failed."); }

  BsonPtr SaslStart(ConnState& st, const std::string& db, const bson_t* cmd) {
    // A new start abandons a conversation in progress. An existing login stays in force until the
    // new one succeeds.
    st.sasl.reset();
    std::string mech_name = GetString(cmd, "mechanism").value_or("");
    auto mech = scram::ParseMech(mech_name);
    if (!mech.ok() || (*mech == scram::Mech::kSha256 && scenario->profile.max_wire < 7)) {
      return ErrorReply(334, "Received authentication for mechanism " + mech_name + " which is unknown or not enabled");
    }
    auto payload = GetPayload(cmd);
    if (!payload) return AuthFailed();
    auto conv = scram::Conversation::Begin(*mech, *payload);
    if (!conv.ok()) return AuthFailed();
    auto user = users.Find(db, conv->user());
    if (!user || user->creds.count(*mech) == 0) return AuthFailed();
    // The conversation stores this text, so it has to be made before the conversation is moved
    // into the connection's state. Nothing is stored there for an attempt refused above.
    std::string server_first = conv->ServerFirst(user->creds.at(*mech), scram::NewNonce());

    st.sasl = std::move(conv).value();
    st.sasl_user = user;
    st.sasl_db = db;
    st.sasl_awaiting_empty = false;
    st.sasl_skip_empty = false;
    bson_iter_t it, opt;
    if (bson_iter_init_find(&it, cmd, "options") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &opt) &&
        bson_iter_find(&opt, "skipEmptyExchange")) {
      st.sasl_skip_empty = bson_iter_as_bool(&opt);
    }
    BsonPtr b = NewBson();
    BSON_APPEND_INT32(b.get(), "conversationId", kConversationId);
    BSON_APPEND_BOOL(b.get(), "done", false);
    AppendPayload(b.get(), server_first);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  BsonPtr SaslContinue(ConnState& st, const std::string& db, const bson_t* cmd) {
    auto conv_id = GetInt(cmd, "conversationId");
    // A continuation must match the database and id of its start. A mismatch also discards the
    // conversation, so the client has to begin again.
    if (!st.sasl || db != st.sasl_db || !conv_id || *conv_id != kConversationId) {
      st.sasl.reset();
      return ErrorReply(17, "No SASL session state found", "ProtocolError");
    }
    BsonPtr b = NewBson();
    BSON_APPEND_INT32(b.get(), "conversationId", kConversationId);
    if (st.sasl_awaiting_empty) {
      // The client's empty last step after it verified our signature.
      st.user = st.sasl_user;
      st.sasl.reset();
      BSON_APPEND_BOOL(b.get(), "done", true);
      AppendPayload(b.get(), "");
      BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
      return b;
    }
    auto payload = GetPayload(cmd);
    auto server_final = payload ? st.sasl->Finish(*payload) : kit::Result<std::string>(kit::Error("no payload"));
    if (!server_final.ok()) {
      st.sasl.reset();
      return AuthFailed();
    }
    // With skipEmptyExchange the login is complete here, after two round trips. Otherwise "done"
    // is false, and the user is set by the third message, which the branch above handles.
    if (st.sasl_skip_empty) {
      st.user = st.sasl_user;
      st.sasl.reset();
    } else {
      st.sasl_awaiting_empty = true;
    }
    BSON_APPEND_BOOL(b.get(), "done", st.sasl_skip_empty);
    AppendPayload(b.get(), *server_final);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // -- built-in commands --

  BsonPtr ConnectionStatus(const ConnState& st, const bson_t* cmd) {
    BsonPtr b = NewBson();
    bson_t info, users_arr, roles_arr, one;
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "authInfo", &info);
    BSON_APPEND_ARRAY_BEGIN(&info, "authenticatedUsers", &users_arr);
    if (st.user) {
      BSON_APPEND_DOCUMENT_BEGIN(&users_arr, "0", &one);
      BSON_APPEND_UTF8(&one, "user", st.user->user.c_str());
      BSON_APPEND_UTF8(&one, "db", st.user->db.c_str());
      bson_append_document_end(&users_arr, &one);
    }
    bson_append_array_end(&info, &users_arr);
    if (st.user) {
      BSON_APPEND_ARRAY(&info, "authenticatedUserRoles", st.user->roles.get());
    } else {
      BSON_APPEND_ARRAY_BEGIN(&info, "authenticatedUserRoles", &roles_arr);
      bson_append_array_end(&info, &roles_arr);
    }
    if (GetBool(cmd, "showPrivileges")) {
      BSON_APPEND_ARRAY_BEGIN(&info, "authenticatedUserPrivileges", &roles_arr);
      bson_append_array_end(&info, &roles_arr);
    }
    bson_append_document_end(b.get(), &info);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // The "roles" of a user command: {role, db} documents or names of roles of
  // this database; an empty list when absent, null (with `error` set) when
  // malformed.
  static BsonPtr Roles(const std::string& db, const bson_t* cmd, BsonPtr& error) {
    BsonPtr roles = NewBson();
    bson_iter_t it, r;
    if (!bson_iter_init_find(&it, cmd, "roles")) return roles;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &r)) {
      error = ErrorReply(2, "\"roles\" must be an array");
      return BsonPtr();
    }
    int i = 0;
    while (bson_iter_next(&r)) {
      std::string key = std::to_string(i++);
      // A bare name means a role of the command's database: "read" on "test" is stored as {role:
      // "read", db: "test"}. Documents are copied as they are.
      if (BSON_ITER_HOLDS_UTF8(&r)) {
        bson_t role;
        BSON_APPEND_DOCUMENT_BEGIN(roles.get(), key.c_str(), &role);
        BSON_APPEND_UTF8(&role, "role", bson_iter_utf8(&r, nullptr));
        BSON_APPEND_UTF8(&role, "db", db.c_str());
        bson_append_document_end(roles.get(), &role);
      } else if (BSON_ITER_HOLDS_DOCUMENT(&r)) {
        bson_append_iter(roles.get(), key.c_str(), -1, &r);
      } else {
        error = ErrorReply(2, "a role must be a string or a document");
        return BsonPtr();
      }
    }
    return roles;
  }

  // The "mechanisms" of a user command, or `fallback` when absent. False
  // (with `error` set) when one is unknown.
  static bool Mechanisms(const bson_t* cmd, std::vector<scram::Mech> fallback, std::vector<scram::Mech>& mechs,
                         BsonPtr& error) {
    bson_iter_t it, r;
    // A value that is not an array is treated like an absent one. Otherwise names are appended to
    // `mechs`, so the caller passes it in empty.
    if (!bson_iter_init_find(&it, cmd, "mechanisms") || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &r)) {
      mechs = std::move(fallback);
      return true;
    }
    while (bson_iter_next(&r)) {
      auto m = BSON_ITER_HOLDS_UTF8(&r) ? scram::ParseMech(bson_iter_utf8(&r, nullptr))
                                        : kit::Result<scram::Mech>(kit::Error("not a string"));
      if (!m.ok()) {
        error = ErrorReply(2, "Unknown auth mechanism in 'mechanisms'");
        return false;
      }
      mechs.push_back(*m);
    }
    return true;
  }

  BsonPtr CreateUser(const std::string& db, const bson_t* cmd) {
    if (!scenario->profile.writable()) return ErrorReply(10107, "not primary");
    auto name = GetString(cmd, "createUser");
    if (!name || name->empty()) return ErrorReply(2, "\"createUser\" must be a non-empty string");
    auto pwd = GetString(cmd, "pwd");
    if (!pwd) {
      return ErrorReply(2, "Must provide a 'pwd' field for all user documents, except those with '$external' as the "
                           "user's source db");
    }
    BsonPtr error;
    BsonPtr roles = Roles(db, cmd, error);
    std::vector<scram::Mech> mechs;
    // If the roles are malformed the second check does not run, so `error` still holds the first
    // problem found.
    if (!roles || !Mechanisms(cmd, DefaultMechs(), mechs, error)) return error;
    // Add checks and inserts under one lock, so of two connections creating the same user only one
    // succeeds. The slow key derivation happens before that lock is taken.
    if (!users.Add(MakeUser(*name, db, *pwd, std::move(roles), mechs))) {
      return ErrorReply(51003, "User \"" + *name + "@" + db + "\" already exists");
    }
    return OkReply();
  }

  // Replaces the password (the credentials of every mechanism the user has,
  // or of those given) and the roles, each when given.
  BsonPtr UpdateUser(const std::string& db, const bson_t* cmd) {
    if (!scenario->profile.writable()) return ErrorReply(10107, "not primary");
    auto name = GetString(cmd, "updateUser");
    if (!name || name->empty()) return ErrorReply(2, "\"updateUser\" must be a non-empty string");
    // Stored records are never changed in place. A complete new record is built from this one and
    // then swapped in.
    auto old = users.Find(db, *name);
    if (!old) return ErrorReply(11, "Could not find user \"" + *name + "\" for db \"" + db + "\"");
    BsonPtr error;
    bson_iter_t it;
    BsonPtr roles = bson_iter_init_find(&it, cmd, "roles") ? Roles(db, cmd, error) : CopyBson(old->roles.get());
    if (!roles) return error;
    auto pwd = GetString(cmd, "pwd");
    std::shared_ptr<const UserRecord> updated;
    if (pwd) {
      std::vector<scram::Mech> mechs, had;
      // The user's present mechanisms serve as the fallback, so a password change keeps them
      // unless the command lists others.
      for (const auto& [mech, creds] : old->creds) had.push_back(mech);
      if (!Mechanisms(cmd, had, mechs, error)) return error;
      updated = MakeUser(*name, db, *pwd, std::move(roles), mechs);
    } else {
      auto u = std::make_shared<UserRecord>();
      u->user = old->user;
      u->db = old->db;
      u->roles = std::move(roles);
      // Without a new password the keys and salts are carried over, and the old password goes on
      // working.
      u->creds = old->creds;
      updated = std::move(u);
    }
    if (!users.Replace(std::move(updated))) {
      return ErrorReply(11, "Could not find user \"" + *name + "\" for db \"" + db + "\"");
    }
    return OkReply();
  }

  // Only made-up listings leave cursors open; every other id is unknown.
  BsonPtr KillCursors(const bson_t* cmd) {
    std::vector<int64_t> killed, not_found;
    bson_iter_t it, ids;
    if (bson_iter_init_find(&it, cmd, "cursors") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &ids)) {
      std::lock_guard lock(cursors_mu);
      while (bson_iter_next(&ids)) {
        // Erasing tells whether the id was open. An id listed twice is therefore reported once as
        // killed and once as not found.
        const int64_t id = bson_iter_as_int64(&ids);
        (cursors.erase(id) > 0 ? killed : not_found).push_back(id);
      }
    }
    BsonPtr b = NewBson();
    auto list = [&](const char* key, const std::vector<int64_t>& values) {
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(b.get(), key, &arr);
      for (size_t i = 0; i < values.size(); i++) BSON_APPEND_INT64(&arr, std::to_string(i).c_str(), values[i]);
      bson_append_array_end(b.get(), &arr);
    };
    list("cursorsKilled", killed);
    list("cursorsNotFound", not_found);
    list("cursorsAlive", {});
    list("cursorsUnknown", {});
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // Serves a find from the scenario's collections: equality filters, order
  // by $natural, skip and limit. The whole result goes in the first batch.
  BsonPtr Find(const std::string& db, const bson_t* cmd) {
    auto coll = GetString(cmd, "find");
    if (!coll || coll->empty()) return ErrorReply(2, "collection name has invalid type");
    std::string ns = db + "." + *coll;

    // Views of the optional sub-documents; they point into `cmd`.
    auto view = [&](const char* key, bson_t* out) -> bool {
      // Gives false for a field that is absent or not a document and leaves `out` unset, so each
      // view may be used only after a true result.
      bson_iter_t it;
      return bson_iter_init_find(&it, cmd, key) && BSON_ITER_HOLDS_DOCUMENT(&it) && InitView(&it, out);
    };
    bson_t filter, sort, projection;
    bool has_filter = view("filter", &filter);
    bool reverse = false;
    if (view("sort", &sort) && !bson_empty(&sort)) {
      bson_iter_t it;
      bson_iter_init(&it, &sort);
      bson_iter_next(&it);
      // Documents have just their listed order, so the one sort accepted is a lone $natural key; a
      // negative value reads the list backwards.
      bool natural = std::string_view(bson_iter_key(&it)) == "$natural" && bson_count_keys(&sort) == 1;
      if (!natural) return ErrorReply(2, "the stand-in sorts only by $natural");
      reverse = bson_iter_as_int64(&it) < 0;
    }
    if (view("projection", &projection) && !bson_empty(&projection)) {
      return ErrorReply(2, "the stand-in does not apply projections");
    }
    int64_t skip = std::max<int64_t>(0, GetInt(cmd, "skip").value_or(0));
    int64_t limit = GetInt(cmd, "limit").value_or(0);
    // A negative limit is read as its size, so -5 gives at most five documents. Zero means no
    // limit.
    if (limit < 0) limit = -limit;

    std::vector<std::span<const uint8_t>> hits;  // documents of the step
    // An unknown collection leaves the list empty and gives an empty result, not an error. For a
    // known one each find uses up a step, so successive finds may see different documents.
    if (const CollectionRule* rule = scenario->FindCollection(ns)) {
      const Step& step = rule->script->Next();
      bson_iter_t it;
      bson_iter_init(&it, step.doc.get());
      while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
        if (has_filter) {
          bson_t doc;
          InitView(&it, &doc);
          auto fits = MatchesEquality(&doc, &filter);
          if (!fits.ok()) return ErrorReply(2, fits.error().message());
          if (!*fits) continue;
        }
        // Keeps only a view of the bytes. They belong to the scenario's step and are copied when
        // the batch is built.
        hits.push_back(ContainerBytes(&it));
      }
    }
    // Comes before skip and limit, which count in the sorted order: of documents 1 to 5 read
    // backwards, skip 1 and limit 2 give 4 and 3.
    if (reverse) std::reverse(hits.begin(), hits.end());

    BsonPtr b = NewBson();
    bson_t cursor, batch;
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "cursor", &cursor);
    BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
    int64_t taken = 0;
    // The skip is capped at the number of hits, so skipping 10 of 3 gives an empty batch. Keys
    // count the documents taken, so they start at 0 whatever was skipped.
    for (size_t i = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(hits.size())));
         i < hits.size() && (limit == 0 || taken < limit); i++, taken++) {
      std::string key = std::to_string(taken);
      bson_t doc;
      bson_init_static(&doc, hits[i].data(), hits[i].size());
      bson_append_document(&batch, key.c_str(), -1, &doc);
    }
    bson_append_array_end(&cursor, &batch);
    BSON_APPEND_INT64(&cursor, "id", 0);
    BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
    bson_append_document_end(b.get(), &cursor);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }
};

// ---- public API ----------------------------------------------------------------

namespace {

// A listening server for the scenario.
kit::Result<std::unique_ptr<Server::Impl>> MakeImpl(kit::Result<std::unique_ptr<Scenario>> sc, const Options& options) {
  if (!sc.ok()) return sc.error();
  FILE* out = nullptr;
  if (options.journal_path == "-") {
    out = stdout;
  } else if (!options.journal_path.empty()) {
    // Opens for appending, so earlier content stays, and "e" keeps the descriptor out of programs
    // the process starts.
    out = std::fopen(options.journal_path.c_str(), "ae");
    if (out == nullptr) return kit::ErrnoError("open journal " + options.journal_path, errno);
  }
  // From here the stream belongs to the server object, which closes it if a later step fails. At
  // least one entry is kept in memory even for a limit of 0.
  auto impl = std::make_unique<Server::Impl>(std::move(sc).value(), std::max<size_t>(1, options.journal_limit), out);
  if (options.clock != nullptr) impl->clock = options.clock;
  const Scenario& s = *impl->scenario;
  for (const UserSpec& u : s.users) {
    std::vector<scram::Mech> mechs = u.mechs.empty() ? impl->DefaultMechs() : u.mechs;
    for (scram::Mech m : mechs) {
      if (m == scram::Mech::kSha256 && s.profile.max_wire < 7) {
        return kit::Error("user " + u.user + ": SCRAM-SHA-256 needs maxWireVersion 7 or more");
      }
    }
    if (!impl->users.Add(MakeUser(u.user, u.db, u.pwd, CopyBson(u.roles.get()), mechs))) {
      return kit::Error("user " + u.user + "@" + u.db + " listed twice");
    }
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return kit::ErrnoError("pipe", errno);
  impl->wake_r = pipe_fds[0];
  impl->wake_w = pipe_fds[1];
  // Must be the last step: it starts the accept thread, and connections read the users and the
  // clock as soon as they are served.
  if (kit::Error err = impl->Listen(options.port); err) return err;
  return impl;
}

}  // namespace

kit::Result<std::unique_ptr<Server>> Server::Launch(kit::Result<std::unique_ptr<Impl>> impl) {
  if (!impl.ok()) return impl.error();
  Fault initial = (*impl)->scenario->fault;
  std::unique_ptr<Server> server(new Server(std::move(impl).value()));
  // The initial fault goes through SetFault so that a refusing server really closes its socket. It
  // has listened by then, so its port is already known.
  if (initial.mode != FaultMode::kNone) {
    if (kit::Error err = server->SetFault(initial); err) return err;
  }
  return server;
}

kit::Result<std::unique_ptr<Server>> Server::Start(const std::string& scenario_path, const Options& options) {
  return Launch(MakeImpl(LoadScenario(scenario_path), options));
}

kit::Result<std::unique_ptr<Server>> Server::StartFromJson(std::string_view scenario_json, const std::string& base_dir,
                                                           const Options& options) {
  return Launch(MakeImpl(ParseScenario(scenario_json, base_dir), options));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::lock_guard lock(impl_->control_mu);
  // A second call, such as the destructor's after an explicit Stop, does nothing. The flag also
  // keeps SetFault from listening again.
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->StopListening();
  impl_->CloseAll();
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<JournalEntry> Server::Journal() const { return impl_->journal.Get(std::nullopt); }

std::vector<JournalEntry> Server::Journal(std::string_view command) const { return impl_->journal.Get(command); }

void Server::ClearJournal() { impl_->journal.Clear(); }

kit::Error Server::SetFault(const Fault& fault) {
  std::lock_guard lock(impl_->control_mu);
  if (impl_->stopped) return kit::Error("server stopped");
  FaultMode before = impl_->CurrentFault().mode;
  {
    // A separate lock, because connection threads read the fault. If they needed control_mu, the
    // joins below would wait for threads that wait for this function.
    std::lock_guard f(impl_->fault_mu);
    impl_->fault = fault;
  }
  // Only a change into or out of refusal touches the sockets; other faults are picked up by the
  // next message. Leaving refusal listens on the same port, so clients can reconnect to the
  // address they know.
  if (fault.mode == FaultMode::kRefuse && before != FaultMode::kRefuse) {
    impl_->StopListening();
    impl_->CloseAll();
  } else if (fault.mode != FaultMode::kRefuse && before == FaultMode::kRefuse) {
    return impl_->Listen(impl_->port);
  }
  return {};
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->conns_mu);
  size_t n = 0;
  // Skips connections that have ended but stay in the list until the next accept collects them.
  for (const auto& c : impl_->conns) n += c->done ? 0 : 1;
  return n;
}

// The build has to define this macro as the directory's path.
std::string ScenarioDir() { return MONGO_SERVER_SCENARIO_DIR; }

std::string ScenarioPath(std::string_view name) { return ScenarioDir() + "/" + std::string(name); }

}  // namespace bm::testing::mongo_server
