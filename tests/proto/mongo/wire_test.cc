/*
 * Tests the decoding of MongoDB wire messages: the message header, the table of rules by direction
 * and opcode, and the validators that turn a payload into a typed record or an error. Payloads are
 * built by the helpers in the wire namespace and run through Validate, on which Record (expects
 * one record type) and Error (expects a message) are built. Digest levels and the sample length
 * limit are process-wide, so a test that changes them must put them back, or the digests expected
 * by later tests no longer match.
 */
#include "proto/mongo/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dbagent/dbagent.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "support/wire_messages.h"

namespace bm::proto::mongo {
namespace {

namespace w = bm::testing::wire;
using w::Bytes;
using w::Json;

// Sets the digest levels for one test and puts the defaults back.
class Levels {
 public:
  Levels(int sort, int strip) { digestlevel::SetLevels(sort, strip); }
  // The defaults are written out here, not saved by the constructor. When two objects overlap, the
  // first one destroyed already brings back 2, 2, so an outer object has no effect after an inner
  // block ends.
  ~Levels() { digestlevel::SetLevels(2, 2); }
};

// Runs the rule's validator the way the decoder does: in a buffer of
// exactly the payload's size, so that a read past it is caught.
kit::Result<OpArgs> Validate(bool request, mongoOpcode op, const Bytes& payload, bool truncated = false) {
  // Callers must pass a direction and opcode that are in the table: the expectation below does not
  // stop the test, and the rule is used right after it.
  const mongoPayloadType* rule = FindRule(request, op);
  EXPECT_NE(rule, nullptr);
  // A validator may count on its rule's minimum being present, so a shorter payload would test a
  // call the decoder's contract does not allow.
  EXPECT_GE(payload.size(), size_t(rule->minPayload));
  auto copy = std::make_unique<uint8_t[]>(payload.empty() ? 1 : payload.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
  // The copy is freed on return, so a record has to own what it holds. One that pointed into the
  // payload would dangle in the checks made on it later.
  return rule->validator({copy.get(), payload.size()}, truncated);
}

// Unwraps the result into the record type the test names. On an error or another type the test is
// marked as failed and gets a default record, so its remaining checks run without reading the
// wrong variant member.
template <class T>
T Record(bool request, mongoOpcode op, const Bytes& payload, bool truncated = false) {
  auto r = Validate(request, op, payload, truncated);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok() || !std::holds_alternative<T>(*r)) {
    ADD_FAILURE() << "no record of the expected type";
    return T{};
  }
  return std::get<T>(*r);
}

// An unexpected success comes back as a fixed text, so it shows up as a plain string mismatch in
// the comparison.
std::string Error(bool request, mongoOpcode op, const Bytes& payload, bool truncated = false) {
  auto r = Validate(request, op, payload, truncated);
  return r.ok() ? "(no error)" : r.error().message();
}

TEST(WireTest, HeaderLengthsOutsideWhatAServerSendsAreRefused) {
  // 16 header bytes and 5 of payload give the message length of 21 checked below.
  Bytes m = w::Message(7, 3, 2013, Bytes(5, 0));
  auto h = ReadHeader(m);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->msgLen, 21);
  EXPECT_EQ(h->reqID, 7u);
  EXPECT_EQ(h->rspTo, 3u);
  EXPECT_EQ(h->op, 2013);
  EXPECT_EQ(ReadHeader(std::span(m).first(15)).error().message(), "EOF");
  // 0 and 15 are less than the header itself, 48000001 is one over the limit, and 0x80000000 is
  // negative when read as a signed 32-bit length.
  for (uint32_t len : {0u, 15u, 48000001u, 0x80000000u}) {
    Bytes bad = m;
    std::memcpy(bad.data(), &len, 4);
    EXPECT_FALSE(ReadHeader(bad).ok()) << len;
  }
  // The limit itself is accepted, although the buffer holds just 21 bytes: ReadHeader judges the
  // announced length and does not need the payload to be there.
  uint32_t max = 48000000;
  std::memcpy(m.data(), &max, 4);
  EXPECT_TRUE(ReadHeader(m).ok());
}

TEST(WireTest, OpcodeTableAndNames) {
  struct Row {
    bool request;
    mongoOpcode op;
    const char* name;
    int32_t min;
    int32_t limit;
    bool gle;
  };
  const Row rows[] = {
      {true, 1000, "message", 0, 0, false},    {true, 2001, "update", 17, 0, true},
      {true, 2002, "insert", 9, 0, true},      {true, 2003, "get_by_oid", 0, 0, false},
      {true, 2004, "query", 17, 0, false},     {true, 2005, "get_more", 17, 0, false},
      {true, 2006, "delete", 13, 0, true},     {true, 2007, "kill_cursors", 8, 0, false},
      {true, 2010, "command", 14, 0, false},   {true, 2013, "msg", 5, 0, false},
      {false, 1, "reply", 20, 1000, false},    {false, 2011, "commandReply", 12, 0, true},
      {false, 2013, "msg", 5, 0, false},
  };
  // The total over both directions must equal the 13 rows. As the loop below finds every row, an
  // entry added to the table without a row here fails the test.
  size_t count = 0;
  for (const auto& [side, ops] : opcodeTable()) count += ops.size();
  EXPECT_EQ(count, std::size(rows));
  for (const Row& r : rows) {
    const mongoPayloadType* rule = FindRule(r.request, r.op);
    // An assertion that ends the test, as the rule is dereferenced next.
    ASSERT_NE(rule, nullptr) << r.op;
    EXPECT_EQ(rule->name, r.name);
    EXPECT_EQ(rule->minPayload, r.min);
    EXPECT_EQ(rule->readPayloadLimit, r.limit);
    EXPECT_EQ(rule->needGetLastErr, r.gle);
  }
  // 2012 is missing from the requests, and 2004 exists as a request but not as a reply, so the
  // lookup must respect the direction.
  EXPECT_EQ(FindRule(true, 2012), nullptr);
  EXPECT_EQ(FindRule(false, 2004), nullptr);
  EXPECT_EQ(GoString(2013), "msg");
  EXPECT_EQ(GoString(1), "reply");
  EXPECT_EQ(GoString(2011), "commandReply");
  EXPECT_EQ(GoString(2012), "UNKNOWN(2012)");
  EXPECT_EQ(GoString(-3), "UNKNOWN(-3)");
  // The two placeholders make neither a record nor an error.
  auto dummy = Validate(true, 1000, {});
  ASSERT_TRUE(dummy.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*dummy));
}

