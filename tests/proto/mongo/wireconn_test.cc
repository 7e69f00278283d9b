#include "proto/mongo/wireconn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ident/ident.h"
#include "support/log_capture.h"
#include "support/wire_messages.h"

namespace bm::proto::mongo {
namespace {

namespace w = bm::testing::wire;
using namespace std::chrono_literals;
using w::Bytes;
using w::Json;

const kit::WallTime kT0 = kit::WallTime(std::chrono::seconds(1700000000));

// One captured connection; each message arrives whole at the given offset
// from kT0, and the finished events are collected as they come.
class Conn {
 public:
  Conn() : events_(kit::MakeChan<QueryEventPtr>(1000)), c_(events_, "10.0.0.1:50000") {}

  kit::Error Req(const Bytes& message, std::chrono::nanoseconds at = 0ns) { return c_.Decode(true, message, kT0 + at); }
  kit::Error Rsp(const Bytes& message, std::chrono::nanoseconds at = 0ns) { return c_.Decode(false, message, kT0 + at); }

  // The events delivered since the last call.
  std::vector<QueryEventPtr> Events() {
    std::vector<QueryEventPtr> out;
    while (auto e = events_->TryRecv()) out.push_back(*e);
    return out;
  }
  QueryEventPtr One() {
    auto ev = Events();
    EXPECT_EQ(ev.size(), 1u);
    return ev.empty() ? std::make_shared<QueryEvent>() : ev[0];
  }
  MongoDBConnectionState& state() { return c_; }

 private:
  kit::ChanPtr<QueryEventPtr> events_;
  MongoDBConnectionState c_;
};

Bytes Find(uint32_t id, std::string_view ns = "shop.orders", std::string_view query = R"({"status": "A"})") {
  return w::Message(id, 0, 2004, w::Query(ns, Json(query)));
}
Bytes OpMsg(uint32_t id, std::string_view body) { return w::Message(id, 0, 2013, w::Msg(Json(body))); }
Bytes MsgReply(uint32_t to, std::string_view body) { return w::Message(900, to, 2013, w::Msg(Json(body))); }
Bytes Reply(uint32_t to, uint64_t cursor = 0, std::vector<w::Document> docs = {}, uint32_t flags = 0) {
  return w::Message(900, to, 1, w::Reply(docs, flags, cursor));
}
Bytes GetMore(uint32_t id, uint64_t cursor, std::string_view ns = "shop.orders") {
  return w::Message(id, 0, 2005, w::GetMore(ns, cursor));
}

// Bytes `n` long (each a letter), for payloads of a given size.
std::string Letters(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
  return s;
}

TEST(WireConnTest, TheThirtyThirdRequestPushesOutTheFirst) {
  Conn c;
  for (uint32_t id = 1; id <= 32; id++) ASSERT_FALSE(c.Req(Find(id), 1ms));
  EXPECT_TRUE(c.Events().empty());
  ASSERT_FALSE(c.Req(Find(33, "shop.other"), 2ms));
  auto first = c.One();
  EXPECT_EQ(first->Digest(), "orders.find(status:?)");
  EXPECT_EQ(first->Duration(), 0ns);  // never answered
  EXPECT_EQ(c.state().GetPendingCount(), 32u);
  EXPECT_EQ(c.Rsp(Reply(1), 5ms).message(), "processor_reply unmatched rspTo=1 pendingCount=32");
  EXPECT_EQ(c.state().GetPendingCount(), 32u);
  EXPECT_TRUE(c.Events().empty());
  // The others still find their reply, out of order too.
  ASSERT_FALSE(c.Rsp(Reply(33), 6ms));
  EXPECT_EQ(c.One()->Digest(), "other.find(status:?)");
  EXPECT_EQ(c.state().GetPendingCount(), 31u);
}

TEST(WireConnTest, UnacknowledgedWritesAreDeliveredAtOnceAndQueriesWait) {
  auto sel = Json(R"({"a": 1})");
  Conn c;
  // A reply ends before the writes: their duration is 0, not the time since it.
  ASSERT_FALSE(c.Req(Find(5), 0ms));
  ASSERT_FALSE(c.Rsp(Reply(5), 1ms));
  (void)c.Events();
  const Bytes writes[] = {
      w::Message(0, 0, 2001, w::Update("shop.users", sel, sel)),
      w::Message(0, 0, 2002, w::Insert("shop.users", {sel})),
      w::Message(0, 0, 2006, w::Delete("shop.users", sel, 1)),
      w::Message(0, 0, 2010, w::Command("shop", "ping", Json(R"({"ping": 1})"))),
  };
  for (const Bytes& m : writes) ASSERT_FALSE(c.Req(m, 10ms));
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]->Digest(), "update shop.users where [a] set [?]");
  EXPECT_EQ(ev[0]->Verb(), "update");
  EXPECT_EQ(ev[1]->Digest(), "insert into shop.users");
  EXPECT_EQ(ev[2]->Digest(), "delete from shop.users where [a] limit 1");
  EXPECT_EQ(ev[3]->Digest(), "ping()");
  for (const auto& e : ev) {
    EXPECT_EQ(e->Duration(), 0ns) << e->Digest();
    EXPECT_EQ(e->Action(), "query");
    EXPECT_EQ(e->Database(), e->Verb() == "ping" ? "shop" : "shop.users");
    EXPECT_EQ(e->QueryID(), core::ident::IDFromString(e->Digest()));
    EXPECT_EQ(e->Origin(), "10.0.0.1:50000");
    EXPECT_EQ(e->Timestamp(), kT0 + 10ms);
  }
  // Writes without a renderer have no text and no reason.
  EXPECT_TRUE(ev[1]->TextIsEmpty());
  EXPECT_EQ(ev[1]->TextEmptyReason(), "");

