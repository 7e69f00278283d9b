/*
 * Exercises the wire codec in both directions. OP_QUERY messages and replies come from the
 * encoders under test, while OP_MSG requests are assembled byte by byte, because EncodeOpMsg
 * writes neither flags nor document sequences. The malformed cases patch single fields of one
 * known message and expect exact offsets, so they depend on its layout. The last test sweeps
 * truncations and byte changes without fixing the outcome of each.
 */
#include "support/mongo_server/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ms = bm::testing::mongo_server;
namespace wire = bm::testing::mongo_server::wire;

namespace {

ms::BsonPtr Json(const char* json) {
  auto b = ms::BsonFromJson(json);
  EXPECT_TRUE(b.ok()) << json;
  return std::move(b).value();
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutDoc(std::vector<uint8_t>& out, const bson_t* b) {
  out.insert(out.end(), bson_get_data(b), bson_get_data(b) + b->len);
}

// An OP_MSG with a body and one document sequence, as clients send inserts.
std::vector<uint8_t> InsertMsg(uint32_t flags) {
  auto body = Json(R"({"insert": "users", "$db": "test"})");
  auto d1 = Json(R"({"_id": 1})");
  auto d2 = Json(R"({"_id": 2})");
  std::vector<uint8_t> m;
  Put32(m, 0);
  Put32(m, 42);
  Put32(m, 0);
  Put32(m, wire::kOpMsg);
  Put32(m, flags);
  m.push_back(0);
  PutDoc(m, body.get());
  m.push_back(1);
  // Each document takes 14 bytes, so the size is 4 + 10 + 14 + 14 = 42.
  Put32(m, 4 + 10 + d1->len + d2->len);  // size, "documents\0", two documents
  std::string id = "documents";
  m.insert(m.end(), id.begin(), id.end());
  m.push_back(0);
  PutDoc(m, d1.get());
  PutDoc(m, d2.get());
  // Any value will do, since the decoder skips the checksum without verifying it.
  if (flags & wire::kMsgChecksumPresent) Put32(m, 0xdeadbeef);
  // The length is known only now, with the optional checksum included.
  uint32_t len = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &len, 4);
  return m;
}

TEST(WireTest, DecodesOpMsgFoldingDocumentSequencesIntoTheCommand) {
  // The checksum round also shows that the four trailing bytes are not read as a section.
  for (uint32_t flags : {0u, wire::kMsgChecksumPresent, wire::kMsgMoreToCome}) {
    SCOPED_TRACE(flags);
    auto req = wire::DecodeRequest(InsertMsg(flags));
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->header.request_id, 42);
    EXPECT_EQ(req->db, "test");
    EXPECT_EQ(req->more_to_come, flags == wire::kMsgMoreToCome);
    EXPECT_EQ(ms::RelaxedJson(req->command.get()),
              R"({ "insert" : "users", "$db" : "test", "documents" : [ { "_id" : 1 }, { "_id" : 2 } ] })");
  }
}

TEST(WireTest, DecodesOpQueryCommandsAndUnwrapsQueryModifiers) {
  // The temporary document lives until the end of the full expression, so the raw pointer stays
  // valid while the message is encoded.
  auto plain = wire::DecodeRequest(wire::EncodeOpQuery(3, "admin.$cmd", Json(R"({"isMaster": 1})").get()));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->db, "admin");
  EXPECT_FALSE(plain->legacy_query);
  EXPECT_EQ(ms::FirstKey(plain->command.get()), "isMaster");

  auto wrapped = wire::DecodeRequest(wire::EncodeOpQuery(
      4, "config.$cmd", Json(R"({"$query": {"find": "version"}, "$readPreference": {"mode": "secondary"}})").get()));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  EXPECT_EQ(wrapped->db, "config");
  EXPECT_EQ(ms::RelaxedJson(wrapped->command.get()), R"({ "find" : "version" })");

  auto legacy = wire::DecodeRequest(wire::EncodeOpQuery(5, "local.oplog.rs", Json("{}").get()));
  ASSERT_TRUE(legacy.ok());
  EXPECT_TRUE(legacy->legacy_query);
  EXPECT_EQ(legacy->db, "local");
}

