// Connection tracking of captured MongoDB traffic: the messages of one
// client connection, validated by the wire rules (wire.h), become query
// events. Requests wait in a short list until the reply that names them
// arrives; cursors opened by replies are remembered so that later getMores
// are put down to the query that opened them. Finished events go to the
// connection's event queue.
//
// A MongoDBConnectionState belongs to the one task that decodes its
// connection, outside the capture library's callback: delivering an event
// waits while the event queue is full, which stalls only that connection.
// Events are handed over whole; their consumer owns them from then on.
//
// The process keeps one slow-query threshold, written by the threshold task
// from the facts it is given and read by every event (atomically).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/link.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/task.h"
#include "proto/mongo/wire.h"
#include "proto/utils/u64lru/u64lru.h"

namespace bm::proto::mongo {

// Where the decoding of a connection stands.
using MongoDBTransactionState = uint8_t;
inline constexpr MongoDBTransactionState ST_INIT = 0;
inline constexpr MongoDBTransactionState ST_RESET = 1;
inline constexpr MongoDBTransactionState ST_REQ_PROCESSING = 2;
inline constexpr MongoDBTransactionState ST_REQ_PROCESSED = 3;
inline constexpr MongoDBTransactionState ST_RSP_PROCESSING = 4;
inline constexpr MongoDBTransactionState ST_RSP_PROCESSED = 5;
inline constexpr MongoDBTransactionState ST_CORRUPTED_REQ = 6;
inline constexpr MongoDBTransactionState ST_CORRUPTED_RSP = 7;
using fsmStateMapType = std::map<MongoDBTransactionState, std::string_view>;
// "ST_INIT", ... by state.
const fsmStateMapType& fsmStateMap();

// The sample-text renderer of an event: the raw query document and what the
// request said about it.
struct bsonStringer {
  std::vector<uint8_t> data;
  std::string collection;
  std::string wrapped;
  bool find = false;

  // The sample text, e.g. orders.find({"status":"A"}) or getLog("global");
  // empty when there is no document. Commands that carry credentials show
  // their head only (saslStart()).
  std::string String() const;
};

// The process-wide slow-query threshold, 1 s until the threshold task is
// told otherwise. Any thread.
std::chrono::nanoseconds SlowQueryThreshold();

// One client operation seen on the wire.
class QueryEvent {
 public:
  std::string_view Action() const { return action; }
  uint64_t AffectedRows() const { return 0; }
  std::string_view ApplicationName() const { return {}; }
  bool BadIndexFlag() const { return false; }
  std::string_view ConnectionId() const { return {}; }
  std::string_view Database() const { return database; }
  std::string_view Digest() const { return digest; }
  bool DigestIsTruncated() const { return truncated; }
  std::chrono::nanoseconds Duration() const { return std::chrono::nanoseconds(duration); }
  std::string_view Error() const { return errors; }
  uint64_t ExaminedRows() const { return 0; }
  bool IsBlacklisted() const { return false; }
  bool IsCursorOp() const { return false; }
  std::chrono::nanoseconds LockTime() const { return {}; }
  bool NoIndexFlag() const { return false; }
  std::string_view Origin() const { return origin; }
  uint64_t QueryID() const { return query; }
  // Strictly longer than the threshold.
  bool SlowQueryFlag() const { return Duration() > SlowQueryThreshold(); }
  const std::vector<Tag>& Tags() const { return tags; }
  // Rendered at the first call and kept; a renderer that gives nothing is
  // dropped (so TextIsEmpty turns true).
  const std::string& Text();
  std::string_view TextEmptyReason() const { return textEmptyReason; }
  bool TextIsEmpty() const { return !uncookedText && text.empty(); }
  kit::WallTime Timestamp() const { return timestamp; }
  std::string_view User() const { return user; }
  std::string_view Verb() const { return verb; }
  uint32_t Warnings() const { return warnings; }

  uint64_t query = 0;
  std::string database, collection, origin, user, action, verb, text, digest, errors;
  std::vector<Tag> tags;
  std::optional<bsonStringer> uncookedText;
  kit::WallTime timestamp;
  int64_t duration = 0;  // nanoseconds
  uint32_t warnings = 0;
  uint16_t flags = 0;
  bool truncated = false;
  bool itsAfind = false;
  std::string textEmptyReason;
};

using QueryEventPtr = std::shared_ptr<QueryEvent>;

// A request and the event it is building.
struct queryState {
  QueryEventPtr evt;
  std::string method;  // the command name, or the method the digest found
  std::string metArg;  // the argument taken out for it (a user name for a login)
  uint64_t cursorID = 0;  // the cursor a getMore reads
  uint32_t reqID = 0;
};

struct runningCommand {
  mongoOpcode command = 0;
  std::shared_ptr<queryState> params;
};

// The query that opened a cursor.
struct mongoCursoredQuery {
  uint64_t queryId = 0;
  std::string digest;
  std::string verb;
};

inline constexpr size_t kMaxPending = 32;
inline constexpr uint32_t kMaxCursors = 256;
// Replies whose rule sets no read limit (command and OP_MSG replies) are
// read up to this many payload bytes: their body comes first and holds the
// error code and message, and an error reply fits well within it, while
// the batches of a large result are passed over rather than held. A reply
// cut there is read up to the cut: the body's elements that end before it
// (an error reply's "ok", "code" and "errmsg" come first) still count.
inline constexpr size_t kReplyReadLimit = 16384;

class MongoDBConnectionState {
 public:
  // `events` receives the finished events; `origin` names the client.
  MongoDBConnectionState(kit::ChanPtr<QueryEventPtr> events, std::string origin);