  // With request ids, writes wait for their reply too.
  ASSERT_FALSE(c.Req(w::Message(8, 0, 2002, w::Insert("shop.users", {sel})), 20ms));
  EXPECT_TRUE(c.Events().empty());
  ASSERT_FALSE(c.Rsp(w::Message(901, 8, 2011, w::Reply({})), 23ms));
  EXPECT_EQ(c.One()->Duration(), 3ms);

  // A query with request id 0 waits like any other.
  ASSERT_FALSE(c.Req(Find(0), 30ms));
  EXPECT_TRUE(c.Events().empty());
  ASSERT_FALSE(c.Rsp(Reply(0), 34ms));
  EXPECT_EQ(c.One()->Duration(), 4ms);
}

TEST(WireConnTest, ReplyErrorsAndWarnings) {
  const std::string pad = Letters(20000);
  const Bytes long_error = MsgReply(1, R"({"ok": 0, "errmsg": "boom", "code": 11000, "pad": ")" + pad + R"("})");
  ASSERT_EQ(long_error.size(), 20071u);
  ASSERT_GT(long_error.size(), kHeaderLen + kReplyReadLimit);
  Bytes long_command_error;  // an OP_COMMANDREPLY payload: the reply document first
  w::Doc(long_command_error, Json(R"({"ok": 0, "errmsg": "boom", "code": 11000, "pad": ")" + pad + R"("})"));
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    const char* error;
    uint32_t warnings;
  };
  const Case cases[] = {
      {"msg: code and errmsg", OpMsg(1, R"({"insert": "t", "$db": "admin"})"),
       MsgReply(1, R"({"ok": 0, "errmsg": "dup", "code": 11000})"), "11000", 0},
      {"msg: errmsg alone", OpMsg(1, R"({"insert": "t", "$db": "admin"})"), MsgReply(1, R"({"ok": 0, "errmsg": "x"})"),
       "", 1},
      {"msg: code of another kind", OpMsg(1, R"({"insert": "t", "$db": "admin"})"),
       MsgReply(1, R"({"ok": 0, "errmsg": "x", "code": "E"})"), "", 0},
      {"query: errmsg", Find(1, "admin.$cmd", R"({"isMaster": 1})"), Reply(1, 0, {Json(R"({"errmsg": "w"})")}), "", 1},
      {"query: errmsg ignored for its command", Find(1, "admin.$cmd", R"({"replSetGetStatus": 1})"),
       Reply(1, 0, {Json(R"({"errmsg": "w"})")}), "", 0},
      {"query: failure", Find(1), Reply(1, 0, {Json(R"({"code": 13, "errmsg": "no"})")}, 2), "13", 0},
      {"command reply", w::Message(1, 0, 2010, w::Command("a", "ping", Json(R"({"ping": 1})"))),
       w::Message(9, 1, 2011, w::Reply({Json(R"({"errmsg": "x"})")})), "", 0},
      // Error replies longer than the read limit (made by hand, padded as a
      // server never pads them): what comes before the cut counts.
      {"msg: long error reply", OpMsg(1, R"({"insert": "t", "$db": "admin"})"), long_error, "11000", 0},
      {"msg: errmsg before the cut, code after it", OpMsg(1, R"({"insert": "t", "$db": "admin"})"),
       MsgReply(1, R"({"ok": 0, "errmsg": "boom", "pad": ")" + pad + R"(", "code": 11000})"), "", 1},
      {"msg: both after the cut", OpMsg(1, R"({"insert": "t", "$db": "admin"})"),
       MsgReply(1, R"({"ok": 0, "pad": ")" + pad + R"(", "errmsg": "boom", "code": 11000})"), "", 0},
      {"command reply: long error reply", w::Message(1, 0, 2010, w::Command("a", "ping", Json(R"({"ping": 1})"))),
       w::Message(9, 1, 2011, long_command_error), "11000", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    ASSERT_FALSE(c.Req(k.request));
    // In pieces, as captured.
    for (size_t off = 0; off < k.reply.size(); off += 1448) {
      Bytes piece(k.reply.begin() + long(off), k.reply.begin() + long(std::min(k.reply.size(), off + 1448)));
      ASSERT_FALSE(c.Rsp(piece, 2ms));
    }
    auto e = c.One();
    EXPECT_EQ(e->Error(), std::string_view(k.error));
    EXPECT_EQ(e->Warnings(), k.warnings);
  }
  // An OP_COMMAND reply is read as a plain document: a command reply's payload.
  Conn c;
  ASSERT_FALSE(c.Req(w::Message(1, 0, 2010, w::Command("a", "ping", Json(R"({"ping": 1})")))));
  Bytes doc;
  w::Doc(doc, Json(R"({"ok": 0, "errmsg": "x"})"));
  doc.resize(std::max<size_t>(doc.size(), 12));
  ASSERT_FALSE(c.Rsp(w::Message(9, 1, 2011, doc)));
  EXPECT_EQ(c.One()->Warnings(), 1u);
}

