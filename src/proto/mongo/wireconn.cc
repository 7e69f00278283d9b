// Connection tracking: the decoding loop of one connection, the processors
// that turn its messages into query events, and the slow-query threshold.
#include "proto/mongo/wireconn.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/ident/ident.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::proto::mongo {

namespace {

constexpr std::chrono::nanoseconds kDefaultThreshold = std::chrono::seconds(1);
std::atomic<int64_t> slowQueryThreshold{kDefaultThreshold.count()};

// The record a processor's validator made.
template <class T>
const T& Args(const mongoMsgType& m) {
  return std::get<T>(m.opArgs);
}

// A request's event with what every request shares: its digest and query
// id, the connection's origin and user, the request's end as time stamp.
std::shared_ptr<queryState> NewQuery(const MongoDBConnectionState& c, const mongoMsgType& m, std::string digest) {
  auto qs = std::make_shared<queryState>();
  qs->evt = std::make_shared<QueryEvent>();
  qs->evt->query = core::ident::IDFromString(digest);
  qs->evt->digest = std::move(digest);
  qs->evt->origin = c.origin;
  qs->evt->user = c.user;
  qs->evt->timestamp = c.onRequestFinishTs;
  qs->reqID = m.reqID;
  return qs;
}

// Writes and commands wait for their reply unless the client asked for none
// (request id 0): then nothing will answer them.
void PendingUnlessZero(MongoDBConnectionState& c, const mongoMsgType& m, std::shared_ptr<queryState> qs) {
  runningCommand rc{m.op, std::move(qs)};
  if (m.reqID != 0) {
    c.addPending(std::move(rc));
  } else {
    c.sendCustomEvent(rc);
  }
}

// The sample text of a query or command: a renderer over the raw document,
// or, when it was too long to keep, one that renders nothing.
void AttachRenderer(QueryEvent& evt, const std::vector<uint8_t>& raw, const std::string& collection,
                    const std::string& wrapped, bool find) {
  if (raw.empty()) {
    evt.uncookedText = bsonStringer{};
    evt.textEmptyReason = "payload-too-long";
    return;
  }
  evt.uncookedText = bsonStringer{raw, collection, wrapped, find};
}

void Forget(MongoDBConnectionState& c, uint64_t cursor) {
  if (!c.cursors) return;
  c.cursors->erase(cursor);
  c.cursorLru->Evict(cursor);
}

// The cursor memory after a reply: R the reply's cursor, P the cursor the
// request read (0 unless a getMore).
void RememberCursor(MongoDBConnectionState& c, const queryState& qs, uint64_t r) {
  uint64_t p = qs.cursorID;
  if (r == 0) {
    Forget(c, p);
    return;
  }
  mongoCursoredQuery entry{qs.evt->query, qs.evt->digest, qs.evt->verb};
  if (!c.cursors) {
    c.cursors.emplace();
    c.cursorLru.emplace(kMaxCursors);
  } else if (c.cursors->count(r) && p == r) {
    c.cursorLru->Push(r);
    return;
  } else {
    Forget(c, p);
  }
  (*c.cursors)[r] = std::move(entry);
  auto [evicted, status] = c.cursorLru->Push(r);
  if (status == utils::u64lru::kEvicted) c.cursors->erase(evicted);
}

// The reply's request, or why there is none.
kit::Result<runningCommand> Matched(MongoDBConnectionState& c, const mongoMsgType& m) {
  auto rc = c.getSpecificQSPending(m.rspTo);
  if (!rc) return kit::Errorf("processor_reply unmatched rspTo=%d pendingCount=%d", m.rspTo, c.GetPendingCount());
  if (!rc->params) return ErrNoPending();
  return *rc;
}

kit::Error CommandReply(MongoDBConnectionState& c, const mongoMsgType& m) {
  auto rc = Matched(c, m);
  if (!rc.ok()) return rc.error();
  const auto& r = Args<opDbCommandreply>(m);
  QueryEvent& evt = *rc->params->evt;
  evt.errors = r.errorCode;
  if (r.warnings) evt.warnings = 1;
  c.sendCustomEvent(*rc, true);
  return {};
}

// The payload bytes of a message of `payload` bytes that its rule's
// validator is given, and so all that the decoding loop keeps of it: the
// rule's read limit, or kReplyReadLimit for a reply without one. None for
// an opcode without a rule (the message is refused) or for a validator that
// reads nothing.
size_t PayloadRead(bool request, const mongoPayloadType* rule, size_t payload) {
  if (rule == nullptr || rule->validator == validatorDummy) return 0;
  if (rule->readPayloadLimit > 0) return std::min(payload, size_t(rule->readPayloadLimit));
  return request ? payload : std::min(payload, kReplyReadLimit);
}

// Go's strconv.Atoi: an optional sign and decimal digits, within 64 bits.
std::optional<int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

const fsmStateMapType& fsmStateMap() {
  static const fsmStateMapType names = {
      {ST_INIT, "ST_INIT"},
      {ST_RESET, "ST_RESET"},
      {ST_REQ_PROCESSING, "ST_REQ_PROCESSING"},
      {ST_REQ_PROCESSED, "ST_REQ_PROCESSED"},
      {ST_RSP_PROCESSING, "ST_RSP_PROCESSING"},
      {ST_RSP_PROCESSED, "ST_RSP_PROCESSED"},
      {ST_CORRUPTED_REQ, "ST_CORRUPTED_REQ"},
      {ST_CORRUPTED_RSP, "ST_CORRUPTED_RSP"},
  };
  return names;
}

std::chrono::nanoseconds SlowQueryThreshold() { return std::chrono::nanoseconds(slowQueryThreshold.load()); }

const std::string& QueryEvent::Text() {
  if (!text.empty() || !uncookedText) return text;
  text = uncookedText->String();
  if (text.empty()) uncookedText.reset();
  return text;
}

// ---- The connection

MongoDBConnectionState::MongoDBConnectionState(kit::ChanPtr<QueryEventPtr> events, std::string origin)
    : origin(std::move(origin)), Events(std::move(events)) {}

kit::Error MongoDBConnectionState::Decode(bool request, std::span<const uint8_t> bytes, kit::WallTime ts) {
  Side& s = request ? req_ : rsp_;
  kit::Error first;
  auto take = [&bytes](size_t n) {
    n = std::min(n, bytes.size());
    auto head = bytes.first(n);
    bytes = bytes.subspan(n);
    return head;
  };
  while (!bytes.empty() && !s.corrupted) {
    if (s.buf.empty()) {
      state = request ? ST_REQ_PROCESSING : ST_RSP_PROCESSING;
      (request ? onRequestStartTs : onResponseStartTs) = ts;
      s.buf.reserve(kHeaderLen);
    }
    if (s.buf.size() < kHeaderLen) {
      auto head = take(kHeaderLen - s.buf.size());
      s.buf.insert(s.buf.end(), head.begin(), head.end());
      if (s.buf.size() < kHeaderLen) break;
      auto h = ReadHeader(s.buf);
      if (!h.ok()) {
        // The other direction may have moved the state since this header began.
        state = request ? ST_REQ_PROCESSING : ST_RSP_PROCESSING;
        setCorrupted(h.error().message());
        return h.error();
      }
      // Only what the rule reads is kept; the rest of the message (all of
      // it past the header when nothing will read it) is passed over as it
      // arrives.
      s.keep = kHeaderLen + PayloadRead(request, FindRule(request, h->op), size_t(h->msgLen) - kHeaderLen);
      s.skip = size_t(h->msgLen) - s.keep;
      // Sized once: grown as the bytes came, the buffer would reach up to
      // twice what it keeps, and hold both sizes while it moved.
      s.buf.reserve(s.keep);
    }
    auto body = take(s.keep - s.buf.size());
    s.buf.insert(s.buf.end(), body.begin(), body.end());
    s.skip -= take(s.skip).size();
    if (s.buf.size() < s.keep || s.skip > 0) break;  // the message goes on in later bytes
    state = request ? ST_REQ_PROCESSED : ST_RSP_PROCESSED;
    (request ? onRequestFinishTs : onResponseFinishTs) = ts;
    std::vector<uint8_t> message = std::move(s.buf);
    s.buf.clear();
    if (auto err = HandleMessage(request, message); err && !first) first = err;
  }
  return first;
}

kit::Error MongoDBConnectionState::HandleMessage(bool request, std::span<const uint8_t> message) {
  auto h = ReadHeader(message);
  if (!h.ok()) return h.error();
  const mongoPayloadType* rule = FindRule(request, h->op);
  if (rule == nullptr) return kit::Errorf("no rule for opcode %d", h->op);
  size_t whole = size_t(h->msgLen) - kHeaderLen;
  size_t want = PayloadRead(request, rule, whole);
  if (message.size() - kHeaderLen < want) {
    return kit::Errorf("%s message of %d bytes holds %d", GoString(h->op), h->msgLen, message.size());
  }
  if (want < size_t(rule->minPayload)) {
    return kit::Errorf("%s payload of %d bytes, under its least %d", GoString(h->op), want, rule->minPayload);
  }
  auto args = rule->validator(message.subspan(kHeaderLen, want), want < whole);
  if (!args.ok()) return args.error();
  if (rule->processor == nullptr) return {};
  mongoMsgType m{h->msgLen, h->reqID, h->rspTo, h->op, std::move(*args)};
  return rule->processor(*this, m);
}

void MongoDBConnectionState::resetConnection() {
  sendAllPendings("connection reset");
  clearConnection();
}

void MongoDBConnectionState::clearConnection() {
  deleteAllPendings();
  req_ = {};
  rsp_ = {};
  cursors.reset();
  cursorLru.reset();
  user.clear();
  onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = kit::WallTime();
  state = ST_RESET;
}

void MongoDBConnectionState::deleteAllPendings() { pending.clear(); }

void MongoDBConnectionState::sendAllPendings(std::string_view why) {
  if (!pending.empty()) log::Debugf("%d pending requests without a reply: %s", pending.size(), why);
  while (!pending.empty()) {
    runningCommand c = std::move(pending.front());
    pending.pop_front();
    sendCustomEvent(c);
  }
}

void MongoDBConnectionState::setCorrupted(std::string_view why) {
  bool request = state != ST_RSP_PROCESSING && state != ST_RSP_PROCESSED && state != ST_CORRUPTED_RSP;
  Side& s = request ? req_ : rsp_;
  s.buf.clear();
  s.corrupted = true;
  state = request ? ST_CORRUPTED_REQ : ST_CORRUPTED_RSP;
  log::Debugf("%s stream of %s corrupted: %s", request ? "request" : "response", origin, why);
}

void MongoDBConnectionState::addPending(runningCommand c) {
  if (pending.size() >= kMaxPending) {
    runningCommand oldest = std::move(pending.front());
    pending.pop_front();
    sendCustomEvent(oldest);
  }
  pending.push_back(std::move(c));
}

std::optional<runningCommand> MongoDBConnectionState::getSpecificQSPending(uint32_t r) {
  auto it = std::find_if(pending.begin(), pending.end(),
                         [r](const runningCommand& c) { return c.params && c.params->reqID == r; });
  if (it == pending.end()) return std::nullopt;
  runningCommand c = std::move(*it);
  pending.erase(it);
  return c;
}

void MongoDBConnectionState::sendCustomEvent(const runningCommand& c, bool answered) {
  if (!c.params) {
    log::Warnln("sendCustomEvent: params nil");
    return;
  }
  QueryEvent& evt = *c.params->evt;
  if (answered && onResponseFinishTs != kit::WallTime()) {
    evt.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(onResponseFinishTs - evt.timestamp).count();
  }
  if (evt.duration < 0) evt.duration = 0;
  Events->Send(c.params->evt);
}

// ---- Request processors

kit::Error processorOpUpdate(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opUpdate>(m);
  auto qs = NewQuery(c, m, "update " + a.collection + " where " + a.selector + " set " + a.update);
  qs->evt->database = a.collection;
  qs->evt->action = "query";
  qs->evt->verb = "update";
  PendingUnlessZero(c, m, std::move(qs));
  return {};
}

kit::Error processorOpInsert(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opInsert>(m);
  auto qs = NewQuery(c, m, "insert into " + a.collection);
  qs->evt->database = a.collection;
  qs->evt->action = "query";
  qs->evt->verb = "insert";
  PendingUnlessZero(c, m, std::move(qs));
  return {};
}

kit::Error processorOpDelete(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opDelete>(m);
  std::string digest = "delete from " + a.collection;
  if (!a.condition.empty()) digest += " where " + a.condition;
  if (a.singleRow) digest += " limit 1";
  auto qs = NewQuery(c, m, std::move(digest));
  qs->evt->database = a.collection;
  qs->evt->action = "query";
  qs->evt->verb = "delete";
  PendingUnlessZero(c, m, std::move(qs));
  return {};
}

kit::Error processorOpQuery(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opQuery>(m);
  std::string digest = a.query;
  if (!a.fields.empty()) digest += " : " + a.fields;
  auto qs = NewQuery(c, m, std::move(digest));
  QueryEvent& evt = *qs->evt;
  evt.database = a.database;
  evt.collection = a.collection;
  evt.action = "query";
  evt.verb = a.method;
  evt.itsAfind = a.find;
  evt.tags = a.tags;
  AttachRenderer(evt, a.bson, a.collection, a.wrapped, a.find);
  qs->method = a.method;
  qs->metArg = a.args;
  c.addPending({2004, std::move(qs)});
  return {};
}

kit::Error processorOpMsgReq(MongoDBConnectionState& c, const mongoMsgType& m) { return processorOpQuery(c, m); }

kit::Error processorOpGetMore(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opGetMore>(m);
  const mongoCursoredQuery* known = nullptr;
  if (c.cursors) {
    auto it = c.cursors->find(a.cursorID);
    if (it != c.cursors->end()) known = &it->second;
  }
  auto qs = NewQuery(c, m, known ? known->digest : a.collection + ".find(unknown args)");
  if (known) qs->evt->query = known->queryId;
  qs->evt->database = a.collection;
  qs->evt->action = "fetch";
  qs->evt->verb = known ? known->verb : "find";
  qs->cursorID = a.cursorID;
  // Waits under the query opcode: its reply is a query's reply.
  c.addPending({2004, std::move(qs)});
  return {};
}

kit::Error processorOpKillCursors(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opKillCursors>(m);
  auto qs = NewQuery(c, m, "kill cursors");
  qs->reqID = 0;
  qs->evt->action = "close";
  qs->evt->verb = "kill";
  c.sendCustomEvent({2007, std::move(qs)});
  for (uint64_t id : a.cursorID) Forget(c, id);
  return {};
}

kit::Error processorOpDbCommand(MongoDBConnectionState& c, const mongoMsgType& m) {
  const auto& a = Args<opDbCommand>(m);
  auto qs = NewQuery(c, m, a.queryDigest);
  QueryEvent& evt = *qs->evt;
  evt.database = a.database;
  evt.action = "query";
  evt.verb = a.command;
  evt.tags = a.tags;
  AttachRenderer(evt, a.bsonQuery, a.collection, a.wrapped, false);
  qs->method = a.command;
  qs->metArg = a.args;
  PendingUnlessZero(c, m, std::move(qs));
  return {};
}

// ---- Reply processors

kit::Error processorOpReply(MongoDBConnectionState& c, const mongoMsgType& m) {
  auto rc = Matched(c, m);
  if (!rc.ok()) return rc.error();
  const auto& r = Args<opReply>(m);
  queryState& qs = *rc->params;
  QueryEvent& evt = *qs.evt;
  evt.errors = r.errorCode;
  if (!r.warnCode.empty()) {
    const mongoMethodDesc* desc = FindMethod(qs.method);
    if (desc == nullptr || !desc->ignoreWarnings) evt.warnings = 1;
  }
  // A login that worked names the user of the connection's later requests.
  if ((qs.method == "authenticate" || qs.method == "saslstart") && evt.errors.empty() && evt.warnings == 0) {
    c.user = qs.metArg;
  }
  RememberCursor(c, qs, r.cursorID);
  c.sendCustomEvent(*rc, true);
  return {};
}

kit::Error processorOpDbCommandreply(MongoDBConnectionState& c, const mongoMsgType& m) { return CommandReply(c, m); }
kit::Error processorOpMsgRsp(MongoDBConnectionState& c, const mongoMsgType& m) { return CommandReply(c, m); }

// ---- The slow-query threshold

void watchMetricAgentData(kit::Chan<common::MetricAgentData>& facts) {
  constexpr int64_t kNsPerMs = 1000000;
  while (auto d = facts.Recv()) {
    if (d->type != common::kMetricAgentVariable) {
      log::Warnf("MetricAgentData Type=%d [%s]=[%s]", d->type, d->name, d->value);
    } else if (d->name == "slowOpThresholdMs") {
      auto ms = Atoi(d->value);
      // A value that does not fit in nanoseconds is as wrong as one below 1.
      if (!ms || *ms < 1 || *ms > std::numeric_limits<int64_t>::max() / kNsPerMs) {
        log::Warnf("MetricAgentVariable [%s]=[%s]", d->name, d->value);
        continue;
      }
      std::chrono::nanoseconds now(*ms * kNsPerMs);
      std::chrono::nanoseconds old(slowQueryThreshold.exchange(now.count()));
      if (old != now) log::Printf("SlowQueryDuration changed from %v to %v", old, now);
    } else {
      log::Printf("MetricAgentVariable [%s]=[%s]", d->name, d->value);
    }
  }
}

std::unique_ptr<WireDecoder> WireDecoder::Start() {
  (void)fsmStateMap();
  std::unique_ptr<WireDecoder> d(new WireDecoder());
  d->facts_ = kit::MakeChan<common::MetricAgentData>(512);
  d->threshold_ = kit::Task([facts = d->facts_] { watchMetricAgentData(*facts); }, kit::Task::Panics::EndProcess);
  (void)opcodeTable();
  return d;
}

void WireDecoder::Stop() {
  if (facts_) facts_->Close();
  threshold_.Join();
}

}  // namespace bm::proto::mongo
