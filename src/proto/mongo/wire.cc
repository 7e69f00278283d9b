// The opcode rules and the validators of the MongoDB wire messages.
#include "proto/mongo/wire.h"

#include <algorithm>

#include "bitutils/bitutils.h"
#include "dbagent/dbagent.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/text.h"
#include "proto/mongo/wireconn.h"

namespace bm::proto::mongo {

namespace {

using detail::TrimSpace;

// Assembles the four bytes lowest first, as the wire orders them. There is no bounds check: the
// caller must know that off + 4 lies within p, from the rule's minPayload or from a size check of
// its own.
int32_t I32(std::span<const uint8_t> p, size_t off) {
  return int32_t(uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 | uint32_t(p[off + 3]) << 24);
}
uint32_t U32(std::span<const uint8_t> p, size_t off) { return uint32_t(I32(p, off)); }
// The low word comes first. Both halves go through U32, so a set top bit in the low word is not
// sign-extended into the high one.
uint64_t U64(std::span<const uint8_t> p, size_t off) { return uint64_t(U32(p, off)) | uint64_t(U32(p, off + 4)) << 32; }

// The namespace (a cstring) at `off`: its text and the offset after its
// terminator, or "EOF".
struct Name {
  // Views the payload, so it must be digested or copied before it goes into a record.
  std::string_view text;
  size_t end = 0;
};
kit::Result<Name> NameAt(std::span<const uint8_t> p, size_t off) {
  // Keeps subspan within its precondition. An offset equal to the size is let through and leaves
  // an empty rest to search for the terminator.
  if (off > p.size()) return kit::Error("EOF");
  auto s = bitutils::GetCSlice(p.subspan(off));
  if (!s.ok()) return s.error();
  // The added 1 steps over the terminator: "a.b" at offset 4 ends at 8, where the next field
  // starts.
  return Name{{reinterpret_cast<const char*>(s->data()), s->size()}, off + s->size() + 1};
}

kit::Error UnknownBits(uint32_t flags) { return kit::Errorf("unknown bits set in flag=%04x", flags); }
// Takes 64 bits because the callers pass both signed and unsigned words: a word of all ones is
// reported as -1 by validatorOpUpdate and as 4294967295 by validatorOpDelete.
kit::Error NonZero(int64_t zero) { return kit::Errorf("ZERO reserved field must be 0, but is %d", zero); }

bool SortFields() { return digestlevel::GetLevels().sort >= 1; }

// A raw document kept for sample texts only when the options allow its size.
std::vector<uint8_t> KeepIfShort(std::span<const uint8_t> doc) {
  // The limit is inclusive. A longer document gives an empty vector; a shorter one is copied, so
  // the record does not depend on the payload's buffer.
  if (int64_t(doc.size()) > dbagent::MaxImportantSampleLength) return {};
  return {doc.begin(), doc.end()};
}

// With both ends given, std::equal is false for texts of different lengths. The casts matter
// because std::tolower is undefined for negative char values, which bytes above 0x7F may be.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Returns at least one part, so callers may use parts[0] and back() unchecked: "" gives one empty
// part, "a.b.c" gives three, and "a." gives "a" and an empty part. The parts view s.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// The validators read their fixed offsets without checking the size first, so a minPayload here
// must not drop below what they index. For the query, 17 is flags (4), an empty name's terminator
// (1), two counts (8) and a document's length prefix (4).
OpcodeTable BuildTable() {
  OpcodeTable t;
  auto& req = t[true];
  req[1000] = {false, "message", 0, 0, validatorDummy, nullptr};
  req[2001] = {true, "update", 17, 0, validatorOpUpdate, processorOpUpdate};
  req[2002] = {true, "insert", 9, 0, validatorOpInsert, processorOpInsert};
  req[2003] = {false, "get_by_oid", 0, 0, validatorDummy, nullptr};
  req[2004] = {false, "query", 17, 0, validatorOpQuery, processorOpQuery};
  req[2005] = {false, "get_more", 17, 0, validatorOpGetMore, processorOpGetMore};
  req[2006] = {true, "delete", 13, 0, validatorOpDelete, processorOpDelete};
  req[2007] = {false, "kill_cursors", 8, 0, validatorOpKillCursors, processorOpKillCursors};
  req[2010] = {false, "command", 14, 0, validatorOpDbCommand, processorOpDbCommand};
  req[2013] = {false, "msg", 5, 0, validatorOpMsgReq, processorOpMsgReq};
  auto& rsp = t[false];
  // With a limit of 1000, a longer reply reaches its validator cut, with truncated set;
  // validatorOpReply depends on that flag to tell a cut document from a damaged one.
  rsp[1] = {false, "reply", 20, 1000, validatorOpReply, processorOpReply};
  rsp[2011] = {true, "commandReply", 12, 0, validatorOpDbCommandreply, processorOpDbCommandreply};
  rsp[2013] = {false, "msg", 5, 0, validatorOpMsgRsp, processorOpMsgRsp};
  return t;
}

// The record of both command-reply validators from the reply's fields.
opDbCommandreply CommandReply(const std::map<std::string, mongoclient::Value, std::less<>>& values) {
  opDbCommandreply r;
  auto code = values.find("code");
  if (code != values.end()) {
    // A code of another type leaves errorCode empty, and its presence still keeps warnings false;
    // errmsg counts only when there is no code at all. An int32 code of 59 with an errmsg gives
    // "59" and no warning.
    if (code->second.type() == mongoclient::Type::kInt32) r.errorCode = std::to_string(*code->second.AsInt64());
  } else if (values.count("errmsg")) {
    r.warnings = true;
  }
  return r;
}

}  // namespace

kit::Result<MsgHeader> ReadHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return kit::Error("EOF");
  MsgHeader h{I32(bytes, 0), U32(bytes, 4), U32(bytes, 8), I32(bytes, 12)};
  // The cast keeps the comparison signed. Against the unsigned kHeaderLen, a length of -1 would
  // turn into a huge number and pass both tests. A length of exactly 16, a message without
  // payload, is accepted.
  if (h.msgLen < int32_t(kHeaderLen) || h.msgLen > kMaxMessageLen) {
    return kit::Errorf("message length %d outside %d..%d", h.msgLen, kHeaderLen, kMaxMessageLen);
  }
  return h;
}