TEST(WireConnTest, ALoginNamesTheUserOfLaterRequests) {
  Conn c;
  ASSERT_FALSE(c.Req(Find(1, "admin.$cmd", R"({"authenticate": 1, "user": " bob ", "nonce": "n", "key": "k"})")));
  ASSERT_FALSE(c.Rsp(Reply(1, 0, {Json(R"({"ok": 1})")})));
  EXPECT_EQ(c.One()->User(), "");  // the login's own event keeps the user it was built with
  ASSERT_FALSE(c.Req(Find(2)));
  ASSERT_FALSE(c.Rsp(Reply(2)));
  EXPECT_EQ(c.One()->User(), "bob");

  // A failed login changes nothing.
  ASSERT_FALSE(c.Req(Find(3, "admin.$cmd", R"({"authenticate": 1, "user": "eve"})")));
  ASSERT_FALSE(c.Rsp(Reply(3, 0, {Json(R"({"code": 18})")}, 2)));
  EXPECT_EQ(c.One()->Error(), "18");
  ASSERT_FALSE(c.Req(Find(4)));
  ASSERT_FALSE(c.Rsp(Reply(4)));
  EXPECT_EQ(c.One()->User(), "bob");
}

TEST(WireConnTest, CursorsAttributeGetMoresUntilKilledOrEvicted) {
  Conn c;
  ASSERT_FALSE(c.Req(Find(1)));
  ASSERT_FALSE(c.Rsp(Reply(1, 77)));
  auto find = c.One();
  ASSERT_TRUE(c.state().cursors.has_value());

  ASSERT_FALSE(c.Req(GetMore(2, 77)));
  ASSERT_FALSE(c.Rsp(Reply(2, 77)));
  auto more = c.One();
  EXPECT_EQ(more->Digest(), find->Digest());
  EXPECT_EQ(more->QueryID(), find->QueryID());
  EXPECT_EQ(more->Verb(), "find");
  EXPECT_EQ(more->Action(), "fetch");
  EXPECT_EQ(more->Database(), "shop.orders");

  ASSERT_FALSE(c.Req(GetMore(3, 5)));
  ASSERT_FALSE(c.Rsp(Reply(3)));
  auto unknown = c.One();
  EXPECT_EQ(unknown->Digest(), "shop.orders.find(unknown args)");
  EXPECT_EQ(unknown->QueryID(), core::ident::IDFromString("shop.orders.find(unknown args)"));

  ASSERT_FALSE(c.Req(w::Message(4, 0, 2007, w::KillCursors({77}))));
  auto kill = c.One();
  EXPECT_EQ(kill->Digest(), "kill cursors");
  EXPECT_EQ(kill->Action(), "close");
  EXPECT_EQ(kill->Verb(), "kill");
  EXPECT_EQ(c.state().GetPendingCount(), 0u);
  EXPECT_EQ(c.state().cursors->size(), 0u);
  EXPECT_EQ(c.state().cursorLru->Len(), 0u);

  // A getMore's last batch (cursor 0) closes its cursor.
  ASSERT_FALSE(c.Req(Find(5)));
  ASSERT_FALSE(c.Rsp(Reply(5, 88)));
  ASSERT_FALSE(c.Req(GetMore(6, 88)));
  ASSERT_FALSE(c.Rsp(Reply(6, 0)));
  EXPECT_EQ(c.state().cursors->count(88), 0u);

  // The 257th open cursor pushes out the least recently used one.
  for (uint64_t id = 1; id <= 257; id++) {
    ASSERT_FALSE(c.Req(Find(uint32_t(1000 + id))));
    ASSERT_FALSE(c.Rsp(Reply(uint32_t(1000 + id), id)));
  }
  EXPECT_EQ(c.state().cursors->size(), 256u);
  EXPECT_EQ(c.state().cursorLru->Len(), 256u);
  EXPECT_EQ(c.state().cursors->count(1), 0u);
  EXPECT_EQ(c.state().cursors->count(2), 1u);
}