TEST(WireTest, RepliesRoundTrip) {
  auto doc = Json(R"({"ok": 1.0, "n": {"$numberLong": "7"}})");
  for (auto bytes : {wire::EncodeOpReply(9, 3, doc.get()), wire::EncodeOpMsg(9, 3, doc.get())}) {
    auto header = wire::DecodeHeader(bytes);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->length, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(header->response_to, 3);
    auto back = wire::DecodeReplyDocument(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(bson_equal(back->get(), doc.get()));
  }
}

TEST(WireTest, RefusesMalformedMessagesNamingTheOffset) {
  auto valid = InsertMsg(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // Overwrites bytes in place and keeps the size, so the header length still agrees unless the
  // patch hits it. The patch must fit inside the message.
  auto with = [&](size_t at, std::vector<uint8_t> patch) {
    auto m = valid;
    std::memcpy(m.data() + at, patch.data(), patch.size());
    return m;
  };
  // Ends right after its 15-byte body, at 16 + 4 + 1 + 15 = 36. That is the offset expected in the
  // error, as the missing field is noticed only after all sections are read.
  std::vector<uint8_t> no_db;
  {
    auto body = Json(R"({"ping": 1})");
    Put32(no_db, 16 + 4 + 1 + body->len);
    Put32(no_db, 1);
    Put32(no_db, 0);
    Put32(no_db, wire::kOpMsg);
    Put32(no_db, 0);
    no_db.push_back(0);
    PutDoc(no_db, body.get());
  }
  // The body starts at byte 21, after the header, the flags and the kind byte. It is 37 bytes
  // long, which puts the next kind byte at 58 and the sequence size at 59.
  const size_t body_at = 16 + 4 + 1;
  // Some offsets lie just past the patched field, because the decoder judges flags and section
  // kinds after reading them: flags patched at 16 are reported at 20. Document and sequence sizes
  // are reported at their own start. The opcode bytes dc 07 are 0x07dc, or 2012.
  const Case cases[] = {
      {"length too small", with(0, {8, 0, 0, 0}), "at byte 0: bad message length 8"},
      {"length too large", with(0, {0xff, 0xff, 0xff, 0x7f}), "at byte 0: bad message length 2147483647"},
      {"opcode", with(12, {0xdc, 0x07, 0, 0}), "at byte 12: unsupported opcode 2012"},
      {"required flag", with(16, {4, 0, 0, 0}), "at byte 20: unknown required OP_MSG flag bits"},
      {"section kind", with(body_at - 1, {7}), "at byte 21: unknown section kind 7"},
      {"body length", with(body_at, {0xff, 0, 0, 0}), "at byte 21: bad document length 255"},
      {"sequence size", with(valid.size() - 28 - 10 - 4, {0xff, 0xff, 0, 0}), "at byte 59: bad sequence size 65535"},
      {"no $db", no_db, "at byte 36: OP_MSG body without $db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = wire::DecodeRequest(c.bytes);
    ASSERT_FALSE(req.ok());
    EXPECT_NE(req.error().message().find(c.error), std::string::npos) << req.error().message();
  }
}

// Whatever the bytes, decoding ends in a request or an error and never reads
// past the end (run under a sanitizer to see the latter).
TEST(WireTest, SurvivesEveryTruncationAndEveryByteMutation) {
  for (auto valid : {InsertMsg(wire::kMsgChecksumPresent),
                     wire::EncodeOpQuery(1, "admin.$cmd", Json(R"({"isMaster": 1, "client": {"a": [1, "x"]}})").get())}) {
    for (size_t n = 0; n < valid.size(); n++) {
      // A copy, so that a sanitizer sees any read past the shorter buffer; its
      // length field agrees, so the decoder gets past the header.
      std::vector<uint8_t> cut(valid.begin(), valid.begin() + static_cast<long>(n));
      // Shorter cuts have no complete length field to patch and fail as truncated headers.
      if (n >= 4) {
        uint32_t len = static_cast<uint32_t>(n);
        std::memcpy(cut.data(), &len, 4);
      }
      // One OP_MSG cut does decode: at 62 bytes the last four pass for the checksum, leaving
      // sections that end at 58, exactly where the body ends. An OP_QUERY has no such cut, as its
      // only document comes last.
      auto req = wire::DecodeRequest(cut);
      // Only a cut right after a complete section can still be a whole message.
      if (req.ok()) {
        EXPECT_EQ(req->header.op_code, wire::kOpMsg) << n;
      }
    }
    for (size_t i = 0; i < valid.size(); i++) {
      // The values give zero, the largest positive and a negative signed byte, which drives length
      // fields to their extremes. The result is ignored because some changes still leave a valid
      // message.
      for (uint8_t v : {uint8_t{0}, uint8_t{0x7f}, uint8_t{0xff}}) {
        auto m = valid;
        m[i] = v;
        (void)wire::DecodeRequest(m);
      }
    }
  }
}

}  // namespace