const OpcodeTable& opcodeTable() {
  // The language runs this initialisation once even when several threads arrive together. The
  // table is never changed afterwards, so the pointers FindRule hands out stay valid.
  static const OpcodeTable table = BuildTable();
  return table;
}

const mongoPayloadType* FindRule(bool request, mongoOpcode op) {
  // BuildTable fills both sides, so at() does not throw here.
  const auto& side = opcodeTable().at(request);
  auto it = side.find(op);
  return it == side.end() ? nullptr : &it->second;
}

// Opcode 1 is missing on the request side and is found as "reply" on the second pass; 2012 is on
// neither side and gives "UNKNOWN(2012)".
std::string GoString(mongoOpcode op) {
  for (bool side : {true, false}) {
    if (const auto* r = FindRule(side, op)) return std::string(r->name);
  }
  return kit::Sprintf("UNKNOWN(%d)", op);
}

// Accepts any payload and returns monostate; the rules that use it have no processor to read a
// record.
kit::Result<OpArgs> validatorDummy(std::span<const uint8_t>, bool) { return OpArgs{}; }

kit::Result<OpArgs> validatorOpUpdate(std::span<const uint8_t> p, bool) {
  // Read once, so that sort and strip come from the same reading for the whole message.
  auto levels = digestlevel::GetLevels();
  bool sorted = levels.sort >= 1;
  if (int32_t zero = I32(p, 0); zero != 0) return NonZero(zero);
  auto name = NameAt(p, 4);
  if (!name.ok()) return name.error();
  // Flags and the length prefixes of two documents take 12 bytes. The subtraction cannot wrap as
  // long as the name's terminator lies within p.
  if (p.size() - name->end < 12) return kit::Error("EOF");
  uint32_t flags = U32(p, name->end);
  if (flags & ~3u) return UnknownBits(flags);
  // The selector's length is needed as well as its text, since it is the only way to find where
  // the update starts.
  auto [selector, slen] = getDocument(p.subspan(name->end + 4), sorted);
  if (slen == 0) return kit::Errorf("cannot parse selector [%s]", selector);
  std::string update = "[?]";
  // From strip level 2 the update document is not read at all, so the record keeps "[?]" and
  // damage in that document goes unreported.
  if (levels.strip < 2) {
    size_t ulen;
    std::tie(update, ulen) = getDocument(p.subspan(name->end + 4 + slen), sorted);
    if (ulen == 0) return kit::Errorf("cannot parse update [%s]", update);
  }
  return OpArgs{opUpdate{DigestString(name->text), std::move(selector), std::move(update)}};
}