TEST(WireConnTest, DurationsAgainstTheThreshold) {
  Conn c;
  ASSERT_EQ(SlowQueryThreshold(), 1s);
  ASSERT_FALSE(c.Req(Find(1), 0ms));
  ASSERT_FALSE(c.Rsp(Reply(1), 1s));
  auto at = c.One();
  EXPECT_EQ(at->Duration(), 1s);
  EXPECT_FALSE(at->SlowQueryFlag());
  ASSERT_FALSE(c.Req(Find(2), 2s));
  ASSERT_FALSE(c.Rsp(Reply(2), 3s + 1ns));
  EXPECT_TRUE(c.One()->SlowQueryFlag());
  // A reply stamped before its request (clocks of two capture threads).
  ASSERT_FALSE(c.Req(Find(3), 10s));
  ASSERT_FALSE(c.Rsp(Reply(3), 9s));
  EXPECT_EQ(c.One()->Duration(), 0ns);
}

TEST(WireConnTest, SampleTextsAreRenderedOnceAndLazily) {
  Conn c;
  ASSERT_FALSE(c.Req(Find(1)));
  ASSERT_FALSE(c.Rsp(Reply(1)));
  auto e = c.One();
  EXPECT_FALSE(e->TextIsEmpty());
  EXPECT_EQ(e->Text(), R"(orders.find({"status":"A"}))");
  EXPECT_EQ(e->Text(), R"(orders.find({"status":"A"}))");

  // OP_MSG keeps no raw document.
  ASSERT_FALSE(c.Req(OpMsg(2, R"({"find": "t", "$db": "shop"})")));
  ASSERT_FALSE(c.Rsp(MsgReply(2, R"({"ok": 1})")));
  auto m = c.One();
  EXPECT_EQ(m->TextEmptyReason(), "payload-too-long");
  EXPECT_FALSE(m->TextIsEmpty());
  EXPECT_EQ(m->Text(), "");
  EXPECT_TRUE(m->TextIsEmpty());
}