TEST(WireTest, QueryNamespacesAndModes) {
  // On "admin.$cmd" the first key is the command. Its name is lower-cased, and the number 1 as its
  // value gives no collection.
  auto q = Record<opQuery>(true, 2004, w::Query("admin.$cmd", Json(R"({"isMaster": 1})")));
  EXPECT_FALSE(q.find);
  EXPECT_EQ(q.query, "ismaster()");
  EXPECT_EQ(q.method, "ismaster");
  EXPECT_EQ(q.database, "admin");
  EXPECT_EQ(q.collection, "");

  // "$cmd" is matched byte for byte: upper case is a find on the whole name.
  q = Record<opQuery>(true, 2004, w::Query("admin.$CMD", Json(R"({"isMaster": 1})")));
  EXPECT_TRUE(q.find);
  EXPECT_EQ(q.query, DigestString("admin.$CMD") + ".find(ismaster:?)");

  // The space before the namespace is dropped, the keys come out sorted (qty before status), and
  // the values become "?" while the operator $lt stays.
  q = Record<opQuery>(true, 2004, w::Query(" shop.orders", Json(R"({"status": "A", "qty": {"$lt": 30}})")));
  EXPECT_TRUE(q.find);
  EXPECT_EQ(q.query, "orders.find(qty:{$lt:?}, status:?)");
  EXPECT_EQ(q.collection, "orders");
  EXPECT_EQ(q.database, "shop");
  EXPECT_EQ(q.method, "find");

  // With two dots in the name the digest uses the part after the last one, but the collection is
  // left empty.
  q = Record<opQuery>(true, 2004, w::Query("shop.orders.archive", Json(R"({"a": 1})")));
  EXPECT_EQ(q.query, "archive.find(a:?)");
  EXPECT_EQ(q.collection, "");

  // For these names the digest starts with DigestString of the whole namespace, not with the part
  // after the dot, and no collection is reported.
  for (const char* ns : {"Admin.users", "shop.System.users", "shop.system"}) {
    q = Record<opQuery>(true, 2004, w::Query(ns, Json(R"({"a": 1})")));
    EXPECT_EQ(q.query, DigestString(ns) + ".find(a:?)") << ns;
    EXPECT_EQ(q.collection, "") << ns;
  }

  // A command through a query on "$cmd": the collection the digest found.
  q = Record<opQuery>(true, 2004,
                      w::Query("shop.$cmd", Json(R"({"$query": {"count": " users ", "query": {"a": 1}}})")));
  // The "$query" wrapper is looked through: the command inside it supplies the wrapped name and
  // the trimmed collection, and its own "query" argument does not show in the digest.
  EXPECT_FALSE(q.find);
  EXPECT_EQ(q.collection, "users");
  EXPECT_EQ(q.wrapped, "count");
  EXPECT_EQ(q.query, "users.count()");
}

