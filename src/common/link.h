// The local agent link: one pipe connection between this agent and a sibling
// agent on the same host, with a set of handlers that run on it and ask for a
// new connection, their own end, or the link's end.
//
// One end listens (passive: this agent), the other dials (active). In passive
// mode a new client replaces the connection in use: the old connection is
// closed, its handlers are waited for, and the handlers start again on the
// new one. Each direction of a connection carries one record stream
// (common/recordstream.h), read and written with RecordReader and
// RecordWriter below.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/recordstream.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "npipe/npipe.h"

namespace bm::common {

// The kind of a MetricAgentData record.
using MetricAgentDataType = std::uint8_t;
inline constexpr MetricAgentDataType kMetricAgentVariable = 1;  // a named agent variable

// A fact this agent sends to the sibling agent, such as the server's
// slow-operation threshold {1, "slowOpThresholdMs", "100"}.
struct MetricAgentData {
  MetricAgentDataType type = 0;
  std::string name;
  std::string value;  // as text
  bool operator==(const MetricAgentData&) const = default;
};

template <>
struct StreamRecord<MetricAgentData> {
  static constexpr std::string_view kName = "MetricAgentData";
  static constexpr auto kFields = std::make_tuple(Field("Type", &MetricAgentData::type),
                                                  Field("Name", &MetricAgentData::name),
                                                  Field("Value", &MetricAgentData::value));
};

// What a handler tells the link when it returns.
enum CommFuncExitcode : std::uint8_t {
  CommRestart = 0,  // close this connection, stop the other handlers, make a new connection
  CommDone = 1,     // drop this handler for good; the link stops when none is left
  CommExit = 2,     // close the connection and end the link (so does any value above 2)
};

// A connection handler. It runs in a task of its own on one connection until
// it returns; `restart` is closed when it must stop (its connection is being
// dropped). The connection may be closed under it by the link, which makes
// its reads and writes fail. A panic of the handler runs it again on the same
// connection (see LinkEnv::start_task).
using CommFunc = std::function<CommFuncExitcode(npipe::PipeConn& conn, kit::Chan<kit::Unit>& restart)>;

// What the link needs from the agent around it.
struct LinkEnv {
  // Runs a function as a task of its own: the link's task, its exit watcher
  // and each handler run. The agent passes its supervised start (GoRobust),
  // which runs the function again after a panic. Default: robustly::Go with
  // that runner's default limits.
  std::function<void(std::function<void()>)> start_task;
  // Records a check-in status word ("Started", "OK", "Error", "Exited") under
  // a name; the agent passes the check-in table's update. Default: none kept.
  std::function<void(const std::string& name, const std::string& status)> checkin;
  // Paces the retries after failed accepts and dials. Default: the system clock.
  kit::Clock* clock = nullptr;
};

// The two signals of a running link. Closing exit_request (or sending on it)
// asks the link to stop; exit_completed is closed once the link's task and
// every handler have returned.
struct AgentLink {
  kit::ChanPtr<bool> exit_request;
  kit::ChanPtr<bool> exit_completed;
};

// Opens the link on the pipe that `socket_path` names (see ResolvePipeName)
// and returns at once; the link runs in a task started through
// env.start_task. With `active` it dials, otherwise it listens. A non-empty
// `checkin_name` reports the link's state under that name. With no handlers
// nothing starts and exit_completed is already closed.
//
// Configuration errors end the process with a FATAL line: "invalid socket
// path" (a path without a usable parent directory), "error creating run
// dir:", the listener's error (passive, also "invalid socket name"), "error
// resolving address:" (active).
AgentLink ConnectAgents(const std::string& socket_path, const std::string& checkin_name, bool active,
                        std::vector<CommFunc> handlers, LinkEnv env = {});

// The handler that writes every record taken from `server_info` to the
// connection, describing the record type first on each new connection. It
// returns CommRestart when its restart signal fires or a write fails (after
// the WARN line "error encoding attr:"), and CommExit once `server_info` is
// closed.
CommFunc GetMetricAgentDataSenderFunc(kit::ChanPtr<MetricAgentData> server_info);

// The pipe name of a socket path: trimmed, scrubbed into one metric-name
// component (lower-case letters, digits and "?" kept, every other run of
// bytes one "_", never at the start) and put after the pipe prefix; a result
// that is empty or keeps a "?" is refused with "invalid socket name".
kit::Result<std::string> ResolvePipeName(const std::string& socket_path);

// Writes records to one connection, one message per write call. One per
// direction and connection; not thread-safe. After a failed write every
// later Write returns that error.
class RecordWriter {
 public:
  explicit RecordWriter(npipe::PipeConn& conn, TypeRegistry& types = ProcessTypes())
      : conn_(conn), encoder_(types) {}

  template <StreamRecordType T>
  [[nodiscard]] kit::Error Write(const T& v) {
    if (failed_) return failed_;
    auto messages = encoder_.Encode(v);
    if (!messages.ok()) return messages.error();
    for (const Bytes& m : *messages) {
      npipe::IoResult r = conn_.Write(m);
      if (r.err) {
        failed_ = r.err;
        return failed_;
      }
    }
    return {};
  }

 private:
  npipe::PipeConn& conn_;
  RecordStreamEncoder encoder_;
  kit::Error failed_;
};

// Reads records from one connection through a 4096-byte buffer. One per
// direction and connection; not thread-safe. Read returns the connection's
// "EOF" error when it ends between messages, and a "record stream:" error for
// anything malformed or beyond the limits; either way the stream is done.
class RecordReader {
 public:
  explicit RecordReader(npipe::PipeConn& conn, StreamLimits limits = {}) : conn_(conn), decoder_(limits) {}

  // Consumes descriptions until a value arrives, and decodes it into `dest`.
  template <StreamRecordType T>
  [[nodiscard]] kit::Error Read(T& dest) {
    for (;;) {
      if (kit::Error e = NextMessage()) return e;
      auto r = decoder_.Message(msg_, dest);
      if (!r.ok()) return r.error();
      if (*r) return {};
    }
  }

 private:
  // Reads the next message's payload into msg_.
  kit::Error NextMessage();
  // Reads more bytes into the buffer; `inside` tells whether a message has begun.
  kit::Error Fill(bool inside);

  npipe::PipeConn& conn_;
  RecordStreamDecoder decoder_;
  std::array<std::uint8_t, 4096> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
  Bytes msg_;
};

}  // namespace bm::common