// Only the flags and the namespace are checked; the inserted documents are left unread.
kit::Result<OpArgs> validatorOpInsert(std::span<const uint8_t> p, bool) {
  uint32_t flags = U32(p, 0);
  if (flags & ~1u) return UnknownBits(flags);
  auto name = NameAt(p, 4);
  if (!name.ok()) return name.error();
  return OpArgs{opInsert{DigestString(name->text)}};
}

kit::Result<OpArgs> validatorOpQuery(std::span<const uint8_t> p, bool) {
  bool sorted = SortFields();
  uint32_t flags = U32(p, 0);
  // Bits 1 to 7 are accepted; bit 0 and everything from bit 8 up are refused.
  if (flags & ~0xFEu) return UnknownBits(flags);
  auto name = NameAt(p, 4);
  if (!name.ok()) return name.error();
  std::string_view ns = name->text;
  size_t n = ns.size();
  // For a name of n bytes the skip count is at n + 5, the return count at n + 9 and the query at n
  // + 13; the last 4 bytes are its length prefix. "shop.items" has n = 10, so its query starts at
  // 23 and the payload needs 27 bytes.
  if (p.size() < n + 17) return kit::Error("EOF");
  if (int32_t skip = I32(p, n + 5); skip < 0) return kit::Errorf("numberToSkip=%d < 0", skip);
  // A namespace such as "shop.$cmd" carries a command, whose collection then comes from the parsed
  // document and not from the namespace.
  bool find = !(n >= 5 && ns.ends_with(".$cmd"));
  QueryShape q = getQuery(p.subspan(n + 13), find);
  if (q.len == 0) return kit::Errorf("cannot parse query [%s]", q.text);

  opQuery op;
  op.find = find;
  op.method = std::move(q.parsed.method);
  op.args = std::move(q.parsed.args);
  op.tags = std::move(q.parsed.tags);
  op.wrapped = std::move(q.parsed.wrapped);
  op.bson = KeepIfShort(p.subspan(n + 13, q.len));
  auto parts = SplitDots(ns);
  op.database = std::string(TrimSpace(parts[0]));
  if (find) {
    // These keep the whole namespace in the query text and leave collection empty. Otherwise only
    // the last part is used: "shop.items" gives "items" for both, while "shop.a.b" gives "b" in
    // the text and no collection, as it has three parts.
    if (EqualFold(op.database, "admin") || (parts.size() > 1 && EqualFold(parts[1], "system"))) {
      op.query = DigestString(ns) + "." + q.text;
    } else {
      op.query = DigestString(parts.back()) + "." + q.text;
      if (parts.size() == 2) op.collection = std::string(TrimSpace(parts[1]));
    }
  } else {
    op.query = std::move(q.text);
    op.collection = std::string(TrimSpace(q.parsed.collection));
  }
  // The query ends at n + 13 + q.len. Up to 4 bytes after it are ignored, being too few for a BSON
  // document; with 5 or more, a readable field selector must follow or the message is refused.
  if (p.size() > n + q.len + 17) {
    size_t flen;
    std::tie(op.fields, flen) = getDocument(p.subspan(n + 13 + q.len), sorted);
    if (flen == 0) return kit::Errorf("cannot parse fields [%s]", op.fields);
  }
  return OpArgs{std::move(op)};
}

kit::Result<OpArgs> validatorOpGetMore(std::span<const uint8_t> p, bool) {
  auto name = NameAt(p, 4);
  if (!name.ok()) return name.error();
  size_t r = p.size() - name->end;
  if (r < 12) return kit::Error("EOF");
  // Exactly a 4-byte count, which is not checked, and the 8-byte cursor id must follow the name.
  // That is why the id can be read from the payload's end below.
  if (r > 12) return kit::Errorf("%d extra bytes after packet end", r - 12);
  return OpArgs{opGetMore{DigestString(name->text), U64(p, p.size() - 8)}};
}