TEST(WireConnTest, TheRenderer) {
  auto text = [](std::string_view json, std::string collection = "", bool find = false, std::string wrapped = "") {
    auto d = Json(json);
    return bsonStringer{{d.bytes().begin(), d.bytes().end()}, std::move(collection), std::move(wrapped), find}.String();
  };
  EXPECT_EQ(text(R"({"status": "A"})", "orders", true), R"(orders.find({"status":"A"}))");
  EXPECT_EQ(text(R"({"status": "A", "qty": {"$lt": 30}})", "orders", true),
            R"(orders.find({"status":"A"},{"qty":[{"$lt":30}]}))");
  EXPECT_EQ(text(R"({"isMaster": 1})"), "isMaster()");
  EXPECT_EQ(text(R"({"getLog": " global "})"), R"(getLog("global"))");
  EXPECT_EQ(text(R"({"echo": "a\"b\\c"})"), R"(echo("a\"b\\c"))");
  EXPECT_EQ(text(R"({"find": "users", "filter": {"a": [1, {"b": null}]}})"),
            R"(users.find({"filter":[{"a":[1,[{"b":null}]]}]}))");
  EXPECT_EQ(text(R"({"count": "users", "query": {"a": 1}})"), R"(count({"query":[{"a":1}]}))");
  EXPECT_EQ(text(R"({"getMore": {"$numberLong": "5"}, "collection": "users", "batchSize": 2})"),
            R"(getMore({"batchSize":2}))");
  EXPECT_EQ(text(R"({"$query": {"count": "users"}, "$readPreference": {"mode": "secondary"}})", "", false, "count"),
            R"(count({"$readPreference":[{"mode":"secondary"}]}))");
  // Credentials never show.
  EXPECT_EQ(text(R"({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "AGJvYgBwdw==", "subType": "00"}}})"),
            "saslStart()");
  EXPECT_EQ(text(R"({"createUser": "bob", "pwd": "secret", "roles": []})"), "createUser()");
  EXPECT_EQ(text(R"({"updateUser": "bob", "pwd": "secret"})"), "updateUser()");
  EXPECT_EQ(text(R"({"authenticate": 1, "user": "bob", "key": "k"})"), "authenticate()");
  // Nothing to render.
  EXPECT_EQ(bsonStringer{}.String(), "");
  EXPECT_EQ(text("{}"), "");
  EXPECT_EQ((bsonStringer{{1, 2, 3}, "", "", false}.String()), "");
}

TEST(WireConnTest, ThresholdRecords) {
  testing::LogCapture logs;
  auto facts = kit::MakeChan<common::MetricAgentData>(16);
  for (const char* v : {"0", "-5", "abc", "", "9223372036855"}) facts->Send({1, "slowOpThresholdMs", v});
  facts->Send({1, "slowOpThresholdMs", "250"});
  facts->Send({1, "slowOpThresholdMs", "+250"});
  facts->Send({2, "x", "y"});
  facts->Send({1, "other", "z"});
  facts->Close();
  watchMetricAgentData(*facts);
  EXPECT_EQ(SlowQueryThreshold(), 250ms);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[WARN] MetricAgentVariable [slowOpThresholdMs]=[0]",
                              "[WARN] MetricAgentVariable [slowOpThresholdMs]=[-5]",
                              "[WARN] MetricAgentVariable [slowOpThresholdMs]=[abc]",
                              "[WARN] MetricAgentVariable [slowOpThresholdMs]=[]",
                              "[WARN] MetricAgentVariable [slowOpThresholdMs]=[9223372036855]",
                              "[INFO] SlowQueryDuration changed from 1s to 250ms",
                              "[WARN] MetricAgentData Type=2 [x]=[y]",
                              "[INFO] MetricAgentVariable [other]=[z]",
                          }));
  // Back to the default for the other tests.
  auto reset = kit::MakeChan<common::MetricAgentData>(1);
  reset->Send({1, "slowOpThresholdMs", "1000"});
  reset->Close();
  watchMetricAgentData(*reset);
  EXPECT_EQ(SlowQueryThreshold(), 1s);
}