TEST(WireTest, QueryFieldsRawDocumentAndErrors) {
  auto fields = Json(R"({"b": 1, "a": 1})");
  auto query = Json(R"({"x": 1})");
  auto q = Record<opQuery>(true, 2004, w::Query("db.c", query, &fields));
  EXPECT_EQ(q.fields, "[a,b]");
  EXPECT_EQ(Bytes(q.bson.begin(), q.bson.end()), Bytes(query.bytes().begin(), query.bytes().end()));
  {
    // Sort level 0 keeps the order of the document, b before a, where the default level gives
    // "[a,b]".
    Levels none(0, 2);
    EXPECT_EQ(Record<opQuery>(true, 2004, w::Query("db.c", query, &fields)).fields, "[b,a]");
  }
  // A raw query longer than the sample limit is not kept.
  int64_t saved = dbagent::MaxImportantSampleLength;
  // One byte below the size of the query, the tightest limit that must drop it. The expectation
  // after it does not leave the test on failure, so the restoring line is reached.
  dbagent::MaxImportantSampleLength = int64_t(query.bytes().size()) - 1;
  EXPECT_TRUE(Record<opQuery>(true, 2004, w::Query("db.c", query)).bson.empty());
  dbagent::MaxImportantSampleLength = saved;

  // Four flag bytes and twenty letters pass the minimum of 17, but the search for the name's
  // closing zero runs to the end of the payload.
  Bytes no_nul = w::Query("db.c", query);
  no_nul.resize(4);
  no_nul.insert(no_nul.end(), 20, 'x');
  // 20 bytes also pass the minimum. After the flags and the five bytes of "db.c" 11 remain: two
  // 32-bit numbers and three bytes of a document.
  Bytes short_after_name = w::Query("db.c", query);
  short_after_name.resize(4 + 4 + 12);  // name, then less than a query document
  Bytes bad_fields = w::Query("db.c", query);
  // The trailing document announces nine bytes and has five.
  bad_fields.insert(bad_fields.end(), {9, 0, 0, 0, 1});
  Bytes bad_query = w::Query("db.c", query);
  bad_query[4 + 5 + 8] = 0x7f;  // the document's length
  // Bit 0 and the bits from 8 up are refused, while 0xFE, with bits 1 to 7 all set, passes.
  EXPECT_EQ(Error(true, 2004, w::Query("db.c", query, nullptr, 1)), "unknown bits set in flag=0001");
  EXPECT_EQ(Error(true, 2004, w::Query("db.c", query, nullptr, 0x100)), "unknown bits set in flag=0100");
  EXPECT_TRUE(Validate(true, 2004, w::Query("db.c", query, nullptr, 0xFE)).ok());
  EXPECT_EQ(Error(true, 2004, no_nul), "EOF");
  EXPECT_EQ(Error(true, 2004, short_after_name), "EOF");
  EXPECT_EQ(Error(true, 2004, w::Query("db.c", query, nullptr, 0, -1)), "numberToSkip=-1 < 0");
  EXPECT_EQ(Error(true, 2004, bad_query), "cannot parse query [corrupt query]");
  EXPECT_EQ(Error(true, 2004, bad_fields), "cannot parse fields [corrupt doc]");
}