kit::Result<OpArgs> validatorOpDelete(std::span<const uint8_t> p, bool) {
  bool sorted = SortFields();
  if (uint32_t zero = U32(p, 0); zero != 0) return NonZero(zero);
  auto name = NameAt(p, 4);
  if (!name.ok()) return name.error();
  // Room for the flags and the selector's length prefix.
  if (p.size() - name->end < 8) return kit::Error("EOF");
  uint32_t flags = U32(p, name->end);
  if (flags & ~1u) return UnknownBits(flags);
  auto [condition, len] = getDocument(p.subspan(name->end + 4), sorted);
  if (len == 0) return kit::Errorf("cannot parse document [%s]", condition);
  return OpArgs{opDelete{DigestString(name->text), std::move(condition), (flags & 1) != 0}};
}

kit::Result<OpArgs> validatorOpKillCursors(std::span<const uint8_t> p, bool) {
  if (uint32_t zero = U32(p, 0); zero != 0) return NonZero(zero);
  // In 64 bits: a count of 0x20000000 must not wrap around to a match, and a
  // negative count never matches.
  int64_t count = I32(p, 4);
  // Two cursors need 8 + 16 = 24 bytes. A count of -1 would need 0, which no payload of the
  // required 8 bytes has.
  if (int64_t(p.size()) != 8 + 8 * count) {
    return kit::Errorf("numberOfCursorIDs=%d and %d bytes follow", count, p.size() - 8);
  }
  opKillCursors op;
  // Comes after the size check, so the memory asked for is bounded by the bytes received and the
  // count is not negative.
  op.cursorID.reserve(size_t(count));
  for (int64_t i = 0; i < count; i++) op.cursorID.push_back(U64(p, 8 + 8 * size_t(i)));
  return OpArgs{std::move(op)};
}

// The payload is two cstrings, database and command name, then the command document. An
// unterminated name or an unreadable document refuses the message.
kit::Result<OpArgs> validatorOpDbCommand(std::span<const uint8_t> p, bool) {
  auto db = NameAt(p, 0);
  if (!db.ok()) return db.error();
  auto cmd = NameAt(p, db->end);
  if (!cmd.ok()) return cmd.error();
  std::span<const uint8_t> rest = p.subspan(cmd->end);
  QueryShape q = getQuery(rest, false);
  if (q.len == 0) {
    return kit::Errorf("invalid BSON document returned for command %s: %d len payload for args.", cmd->text,
                       rest.size());
  }
  opDbCommand op;
  op.database = std::string(TrimSpace(db->text));
  op.collection = std::move(q.parsed.collection);
  op.command = DigestString(cmd->text);
  op.queryDigest = std::move(q.text);
  op.args = std::move(q.parsed.args);
  op.wrapped = std::move(q.parsed.wrapped);
  op.tags = std::move(q.parsed.tags);
  // The command document alone: the documents after it are the command's
  // inputs, not its text.
  op.bsonQuery = KeepIfShort(rest.first(q.len));
  return OpArgs{std::move(op)};
}

kit::Result<OpArgs> validatorOpMsgReq(std::span<const uint8_t> p, bool) {
  // No cut is passed, so a request whose body runs past the payload is an error, unlike a reply in
  // validatorOpMsgRsp.
  auto doc = getOpMsgDoc(p);
  if (!doc.ok()) return doc.error();
  opQuery op;
  auto& elems = doc->elems;
  // Takes $db out of the list so that it does not show up in the query's shape. Only the first $db
  // is looked at, and the loop must end after erase, which invalidates the iterator. A value that
  // is not a string, or is empty, ends as "missing $db".
  for (auto it = elems.begin(); it != elems.end(); ++it) {
    if (it->key != "$db") continue;
    if (auto db = it->value.AsString(); db && it->value.type() == mongoclient::Type::kString) {
      op.database = std::string(*db);
      elems.erase(it);
    }
    break;
  }
  if (op.database.empty()) return kit::Error("missing $db");
  op.find = !(op.database == "cmd" || op.database == "admin" || op.database == "test");

  std::vector<std::string_view> names;
  // The names have to be collected before the document is moved into getQueryFromDoc.
  if (log::Level() >= log::DEBUG) {
    for (const auto& e : elems) names.push_back(e.key);
  }
  QueryShape q = getQueryFromDoc(std::move(*doc), op.find);
  // QueryShape.len is not set on this path, so an empty method is the sign of failure. A body with
  // nothing but $db still passes: the empty list gets the method "find" or "other".
  if (q.parsed.method.empty()) return kit::Error("cannot parse query");
  op.method = std::move(q.parsed.method);
  op.args = std::move(q.parsed.args);
  op.tags = std::move(q.parsed.tags);
  op.wrapped = std::move(q.parsed.wrapped);
  if (op.find) {
    op.query = DigestString(op.database) + "." + q.text;
  } else {
    op.query = std::move(q.text);
    op.collection = std::string(TrimSpace(q.parsed.collection));
  }
  if (log::Level() >= log::DEBUG) {
    log::Debug(log::Lines(
        "##### validatorOpMsgReq BSON=%v\n>>>>>DB=%q op.collection=%s op.find=%v op.method=%v QUERY=%v", names,
        op.database, op.collection, op.find, op.method, op.query));
  }
  return OpArgs{std::move(op)};
}