TEST(WireConnTest, TheDecoderStartsItsThresholdTaskAndStopsIt) {
  auto d = WireDecoder::Start();
  EXPECT_EQ(d->MetricAgentData()->Cap(), 512u);
  EXPECT_EQ(fsmStateMap().at(ST_CORRUPTED_RSP), "ST_CORRUPTED_RSP");
  EXPECT_EQ(fsmStateMap().size(), 8u);
  d->Stop();
  EXPECT_TRUE(d->MetricAgentData()->Closed());
  d->Stop();
}

TEST(WireConnTest, MessagesSplitAnywhereAndRepliesPastTheirReadLimit) {
  Conn c;
  Bytes req = Find(1);
  // A reply far beyond its 1000-byte read limit, ending with the cursor id
  // its header carries.
  std::vector<w::Document> docs;
  for (int i = 0; i < 200; i++) docs.push_back(Json(R"({"_id": 1, "name": "some longer value here"})"));
  Bytes rsp = Reply(1, 77, docs);
  ASSERT_GT(rsp.size(), 5000u);
  for (size_t i = 0; i < req.size(); i++) ASSERT_FALSE(c.Req(Bytes{req[i]}, std::chrono::milliseconds(i)));
  EXPECT_EQ(c.state().state, ST_REQ_PROCESSED);
  EXPECT_EQ(c.state().onRequestStartTs, kT0);
  for (size_t i = 0; i < rsp.size(); i += 7) {
    Bytes piece(rsp.begin() + long(i), rsp.begin() + long(std::min(rsp.size(), i + 7)));
    ASSERT_FALSE(c.Rsp(piece, 100ms + std::chrono::microseconds(i)));
    if (i + 7 < rsp.size()) {
      EXPECT_EQ(c.state().state, ST_RSP_PROCESSING);
    }
  }
  auto e = c.One();
  EXPECT_EQ(e->Timestamp(), kT0 + std::chrono::milliseconds(req.size() - 1));
  EXPECT_EQ(e->Duration(), 100ms + std::chrono::microseconds((rsp.size() - 1) / 7 * 7) -
                               std::chrono::milliseconds(req.size() - 1));
  EXPECT_EQ(c.state().cursors->count(77), 1u);

  // Two messages in one segment.
  Bytes two = Find(2);
  Bytes more = Find(3);
  two.insert(two.end(), more.begin(), more.end());
  ASSERT_FALSE(c.Req(two));
  EXPECT_EQ(c.state().GetPendingCount(), 2u);
}