  // Decodes bytes of one direction (client to server when `request`) that
  // were captured at `ts`: whole messages run their rule's validator and
  // processor as they complete. Only the part of a message that its rule
  // reads is kept (the header alone for an opcode without a rule, at most
  // kReplyReadLimit bytes of the payload of a reply), in a buffer sized to
  // it once the header is read; the rest is passed over as it comes. A
  // request is kept whole, so a request header alone reserves up to
  // kMaxMessageLen bytes of address space until the message ends or the
  // connection is reset; only the bytes that arrive are written. A message
  // whose rule fails is skipped with the failure returned (the stream stays
  // in step); a header that no server sends loses the stream's framing: the
  // direction is marked corrupted and its bytes are ignored until
  // resetConnection.
  kit::Error Decode(bool request, std::span<const uint8_t> bytes, kit::WallTime ts);

  // Runs one message (header and payload) through its rule. The payload may
  // end where the rule stops reading, as Decode keeps it.
  kit::Error HandleMessage(bool request, std::span<const uint8_t> message);

  // The connection began anew (or was picked up mid-stream): pending
  // requests are delivered without a reply, buffered bytes dropped, cursors
  // forgotten, and decoding starts over.
  void resetConnection();
  void OnReset() { resetConnection(); }
  // Like resetConnection, but the pending requests are dropped undelivered.
  void clearConnection();
  void OnClear() { clearConnection(); }
  void deleteAllPendings();
  // Delivers every pending request without a reply; `why` is logged at DEBUG.
  void sendAllPendings(std::string_view why);
  // Marks the direction of the message being read as corrupted.
  void setCorrupted(std::string_view why);
  uint32_t GetPendingCount() const { return uint32_t(pending.size()); }
  // The memory held for the unfinished message of one direction (what its
  // buffer has reserved): from its header on, exactly what the message's
  // rule reads of it, reserved once; the bytes arrive into it.
  size_t HeldBytes(bool request) const { return (request ? req_ : rsp_).buf.capacity(); }

  void addPending(runningCommand c);
  std::optional<runningCommand> getSpecificQSPending(uint32_t r);
  // Puts the event on the queue, waiting while it is full. `answered`: the
  // reply that completes the request has just been read, so the event's
  // duration runs to the response's end; otherwise it stays as it is (0).
  void sendCustomEvent(const runningCommand& c, bool answered = false);

  MongoDBTransactionState state = ST_INIT;
  kit::WallTime onRequestStartTs, onRequestFinishTs;
  kit::WallTime onResponseStartTs, onResponseFinishTs;  // epoch: unset
  std::string origin;
  std::string user;
  std::deque<runningCommand> pending;
  std::optional<std::map<uint64_t, mongoCursoredQuery>> cursors;
  std::optional<utils::u64lru::Lru> cursorLru;  // present exactly when cursors is
  kit::ChanPtr<QueryEventPtr> Events;

 private:
  struct Side {
    std::vector<uint8_t> buf;  // the part of the current message read so far
    size_t keep = 0;           // how much of it is kept (its rule's limit)
    size_t skip = 0;           // bytes of it still to pass over
    bool corrupted = false;
  };
  Side req_, rsp_;
};

// Processors: each expects in the message the record of its rule's
// validator.
kit::Error processorOpUpdate(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpInsert(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpQuery(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpGetMore(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpDelete(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpKillCursors(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpDbCommand(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpMsgReq(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpReply(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpDbCommandreply(MongoDBConnectionState& c, const mongoMsgType& m);
kit::Error processorOpMsgRsp(MongoDBConnectionState& c, const mongoMsgType& m);

// The threshold task: takes agent facts until the queue is closed; a
// "slowOpThresholdMs" fact sets the slow-query threshold.
void watchMetricAgentData(kit::Chan<common::MetricAgentData>& facts);

// The decoder's start-up: the state names and the opcode rules built, the
// queue of agent facts (512) made and the threshold task started on it.
// Stop closes the queue and waits for the task; a process that never stops
// it must keep the object alive.
class WireDecoder {
 public:
  static std::unique_ptr<WireDecoder> Start();
  ~WireDecoder() { Stop(); }
  kit::ChanPtr<common::MetricAgentData> MetricAgentData() const { return facts_; }
  void Stop();

 private:
  WireDecoder() = default;
  kit::ChanPtr<common::MetricAgentData> facts_;
  kit::Task threshold_;
};

}  // namespace bm::proto::mongo