TEST(WireTest, UpdateInsertDeleteAndTheirErrors) {
  auto sel = Json(R"({"name": "x", "age": 3})");
  auto upd = Json(R"({"$set": {"n": 1}, "$inc": {"m": 1}})");
  auto u = Record<opUpdate>(true, 2001, w::Update("Shop.Users_2024", sel, upd, 3));
  // The name is lower-cased and its run of digits becomes a single "?", so numbered collections
  // share one digest.
  EXPECT_EQ(u.collection, "shop.users_?");
  // For a selector just the key names are kept, sorted at the default level.
  EXPECT_EQ(u.selector, "[age,name]");
  // At strip level 2 the update shows nothing of its document, not even the operators.
  EXPECT_EQ(u.update, "[?]");
  {
    Levels polite(2, 1);
    EXPECT_EQ(Record<opUpdate>(true, 2001, w::Update("a.b", sel, upd)).update, "[$inc,$set]");
    // Built while the previous object is still alive, so its levels replace the earlier ones until
    // the block ends.
    Levels raw(0, 0);
    EXPECT_EQ(Record<opUpdate>(true, 2001, w::Update("a.b", sel, upd)).update, "[$set,$inc]");
  }
  // An empty selector is an empty list, not a pair of brackets.
  EXPECT_EQ(Record<opUpdate>(true, 2001, w::Update("a.b", Json("{}"), upd)).selector, "");

  Bytes nonzero = w::Update("a.b", sel, upd);
  nonzero[0] = 0xff;
  nonzero[1] = 0xff;
  nonzero[2] = 0xff;
  nonzero[3] = 0xff;
  Bytes short_update = w::Update("a.b", sel, upd);
  // 19 bytes pass the minimum of 17, but after the reserved field, the name and the flags just
  // seven are left for two documents.
  short_update.resize(4 + 4 + 11);
  Bytes bad_sel = w::Update("a.b", sel, upd);
  // The low byte of the selector's length, which follows the reserved field, the four-byte name
  // and the flags. 0x55 announces 85 bytes, more than the payload has left.
  bad_sel[4 + 4 + 4] = 0x55;
  {
    // Strip level 1 puts the update's keys into the digest, so its document has to be parsed for
    // this error to appear.
    Levels polite(2, 1);
    Bytes bad_upd = w::Update("a.b", sel, upd);
    bad_upd[4 + 4 + 4 + sel.bytes().size()] = 0x55;
    EXPECT_EQ(Error(true, 2001, bad_upd), "cannot parse update [corrupt doc]");
  }
  EXPECT_EQ(Error(true, 2001, nonzero), "ZERO reserved field must be 0, but is -1");
  // Flags of 3 were accepted above, so bit 2 is the first unknown one.
  EXPECT_EQ(Error(true, 2001, w::Update("a.b", sel, upd, 4)), "unknown bits set in flag=0004");
  EXPECT_EQ(Error(true, 2001, short_update), "EOF");
  EXPECT_EQ(Error(true, 2001, bad_sel), "cannot parse selector [corrupt doc]");

  EXPECT_EQ(Record<opInsert>(true, 2002, w::Insert("Shop.Orders", {sel}, 1)).collection, "shop.orders");
  EXPECT_EQ(Error(true, 2002, w::Insert("a.b", {sel}, 2)), "unknown bits set in flag=0002");
  // Exactly the minimum of nine bytes, with no zero to end the name.
  Bytes insert_no_nul = {0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(Error(true, 2002, insert_no_nul), "EOF");

  auto d = Record<opDelete>(true, 2006, w::Delete("shop.users", sel, 1));
  EXPECT_EQ(d.collection, "shop.users");
  EXPECT_EQ(d.condition, "[age,name]");
  EXPECT_TRUE(d.singleRow);
  // Without flag bit 0 the delete is not limited to a single row.
  EXPECT_FALSE(Record<opDelete>(true, 2006, w::Delete("a.b", sel)).singleRow);
  Bytes del_nonzero = w::Delete("a.b", sel);
  del_nonzero[0] = 0xff;
  del_nonzero[1] = 0xff;
  del_nonzero[2] = 0xff;
  del_nonzero[3] = 0xff;
  // The same four 0xff bytes print as -1 for an update and unsigned for a delete. The texts are
  // compared exactly, so the two formats must stay apart.
  EXPECT_EQ(Error(true, 2006, del_nonzero), "ZERO reserved field must be 0, but is 4294967295");
  EXPECT_EQ(Error(true, 2006, w::Delete("a.b", sel, 2)), "unknown bits set in flag=0002");
  Bytes del_bad = w::Delete("a.b", sel);
  del_bad[4 + 4 + 4] = 0x55;
  EXPECT_EQ(Error(true, 2006, del_bad), "cannot parse document [corrupt doc]");
  Bytes del_short = w::Delete("a.b", sel);
  // Four bytes of flags and three of the document remain after the name, less than a document's
  // length field.
  del_short.resize(4 + 4 + 7);
  EXPECT_EQ(Error(true, 2006, del_short), "EOF");
}

TEST(WireTest, GetMoreAndKillCursorsSizes) {
  Bytes gm = w::GetMore("a.Items", 0x1122334455667788ULL);
  auto g = Record<opGetMore>(true, 2005, gm);
  EXPECT_EQ(g.collection, "a.items");
  EXPECT_EQ(g.cursorID, 0x1122334455667788ULL);
  // The payload must end right after the cursor ID: one byte more is an error that names the
  // surplus, one byte less is an EOF.
  Bytes longer = gm;
  longer.push_back(0);
  EXPECT_EQ(Error(true, 2005, longer), "1 extra bytes after packet end");
  Bytes shorter = gm;
  shorter.pop_back();
  EXPECT_EQ(Error(true, 2005, shorter), "EOF");

  Bytes kc = w::KillCursors({7, 0xFFFFFFFFFFFFFFFFULL});
  // Two 32-bit fields and two 64-bit cursor IDs: 4 + 4 + 2 * 8.
  ASSERT_EQ(kc.size(), 24u);
  EXPECT_EQ(Record<opKillCursors>(true, 2007, kc).cursorID, (std::vector<uint64_t>{7, 0xFFFFFFFFFFFFFFFFULL}));
  EXPECT_TRUE(Record<opKillCursors>(true, 2007, w::KillCursors({})).cursorID.empty());
  // Overwrites the count at offset 4 and leaves the two IDs in place, so 16 bytes follow whatever
  // the count says.
  auto announce = [&](int32_t n) {
    Bytes b = kc;
    std::memcpy(b.data() + 4, &n, 4);
    return Error(true, 2007, b);
  };
  EXPECT_EQ(announce(3), "numberOfCursorIDs=3 and 16 bytes follow");
  EXPECT_EQ(announce(-1), "numberOfCursorIDs=-1 and 16 bytes follow");
  // 8 + 8 * 0x20000000 wraps to 8 in 32 bits.
  Bytes wrap = w::KillCursors({});
  // In 32-bit arithmetic this eight-byte payload would seem to have the right size, and the loop
  // over the IDs would read far past it. The comparison must be made in a wider type.
  int32_t big = 0x20000000;
  std::memcpy(wrap.data() + 4, &big, 4);
  EXPECT_EQ(Error(true, 2007, wrap), "numberOfCursorIDs=536870912 and 0 bytes follow");
  Bytes nonzero = kc;
  nonzero[0] = 1;
  EXPECT_EQ(Error(true, 2007, nonzero), "ZERO reserved field must be 0, but is 1");
}

TEST(WireTest, OpCommandKeepsOnlyTheCommandDocument) {
  auto cmd = Json(R"({"insert": "Orders", "ordered": true})");
  auto c = Record<opDbCommand>(true, 2010, w::Command(" shop ", "Insert", cmd, {Json(R"({"_id": 1})")}));
  EXPECT_EQ(c.database, "shop");
  // The collection field keeps its case while the digest below lower-cases it. The document after
  // the command adds nothing to the digest or the raw copy.
  EXPECT_EQ(c.collection, "Orders");
  EXPECT_EQ(c.command, "insert");
  EXPECT_EQ(c.queryDigest, "orders.insert(ordered:?)");
  EXPECT_EQ(Bytes(c.bsonQuery.begin(), c.bsonQuery.end()), Bytes(cmd.bytes().begin(), cmd.bytes().end()));

  Bytes no_doc = w::Command("shop", "ping", Json(R"({"ping": 1})"));
  // The ping document takes 15 bytes, so dropping three leaves the 12 that the message reports.
  no_doc.resize(no_doc.size() - 3);
  EXPECT_EQ(Error(true, 2010, no_doc), "invalid BSON document returned for command ping: 12 len payload for args.");
  // Exactly the minimum of 14 bytes: the database name is terminated, the command name is not.
  Bytes no_name = {'s', 'h', 'o', 'p', 0, 'p', 'i', 'n', 'g', 'x', 'y', 'z', 'w', 'v'};
  EXPECT_EQ(Error(true, 2010, no_name), "EOF");
}

TEST(WireTest, OpMsgRequests) {
  auto q = Record<opQuery>(true, 2013, w::Msg(Json(R"({"find": "users", "filter": {"a": 1}, "$db": "shop"})")));
  EXPECT_TRUE(q.find);
  EXPECT_EQ(q.database, "shop");
  // With "shop" as its database the whole body, without "$db", is digested like a filter, so the
  // command's own key appears as "find:?".
  EXPECT_EQ(q.query, "shop.find(filter:{a:?}, find:?)");
  EXPECT_TRUE(q.bson.empty());

  q = Record<opQuery>(true, 2013, w::Msg(Json(R"({"find": " users ", "filter": {"a": 1}, "$db": "admin"})")));
  // The same command on "admin" is digested as a command instead: the trimmed value of the first
  // key becomes the collection and the key becomes the method.
  EXPECT_FALSE(q.find);
  EXPECT_EQ(q.query, "users.find(filter:{a:?})");
  EXPECT_EQ(q.collection, "users");
  EXPECT_EQ(q.method, "find");

  // Document sequences add their documents' fields as elements.
  q = Record<opQuery>(true, 2013, w::Msg(Json(R"({"insert": "t", "$db": "test"})"), "documents",
                                         {Json(R"({"_id": 1})"), Json(R"({"v": 2})")}));
  // The keys of both documents are merged into one argument list, and the section's name
  // "documents" is left out.
  EXPECT_EQ(q.query, "t.insert(_id:?, v:?)");

  // Flag bit 0 announces a checksum of four bytes at the end. They must be kept out of the
  // sections, or the first would be taken for a section kind; an arbitrary value is accepted.
  Bytes with_checksum = w::Msg(Json(R"({"ping": 1, "$db": "admin"})"), {}, {}, 1);
  w::Le32(with_checksum, 0xdeadbeef);
  EXPECT_EQ(Record<opQuery>(true, 2013, with_checksum).query, "ping()");

  // The body after a sequence still comes first.
  Bytes seq_first = {0, 0, 0, 0};
  Bytes section;
  w::CStr(section, "documents");
  w::Doc(section, Json(R"({"_id": 1})"));
  seq_first.push_back(1);
  // A sequence's size field counts its own four bytes but not the kind byte before it.
  w::Le32(seq_first, uint32_t(4 + section.size()));
  seq_first.insert(seq_first.end(), section.begin(), section.end());
  seq_first.push_back(0);
  w::Doc(seq_first, Json(R"({"insert": "t", "$db": "admin"})"));
  EXPECT_EQ(Record<opQuery>(true, 2013, seq_first).query, "t.insert(_id:?)");

  // A missing "$db", one that is not a string and an empty one all give the same error.
  EXPECT_EQ(Error(true, 2013, w::Msg(Json(R"({"ping": 1})"))), "missing $db");
  EXPECT_EQ(Error(true, 2013, w::Msg(Json(R"({"ping": 1, "$db": 5})"))), "missing $db");
  EXPECT_EQ(Error(true, 2013, w::Msg(Json(R"({"ping": 1, "$db": ""})"))), "missing $db");
  EXPECT_EQ(Error(true, 2013, w::Msg(Json(R"({"$msg": 1, "$db": "admin"})"))), "cannot parse query");
  // Nothing left after "$db" is a command without a name, not a failure.
  EXPECT_EQ(Record<opQuery>(true, 2013, w::Msg(Json(R"({"$db": "admin"})"))).query, "{}");
  EXPECT_EQ(Error(true, 2013, w::Msg(Json("{}"))), "cannot parse BSON");
  // Flags, kind byte, size and section, cut right before the body's kind byte: a message needs a
  // body, not just a sequence.
  Bytes only_sequence(seq_first.begin(), seq_first.begin() + 4 + 1 + 4 + long(section.size()));
  EXPECT_EQ(Error(true, 2013, only_sequence), "unexpected EOF");
  Bytes kind2 = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(Error(true, 2013, kind2), "unsupported payloadType 2");
  // A kind-1 byte without a usable size is skipped by itself.
  Bytes stray = {0, 0, 0, 0, 1};
  // A size of 2 is less than the size field itself takes. Reading goes on right after the kind
  // byte, so the size's low byte, 2, is taken as the next section kind and named in the error.
  w::Le32(stray, 2);
  stray.push_back(0);
  w::Doc(stray, Json(R"({"ping": 1, "$db": "admin"})"));
  EXPECT_EQ(Error(true, 2013, stray), "unsupported payloadType 2");
}

TEST(WireTest, ReplyCodesAndWarnings) {
  auto r = Record<opReply>(false, 1, w::Reply({Json(R"({"ok": 1})")}, 8, 42));
  EXPECT_EQ(r.cursorID, 42u);
  EXPECT_EQ(r.errorCode, "");
  EXPECT_EQ(r.warnCode, "");
  // Flag bit 0 clears the cursor ID even though the payload carries 42.
  EXPECT_EQ(Record<opReply>(false, 1, w::Reply({}, 1, 42)).cursorID, 0u);  // cursor not found

  struct Case {
    const char* name;
    Bytes payload;
    bool truncated;
    const char* error;
    const char* warn;
  };
  Bytes damaged = w::Reply({Json(R"({"code": 1})")}, 2);
  // Offset 20 is the length of the first document, after the fixed reply fields. 0x70 announces
  // 112 bytes, far more than follow.
  damaged[20] = 0x70;
  const Case cases[] = {
      {"string code", w::Reply({Json(R"({"code": "E1", "errmsg": "x"})")}, 2), false, "E1", ""},
      {"int32 code", w::Reply({Json(R"({"code": 11000})")}, 2), false, "11000", ""},
      {"int64 code", w::Reply({Json(R"({"code": {"$numberLong": "5"}})")}, 2), false, "UNK-int64", ""},
      {"double code", w::Reply({Json(R"({"code": 1.5})")}, 2), false, "UNK-float64", ""},
      {"null code", w::Reply({Json(R"({"code": null})")}, 2), false, "UNK-null", ""},
      {"no code", w::Reply({Json(R"({"errmsg": "x"})")}, 2), false, "NOCODE", ""},
      {"unparsable", damaged, false, "UNK-BsonParse", ""},
      {"cut at the limit", damaged, true, "UNK-Truncated", ""},
      {"errmsg", w::Reply({Json(R"({"errmsg": "not master"})")}), false, "", "not master"},
      {"errmsg int32", w::Reply({Json(R"({"errmsg": 3})")}), false, "", "UNK-int"},
      {"errmsg of a truncated reply", w::Reply({Json(R"({"errmsg": "x"})")}), true, "", ""},
      {"errmsg among two documents", w::Reply({Json(R"({"errmsg": "x"})"), Json("{}")}), false, "", ""},
  };
  // With flag 2 the code of the document fills errorCode, and a missing or unusable one still
  // gives a marker text. Without it an errmsg fills warnCode, but just for a single document in an
  // uncut reply. The same damaged bytes differ by the truncated argument alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Record<opReply>(false, 1, c.payload, c.truncated);
    EXPECT_EQ(rec.errorCode, c.error);
    EXPECT_EQ(rec.warnCode, c.warn);
  }
  EXPECT_EQ(Error(false, 1, w::Reply({}, 0x10)), "unknown bits set in flag=0010");
  EXPECT_EQ(Error(false, 1, w::Reply({}, 0, 0, -2)), "startingFrom=-2 < 0");
  Bytes negative = w::Reply({});
  // The last of the fixed fields, set to -1.
  negative[16] = 0xff;
  negative[17] = 0xff;
  negative[18] = 0xff;
  negative[19] = 0xff;
  EXPECT_EQ(Error(false, 1, negative), "numberReturned=-1 < 0");
}