// Messages of several MB that the decoder does not read whole: compressed
// ones (no rule on either side) and a reply without a read limit. Fed in
// pieces, they leave the connection holding little, and the messages
// behind them in the same streams decode.
TEST(WireConnTest, UnreadBytesArePassedOverNotHeld) {
  constexpr size_t kBig = 4 << 20;
  constexpr size_t kBound = 64 << 10;  // far below the messages, far above any read limit
  constexpr size_t kPiece = 65521;     // so that messages end anywhere in a piece
  Conn c;
  // A compressed message: original opcode, uncompressed size, compressor id.
  auto compressed = [&](uint32_t id, uint32_t to) {
    Bytes p;
    w::Le32(p, 2013);
    w::Le32(p, uint32_t(kBig));
    p.push_back(2);  // zlib
    std::string body = Letters(kBig);
    p.insert(p.end(), body.begin(), body.end());
    return w::Message(id, to, 2012, p);
  };
  // Feeds a stream in pieces; the errors in order, and the most held.
  struct Fed {
    std::vector<std::string> errors;
    size_t held = 0;
  };
  auto feed = [&](bool request, const Bytes& stream) {
    Fed f;
    for (size_t off = 0; off < stream.size(); off += kPiece) {
      Bytes piece(stream.begin() + long(off), stream.begin() + long(std::min(stream.size(), off + kPiece)));
      if (auto err = c.state().Decode(request, piece, kT0 + std::chrono::microseconds(off))) {
        f.errors.push_back(err.message());
      }
      f.held = std::max(f.held, c.state().HeldBytes(request));
    }
    return f;
  };

  Bytes requests = OpMsg(1, R"({"find": "orders", "filter": {"status": "A"}, "$db": "shop"})");
  Bytes big = compressed(2, 0);
  ASSERT_GT(big.size(), kBig);
  requests.insert(requests.end(), big.begin(), big.end());
  Bytes next = OpMsg(3, R"({"insert": "orders", "$db": "shop"})");
  requests.insert(requests.end(), next.begin(), next.end());
  Fed req = feed(true, requests);
  EXPECT_EQ(req.errors, std::vector<std::string>{"no rule for opcode 2012"});
  EXPECT_LE(req.held, kBound);
  EXPECT_EQ(c.state().GetPendingCount(), 2u);

  // The find's reply: a first batch of several MB.
  Bytes responses = MsgReply(1, R"({"cursor": {"id": 0, "ns": "shop.orders", "firstBatch": [{"_id": 1, "blob": ")" +
                                    Letters(kBig) + R"("}]}, "ok": 1})");
  ASSERT_GT(responses.size(), kBig);
  Bytes big_reply = compressed(901, 2);
  responses.insert(responses.end(), big_reply.begin(), big_reply.end());
  // An error reply of some KB is still read whole.
  Bytes refused = MsgReply(3, R"({"ok": 0, "errmsg": ")" + Letters(4000) + R"(", "code": 13})");
  responses.insert(responses.end(), refused.begin(), refused.end());
  Fed rsp = feed(false, responses);
  EXPECT_EQ(rsp.errors, std::vector<std::string>{"no rule for opcode 2012"});
  EXPECT_LE(rsp.held, kBound);

  auto events = c.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0]->Digest().find("filter"), std::string_view::npos) << events[0]->Digest();
  EXPECT_EQ(events[0]->Error(), "");
  EXPECT_EQ(events[0]->Warnings(), 0u);
  EXPECT_NE(events[1]->Digest().find("insert"), std::string_view::npos) << events[1]->Digest();
  EXPECT_EQ(events[1]->Error(), "13");
  EXPECT_EQ(c.state().GetPendingCount(), 0u);
  EXPECT_EQ(c.state().HeldBytes(true), 0u);
  EXPECT_EQ(c.state().HeldBytes(false), 0u);
}