// Fixed fields: flags at 0, cursor id at 4, startingFrom at 12, numberReturned at 16, documents
// from 20. A bad fixed field is returned as an error, while trouble in the first document goes
// into errorCode or is passed over.
kit::Result<OpArgs> validatorOpReply(std::span<const uint8_t> p, bool truncated) {
  uint32_t flags = U32(p, 0);
  if (flags & ~0xFu) return UnknownBits(flags);
  opReply op;
  // The cursor id is kept only when bits 0 and 1 are both clear; otherwise it stays 0.
  if ((flags & 3) == 0) op.cursorID = U64(p, 4);
  if (int32_t from = I32(p, 12); from < 0) return kit::Errorf("startingFrom=%d < 0", from);
  int32_t returned = I32(p, 16);
  if (returned < 0) return kit::Errorf("numberReturned=%d < 0", returned);
  if (flags & 2) {
    auto m = getBSONMap(p.subspan(20), replyKeys);
    if (!m) {
      // A cut payload can still hold the whole first document, which is then read as usual; this
      // text is used only when that failed.
      op.errorCode = truncated ? "UNK-Truncated" : "UNK-BsonParse";
    } else if (auto code = m->values.find("code"); code == m->values.end()) {
      op.errorCode = "NOCODE";
    } else if (code->second.type() == mongoclient::Type::kString) {
      op.errorCode = std::string(*code->second.AsString());
    } else if (code->second.type() == mongoclient::Type::kInt32) {
      op.errorCode = std::to_string(*code->second.AsInt64());
    } else {
      op.errorCode = UnkForm(code->second);
    }
  } else if (returned == 1 && !truncated) {
    auto m = getBSONMap(p.subspan(20), replyKeys);
    if (m) {
      if (auto msg = m->values.find("errmsg"); msg != m->values.end()) {
        op.warnCode = msg->second.type() == mongoclient::Type::kString ? std::string(*msg->second.AsString())
                                                                         : UnkForm(msg->second);
      }
    }
  }
  return OpArgs{std::move(op)};
}

// Command replies are read up to where the decoder cut them: a long error
// reply still gives the elements that come first, its "ok", "code" and
// "errmsg".
kit::Result<OpArgs> validatorOpDbCommandreply(std::span<const uint8_t> p, bool truncated) {
  std::optional<mongoclient::Document> cut = truncated ? getCutBSON(p) : std::nullopt;
  // A truncated payload whose document is whole gives no cut and is read from p. The cut owns the
  // bytes copied for it, so it must live until CommandReply has read the values.
  auto m = getBSONMap(cut ? cut->bytes() : p, replyKeys);
  // An unreadable reply gives an empty record, not an error, so the message still goes on with
  // neither code nor warning.
  if (!m) return OpArgs{opDbCommandreply{}};
  return OpArgs{CommandReply(m->values)};
}

kit::Result<OpArgs> validatorOpMsgRsp(std::span<const uint8_t> p, bool truncated) {
  // Declared before doc because the elements may view the bytes it holds; it must outlive them.
  std::optional<mongoclient::Document> cut;
  auto doc = getOpMsgDoc(p, truncated ? &cut : nullptr);
  if (!doc.ok()) return OpArgs{opDbCommandreply{}};
  std::map<std::string, mongoclient::Value, std::less<>> values;
  // A later element of the same name replaces an earlier one, as in getBSONMap, but here every
  // element is kept, not just those in replyKeys.
  for (const auto& e : doc->elems) values[std::string(e.key)] = e.value;
  return OpArgs{CommandReply(values)};
}

}  // namespace bm::proto::mongo