TEST(WireTest, CommandRepliesNeverFail) {
  auto doc_reply = [](const char* json) {
    Bytes b;
    w::Doc(b, Json(json));
    return b;
  };
  struct Case {
    const char* json;
    const char* error;
    bool warnings;
  };
  // A warning needs an errmsg string and no usable code. A code that is a double is ignored, and
  // of two "code" keys the last one wins.
  const Case cases[] = {
      {R"({"ok": 0, "errmsg": "dup", "code": 11000})", "11000", false},
      {R"({"ok": 0, "errmsg": "dup"})", "", true},
      {R"({"ok": 0, "errmsg": 7, "code": 1.5})", "", false},
      {R"({"ok": 1})", "", false},
      {R"({"code": 1, "code": 2})", "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cr = Record<opDbCommandreply>(false, 2011, doc_reply(c.json));
    EXPECT_EQ(cr.errorCode, c.error);
    EXPECT_EQ(cr.warnings, c.warnings);
    // The same document inside an OP_MSG must give the same record as the bare one sent under
    // 2011.
    auto mr = Record<opDbCommandreply>(false, 2013, w::Msg(Json(c.json)));
    EXPECT_EQ(mr.errorCode, c.error);
    EXPECT_EQ(mr.warnings, c.warnings);
  }
  // Exactly the minimum size, with a document length that far exceeds it: the outcome is an empty
  // record, not an error. The unknown section kind 9 below is treated the same way.
  Bytes garbage(12, 0x33);
  EXPECT_EQ(Record<opDbCommandreply>(false, 2011, garbage).errorCode, "");
  EXPECT_FALSE(Record<opDbCommandreply>(false, 2013, {0, 0, 0, 0, 9}).warnings);
}

// A command or OP_MSG reply cut at its read limit is read up to the cut:
// the elements of its body that end before it make the record, so a long
// error reply keeps its code, and a cut before them leaves the record empty.
TEST(WireTest, CommandRepliesCutShortKeepTheirLeadingElements) {
  auto body = Json(R"({"ok": 0, "errmsg": "boom", "code": 11000,
                       "cursor": {"firstBatch": [{"a": "some long value"}, {"b": [1, 2, 3]}]}})");
  std::span<const uint8_t> doc = body.bytes();
  // Where the body's elements end within it.
  std::map<std::string, size_t, std::less<>> ends;
  for (const auto& e : body.view()) {
    // The end is the distance of the value from the start of the body plus its size, which works
    // because the view's values point into the body's own bytes.
    ends[std::string(e.key)] = size_t(e.value.raw().data() - doc.data()) + e.value.raw().size();
  }
  Bytes command;
  w::Doc(command, body);
  struct Reply {
    mongoOpcode op;
    Bytes payload;
    size_t at;  // where the body starts
  };
  // In an OP_MSG the body follows four flag bytes and one kind byte.
  const Reply replies[] = {{2011, command, 0}, {2013, w::Msg(body), 5}};
  for (const Reply& r : replies) {
    SCOPED_TRACE(GoString(r.op));
    const int32_t min = FindRule(false, r.op)->minPayload;
    for (size_t n = size_t(min); n < r.payload.size(); n++) {
      SCOPED_TRACE(n);
      Bytes cut(r.payload.begin(), r.payload.begin() + long(n));
      auto rec = Record<opDbCommandreply>(false, r.op, cut, true);
      // An element counts once its last byte lies before the cut. In the bare reply errmsg ends at
      // 29 and code at 39, so cuts from 12 to 28 give nothing, 29 to 38 a warning, and 39 onwards
      // the code. For the OP_MSG these bounds move up by five.
      bool code = r.at + ends["code"] <= n;
      bool errmsg = r.at + ends["errmsg"] <= n;
      EXPECT_EQ(rec.errorCode, code ? "11000" : "");
      EXPECT_EQ(rec.warnings, errmsg && !code);
      // Not cut by the decoder, the same bytes are a damaged reply.
      EXPECT_EQ(Record<opDbCommandreply>(false, r.op, cut, false).errorCode, "");
    }
    EXPECT_EQ(Record<opDbCommandreply>(false, r.op, r.payload, true).errorCode, "11000");
  }

  // Reading stops at the first element that is damaged, nested too deeply
  // or runs past the cut.
  auto cut_at = [](const Bytes& payload, size_t n) { return Bytes(payload.begin(), payload.begin() + long(n)); };
  Bytes damaged = w::Msg(body);
  damaged[5 + ends["ok"] + 1 + 7 + 3] = 0x7f;  // the high byte of the errmsg's length
  // The errmsg can no longer be measured, so the intact code behind it is not reached and the
  // record stays empty.
  auto stopped = Record<opDbCommandreply>(false, 2013, cut_at(damaged, damaged.size() - 1), true);
  EXPECT_EQ(stopped.errorCode, "");
  EXPECT_FALSE(stopped.warnings);
  // A reply whose second element nests `levels` deep (the reply itself is
  // level 1), cut inside the element after its code.
  auto nested = [&](int levels) {
    mongoclient::DocBuilder b;
    b.Int32("ok", 0);
    for (int i = 1; i < levels; i++) b.OpenDoc("d");
    for (int i = 1; i < levels; i++) b.Close();
    // The padding is a hundred letters long, so a cut of ten bytes falls inside it and leaves the
    // code whole.
    Bytes m = w::Msg(b.Int32("code", 2).String("pad", std::string(100, 'x')).Finish());
    return Record<opDbCommandreply>(false, 2013, cut_at(m, m.size() - 10), true).errorCode;
  };
  EXPECT_EQ(nested(kMaxDepth), "2");
  // One level more stops the reading at the nested element, before the code is seen.
  EXPECT_EQ(nested(kMaxDepth + 1), "");
  // A document sequence that runs past the cut ends the reading; the body
  // before it counts.
  Bytes sequence = w::Msg(Json(R"({"ok": 0, "code": 2})"), "docs", {body, body});
  // The cut falls inside the second document of the sequence, well after the body.
  EXPECT_EQ(Record<opDbCommandreply>(false, 2013, cut_at(sequence, sequence.size() - 30), true).errorCode, "2");
  // The last bytes of a cut body are never read as a checksum or a section.
  Bytes tail = w::Msg(Json(R"({"code": 3})"));
  // Just the body's closing zero is missing: the code ends at byte 14 of 15, so it is still read.
  EXPECT_EQ(Record<opDbCommandreply>(false, 2013, cut_at(tail, tail.size() - 1), true).errorCode, "3");
}

