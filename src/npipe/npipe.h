// Named pipes: byte-stream connections between two agents on one host, with
// listen, accept, dial, read, write, deadlines and close.
//
// On Linux a pipe is a Unix stream socket in the abstract namespace, named by
// the pipe name itself (no file is created, none can go stale, and a second
// listener on the same name fails). The abstract namespace has no file
// permissions, so both ends check the other's credentials: the listener drops,
// before it sends a byte, every client that is neither its own user nor root,
// and the dialler refuses a pipe that is served by anyone else.
//
// Pipe names begin with `\\.\pipe\`; other names are refused as invalid
// addresses. A name too long for a socket address (107 bytes) is served under
// its first bytes and a digest of the whole name.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kit/clock.h"
#include "kit/error.h"

namespace bm::npipe {

// The prefix every pipe name starts with.
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Codes (kit::Error::code()) of the errors this module makes; system errors
// carry their errno instead.
enum ErrorCode : int {
  kCodeEof = -1,         // "EOF": the other end closed
  kCodeClosed = -2,      // "Pipe has been closed.": this end was closed
  kCodeTimeout = -3,     // a deadline or the dial timeout passed
  kCodeBadAddress = -4,  // "Invalid pipe address '...'."
  kCodeForeignPeer = -5  // the other end runs as another user
};

[[nodiscard]] inline bool IsTimeout(const kit::Error& e) { return e.code() == kCodeTimeout; }
[[nodiscard]] inline bool IsEof(const kit::Error& e) { return e.code() == kCodeEof; }
[[nodiscard]] inline bool IsClosed(const kit::Error& e) { return e.code() == kCodeClosed; }

// "Pipe has been closed."
kit::Error ClosedPipeError();

struct PipeAddr {
  std::string name;
  std::string_view Network() const { return "pipe"; }
  const std::string& String() const { return name; }
};

// What one read or write did: the bytes moved, and the error that ended it.
struct [[nodiscard]] IoResult {
  size_t n = 0;
  kit::Error err;
};

// One end of a connected pipe.
//
// Threads: one task may read while another writes; Close may be called from
// any task at any time and wakes a read or write blocked in another task (it
// then returns "Pipe has been closed."). Writes are serialised, so concurrent
// writers never interleave their bytes. The socket is released when the last
// operation in flight has returned.
class PipeConn {
 public:
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Waits for at least one byte (or the read deadline) and returns what is
  // there, up to the buffer's size. The other end closing reads as "EOF"
  // (IsEof). A deadline passing consumes nothing and gives
  // "Pipe IO timed out waiting for '<name>'" (IsTimeout).
  IoResult Read(std::span<std::uint8_t> buf);
  // Sends every byte, or fails: on an error or the write deadline, n tells
  // how many bytes went out before.
  IoResult Write(std::span<const std::uint8_t> buf);
  // Idempotent; always succeeds.
  kit::Error Close();

  PipeAddr LocalAddr() const { return addr_; }
  PipeAddr RemoteAddr() const { return addr_; }

  // A deadline that is not in the future when an operation starts means no
  // deadline for it (so the zero time clears one). Deadlines are monotonic
  // readings of the clock the connection was dialled with (the real clock for
  // an accepted connection). Always succeed.
  kit::Error SetDeadline(kit::MonoTime t);
  kit::Error SetReadDeadline(kit::MonoTime t);
  kit::Error SetWriteDeadline(kit::MonoTime t);

  // The process id and user id of the other end, as the kernel saw them when
  // the connection was made.
  pid_t PeerPid() const { return peer_pid_; }
  uid_t PeerUid() const { return peer_uid_; }

 private:
  friend class PipeListener;
  friend kit::Result<std::shared_ptr<PipeConn>> DialTimeout(const std::string&, kit::Duration, kit::Clock&);
  PipeConn(int fd, std::string name, pid_t peer_pid, uid_t peer_uid, kit::Clock& clock);

  // Registers an operation in flight; false once closed.
  bool Enter();
  // Ends it, releasing the socket when this was the last one after Close,
  // and passes its result on.
  IoResult Leave(IoResult res);
  // Waits until fd is ready for `events` or the deadline; an error otherwise.
  kit::Error WaitReady(short events, std::int64_t deadline_ns);

  const int fd_;
  const PipeAddr addr_;
  const pid_t peer_pid_;
  const uid_t peer_uid_;
  kit::Clock& clock_;  // reads the deadlines
  std::atomic<std::int64_t> read_deadline_ns_{0};
  std::atomic<std::int64_t> write_deadline_ns_{0};
  std::mutex write_mu_;
  std::mutex mu_;  // guards closed_ and inflight_
  bool closed_ = false;
  int inflight_ = 0;
};

// The listening end of a pipe.
//
// Threads: Accept from one task at a time; Close from any task, which wakes a
// waiting Accept ("Pipe has been closed."). Connections already accepted are
// not affected by Close.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client of this user or root. Clients of other users
  // are disconnected unserved (and logged, at most once a minute), clients
  // that went away before they were served are skipped. After Close:
  // "invalid argument" (EINVAL).
  kit::Result<std::shared_ptr<PipeConn>> Accept();
  kit::Result<std::shared_ptr<PipeConn>> AcceptPipe() { return Accept(); }
  PipeAddr Addr() const { return addr_; }
  // Idempotent; always succeeds.
  kit::Error Close();

 private:
  friend kit::Result<std::unique_ptr<PipeListener>> Listen(const std::string&);
  PipeListener(int fd, int wake_fd, std::string name);
  void NoteRefusal(pid_t pid, uid_t uid);

  const int fd_;
  const int wake_fd_;  // an eventfd that Close signals
  const PipeAddr addr_;
  std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  int inflight_ = 0;
  std::int64_t refused_ = 0;          // refusals not yet logged
  kit::MonoTime last_refusal_log_{};  // when a refusal was last logged
  bool refusal_logged_ = false;
};

// Starts listening on the pipe `address`. Fails with "Invalid pipe address
// '<address>'." for a name that cannot be a pipe's, or with the system's error
// when the name is already served (by anyone).
kit::Result<std::unique_ptr<PipeListener>> Listen(const std::string& address);

// Connects to the pipe `address`, retrying every 100 ms (or less near the
// end) while nobody serves it or it is busy, until `timeout` has passed:
// then "Timed out waiting for pipe '<address>' to come available"
// (IsTimeout). A pipe served by another user than this one or root is refused
// (kCodeForeignPeer). `clock` paces the retries and then reads the
// connection's deadlines; it must outlive the connection.
kit::Result<std::shared_ptr<PipeConn>> DialTimeout(const std::string& address, kit::Duration timeout,
                                                   kit::Clock& clock = kit::SystemClock());

}  // namespace bm::npipe