// A message's buffer is sized once, when its header is read, to what its
// rule reads of it: never more, wherever the pieces end, and nothing once
// the message is done.
TEST(WireConnTest, ABufferIsSizedOnceToWhatItsMessageKeeps) {
  // An insert of `size` bytes whose body carries one long value.
  auto insert_of = [](size_t size) {
    auto build = [](size_t pad) {
      return w::Message(1, 0, 2013,
                        w::Msg(mongoclient::DocBuilder()
                                   .String("insert", "orders")
                                   .String("$db", "shop")
                                   .String("pad", std::string(pad, 'x'))
                                   .Finish()));
    };
    return build(size - build(0).size());
  };
  const Bytes small_reply = MsgReply(1, R"({"n": 1, "ok": 1})");
  const Bytes large_reply =
      MsgReply(1, R"({"cursor": {"id": 0, "firstBatch": [{"blob": ")" + Letters(1 << 20) + R"("}]}, "ok": 1})");
  struct Case {
    const char* name;
    bool request;
    Bytes message;
    size_t piece;
    size_t held;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"40 MB request in 64 KB pieces", true, insert_of(40000067), 65536, 40000067, {}},
      {"request in 3-byte pieces", true, Find(1), 3, Find(1).size(), {}},
      {"reply past its read limit in 64 KB pieces", false, large_reply, 65536, kHeaderLen + kReplyReadLimit, {}},
      {"reply past its read limit in segments", false, large_reply, 1448, kHeaderLen + kReplyReadLimit, {}},
      {"reply within its read limit in 3-byte pieces", false, small_reply, 3, small_reply.size(), {}},
      {"message without a rule in 3-byte pieces", true, w::Message(2, 0, 2012, Bytes(100, 1)), 3, kHeaderLen,
       {"no rule for opcode 2012"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    if (!k.request) {
      ASSERT_FALSE(c.Req(OpMsg(1, R"({"find": "orders", "$db": "shop"})")));
    }
    size_t held = 0;
    std::vector<std::string> errors;
    for (size_t off = 0; off < k.message.size(); off += k.piece) {
      auto piece = std::span(k.message).subspan(off, std::min(k.piece, k.message.size() - off));
      if (auto err = c.state().Decode(k.request, piece, kT0)) errors.push_back(err.message());
      held = std::max(held, c.state().HeldBytes(k.request));
    }
    EXPECT_EQ(held, k.held);
    EXPECT_EQ(errors, k.errors);
    EXPECT_EQ(c.state().HeldBytes(k.request), 0u);
    // The message was decoded: a request waits for its reply, a reply
    // finishes its request's event.
    EXPECT_EQ(c.state().GetPendingCount(), k.request && k.errors.empty() ? 1u : 0u);
    EXPECT_EQ(c.Events().size(), k.request ? 0u : 1u);
  }
}

TEST(WireConnTest, BrokenMessagesAndStreams) {
  Conn c;
  // A message of an opcode without a rule, one shorter than its rule needs,
  // and one its validator refuses: each is skipped and the next one read.
  ASSERT_EQ(c.Req(w::Message(1, 0, 2012, Bytes(4, 0))).message(), "no rule for opcode 2012");
  ASSERT_EQ(c.Req(w::Message(1, 0, 2005, Bytes(10, 0))).message(), "get_more payload of 10 bytes, under its least 17");
  ASSERT_EQ(c.Req(w::Message(1, 0, 2013, w::Msg(Json(R"({"ping": 1})")))).message(), "missing $db");
  ASSERT_FALSE(c.Req(Find(1)));
  EXPECT_EQ(c.state().GetPendingCount(), 1u);

  // A length no server sends loses the framing: the direction is ignored
  // until the connection is reset.
  Bytes bad = Find(2);
  bad[3] = 0x7f;
  EXPECT_FALSE(c.Req(bad).ok());
  EXPECT_EQ(c.state().state, ST_CORRUPTED_REQ);
  EXPECT_FALSE(c.Req(Find(3)));
  EXPECT_EQ(c.state().GetPendingCount(), 1u);
  // Replies still flow.
  ASSERT_FALSE(c.Rsp(Reply(1)));
  EXPECT_EQ(c.Events().size(), 1u);

  // A response header cut in two, with request bytes between its halves,
  // marks the response direction.
  c.state().resetConnection();
  Bytes bad_reply = Reply(9);
  bad_reply[3] = 0x80;  // a negative length
  ASSERT_FALSE(c.Rsp(Bytes(bad_reply.begin(), bad_reply.begin() + 8)));
  ASSERT_FALSE(c.Req(Find(9)));
  EXPECT_FALSE(c.Rsp(Bytes(bad_reply.begin() + 8, bad_reply.end())).ok());
  EXPECT_EQ(c.state().state, ST_CORRUPTED_RSP);
  ASSERT_FALSE(c.Req(Find(10)));
  EXPECT_EQ(c.state().GetPendingCount(), 2u);

  c.state().resetConnection();
  EXPECT_EQ(c.Events().size(), 2u);
  ASSERT_FALSE(c.Req(Find(4)));
  EXPECT_EQ(c.state().GetPendingCount(), 1u);
  c.state().resetConnection();
  EXPECT_EQ(c.Events().size(), 1u);  // the pending request, delivered unanswered
  EXPECT_EQ(c.state().state, ST_RESET);
  ASSERT_FALSE(c.Req(Find(5)));
  EXPECT_EQ(c.state().GetPendingCount(), 1u);
  c.state().clearConnection();
  EXPECT_EQ(c.state().GetPendingCount(), 0u);
  EXPECT_TRUE(c.Events().empty());
}

}  // namespace
}  // namespace bm::proto::mongo