TEST(WireTest, DocumentsNestedBeyondTheDigestsDepthAreRefused) {
  auto nested = [](int levels) {
    mongoclient::DocBuilder b;
    for (int i = 1; i < levels; i++) b.OpenDoc("a");
    return b.Int32("a", 1).Finish();
  };
  // The outermost document counts as level one, so these two lie exactly at the limit and one
  // beyond it.
  auto ok = nested(kMaxDepth);
  auto deep = nested(kMaxDepth + 1);
  EXPECT_TRUE(getBSON(ok.bytes()).has_value());
  EXPECT_FALSE(getBSON(deep.bytes()).has_value());
  // A refused document yields the placeholder text and a length of 0, so a caller gets no size to
  // skip by.
  EXPECT_EQ(getDocument(deep.bytes(), true), (std::pair<std::string, size_t>{"corrupt doc", 0}));
  auto tail = getBSON(ok.bytes());
  EXPECT_EQ(tail->len, ok.bytes().size());
  // Four bytes hold a length field but not the closing zero that even an empty BSON document has.
  EXPECT_FALSE(getBSON(std::span(ok.bytes()).first(4)).has_value());
}

// Every single-byte change and every cut of valid payloads: each validator
// answers with a record or an error, and reads nothing outside the payload.
TEST(WireTest, EveryMutationAndTruncationIsDecodedInBounds) {
  auto sel = Json(R"({"name": "x", "tags": ["a", {"b": 1}]})");
  struct Input {
    bool request;
    mongoOpcode op;
    Bytes payload;
  };
  const Input inputs[] = {
      {true, 2001, w::Update("a.b", sel, sel, 1)},
      {true, 2002, w::Insert("a.b", {sel})},
      {true, 2004, w::Query("a.b", sel, &sel)},
      {true, 2004, w::Query("admin.$cmd", Json(R"({"saslStart": 1, "mechanism": "PLAIN", "payload": "x"})"))},
      {true, 2005, w::GetMore("a.b", 9)},
      {true, 2006, w::Delete("a.b", sel, 1)},
      {true, 2007, w::KillCursors({1, 2})},
      {true, 2010, w::Command("a", "find", Json(R"({"find": "b", "filter": {"x": 1}})"), {sel})},
      {true, 2013, w::Msg(Json(R"({"find": "b", "$db": "a"})"), "documents", {sel, sel})},
      {false, 1, w::Reply({Json(R"({"code": 2, "errmsg": "e"})")}, 2)},
      {false, 2011, w::Reply({sel})},
      {false, 2013, w::Msg(Json(R"({"ok": 0, "code": 2})"))},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(GoString(in.op));
    const int32_t min = FindRule(in.request, in.op)->minPayload;
    // Starts at the rule's minimum, as Validate requires. The full length is included and is the
    // one size not marked as truncated.
    for (size_t n = size_t(min); n <= in.payload.size(); n++) {
      (void)Validate(in.request, in.op, Bytes(in.payload.begin(), in.payload.begin() + long(n)), n < in.payload.size());
    }
    for (size_t i = 0; i < in.payload.size(); i++) {
      // Zero shortens lengths and plants early terminators, 0xff makes lengths huge or negative,
      // and adding one shifts them slightly (0xff wraps to 0). The results are dropped: what
      // counts is that no call crashes or trips a memory checker on the exact-size buffer.
      for (uint8_t v : {uint8_t(0), uint8_t(0xff), uint8_t(in.payload[i] + 1)}) {
        Bytes m = in.payload;
        m[i] = v;
        (void)Validate(in.request, in.op, m);
      }
    }
  }
}

}  // namespace
}  // namespace bm::proto::mongo
