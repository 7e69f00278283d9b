/*
 * Converts between raw MongoDB wire messages and structured requests or BSON documents. Decoding
 * runs a bounds-checked cursor over the message: the header is checked first, its length must
 * match the bytes given, and the opcode then selects the OP_QUERY or the OP_MSG decoder. Both
 * yield the same Request shape, so a caller need not care which form a client used. Encoding
 * appends fields to a byte vector behind a placeholder length, which is filled in once the message
 * is complete.
 */
#include "support/mongo_server/wire.h"

#include <endian.h>

#include <cstring>
#include <string_view>

namespace bm::testing::mongo_server::wire {

namespace {

// A bounds-checked little-endian reader over one message.
class Reader {
 public:
  // The cursor moves only when a read succeeds, so after a failure pos() still marks the start of
  // the field that could not be read. Since no read passes the end, left() cannot wrap below zero.
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }

  bool Int32(int32_t* v) {
    uint32_t u;
    if (!UInt32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool UInt32(uint32_t* v) {
    if (left() < 4) return false;
    uint32_t raw;
    std::memcpy(&raw, b_.data() + pos_, 4);
    *v = le32toh(raw);
    pos_ += 4;
    return true;
  }
  bool Byte(uint8_t* v) {
    if (left() < 1) return false;
    *v = b_[pos_++];
    return true;
  }
  // A NUL-terminated string; fails when no NUL is left in the message.
  bool CString(std::string* s) {
    const uint8_t* start = b_.data() + pos_;
    const void* nul = std::memchr(start, 0, left());
    if (nul == nullptr) return false;
    size_t n = static_cast<const uint8_t*>(nul) - start;
    s->assign(reinterpret_cast<const char*>(start), n);
    // Steps over the NUL too, which is not part of the returned string.
    pos_ += n + 1;
    return true;
  }
  // One BSON document, its length checked against the bytes left in `limit`.
  kit::Result<BsonPtr> Document(size_t limit) {
    // The caller's limit may end before the message does, for instance at the end of a sequence or
    // ahead of a checksum. Clamping it means a limit that is too large still cannot lead past the
    // buffer.
    if (limit > left()) limit = left();
    // The smallest BSON document is five bytes: its four-byte length and a closing NUL. This check
    // also makes the four-byte copy below valid.
    if (limit < 5) return Fail("truncated document");
    uint32_t len_raw;
    std::memcpy(&len_raw, b_.data() + pos_, 4);
    int32_t len = static_cast<int32_t>(le32toh(len_raw));
    // The sign is tested before the cast; a negative length cast to size_t would become a huge
    // number.
    if (len < 5 || static_cast<size_t>(len) > limit) return Fail("bad document length " + std::to_string(len));
    auto doc = BsonFromBytes(b_.subspan(pos_, static_cast<size_t>(len)));
    if (!doc.ok()) return Fail(doc.error().message());
    pos_ += static_cast<size_t>(len);
    return std::move(doc).value();
  }
  kit::Error Fail(const std::string& what) const { return FailAt(pos_, what); }
  // For errors that belong to an earlier offset than the cursor, such as a size field that has
  // already been read.
  static kit::Error FailAt(size_t pos, const std::string& what) {
    return kit::Error("at byte " + std::to_string(pos) + ": " + what);
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  uint32_t le = htole32(static_cast<uint32_t>(v));
  const auto* p = reinterpret_cast<const uint8_t*>(&le);
  out.insert(out.end(), p, p + 4);
}

void PutInt64(std::vector<uint8_t>& out, int64_t v) {
  uint64_t le = htole64(static_cast<uint64_t>(v));
  const auto* p = reinterpret_cast<const uint8_t*>(&le);
  out.insert(out.end(), p, p + 8);
}

void PutDoc(std::vector<uint8_t>& out, const bson_t* doc) {
  const uint8_t* d = bson_get_data(doc);
  out.insert(out.end(), d, d + doc->len);
}

// Expects an empty vector, because FinishHeader patches the length at offset 0 and counts
// everything in the vector.
void StartHeader(std::vector<uint8_t>& out, int32_t request_id, int32_t response_to, int32_t op) {
  PutInt32(out, 0);  // length, patched by FinishHeader
  PutInt32(out, request_id);
  PutInt32(out, response_to);
  PutInt32(out, op);
}

// Call this last: bytes appended afterwards would not be included in the length.
void FinishHeader(std::vector<uint8_t>& out) {
  uint32_t le = htole32(static_cast<uint32_t>(out.size()));
  std::memcpy(out.data(), &le, 4);
}

// Expects the cursor just past the header. Every byte must be accounted for by the query and at
// most one projection.
kit::Result<Request> DecodeQuery(Reader& r, Request req) {
  int32_t flags, skip, to_return;
  if (!r.Int32(&flags)) return r.Fail("truncated OP_QUERY flags");
  if (!r.CString(&req.ns)) return r.Fail("unterminated collection name");
  if (!r.Int32(&skip) || !r.Int32(&to_return)) return r.Fail("truncated OP_QUERY");
  auto query = r.Document(r.left());
  if (!query.ok()) return query.error();
  // A projection document may follow; commands never use it.
  if (r.left() > 0) {
    auto projection = r.Document(r.left());
    if (!projection.ok()) return projection.error();
  }
  if (r.left() != 0) return r.Fail("trailing bytes after OP_QUERY");

  std::string_view ns = req.ns;
  constexpr std::string_view kCmd = ".$cmd";
  // The size must be strictly greater, so a bare ".$cmd" without a database is not taken for a
  // command. "admin.$cmd" has 10 characters, and dropping the last 5 leaves "admin".
  if (ns.size() > kCmd.size() && ns.substr(ns.size() - kCmd.size()) == kCmd) {
    req.db = std::string(ns.substr(0, ns.size() - kCmd.size()));
  } else {
    req.legacy_query = true;
    // The database ends at the first dot, so "local.oplog.rs" gives "local". Without a dot, find
    // returns npos and substr keeps the whole name.
    size_t dot = ns.find('.');
    req.db = std::string(ns.substr(0, dot));
  }
  BsonPtr cmd = std::move(query).value();
  // Clients wrap a command in "$query" when they add read preferences.
  bson_iter_t it;
  // Only a leading "$query" counts as a wrapper; a command with such a field further on is left as
  // it is. The wrapper's other fields are dropped.
  if (FirstKey(cmd.get()) == "$query" && bson_iter_init_find(&it, cmd.get(), "$query") &&
      BSON_ITER_HOLDS_DOCUMENT(&it)) {
    auto inner = BsonFromBytes(ContainerBytes(&it));
    if (!inner.ok()) return r.Fail("bad $query: " + inner.error().message());
    cmd = std::move(inner).value();
  }
  req.command = std::move(cmd);
  return req;
}

// Walks the sections up to `end`, holding document sequences aside until the body is known, since
// the sections may come in either order.
kit::Result<Request> DecodeMsg(Reader& r, Request req, size_t total) {
  uint32_t flags;
  if (!r.UInt32(&flags)) return r.Fail("truncated OP_MSG flags");
  // Bits 0-15 are required to be understood; we know only these two.
  if ((flags & 0xffffu & ~(kMsgChecksumPresent | kMsgMoreToCome)) != 0) {
    return r.Fail("unknown required OP_MSG flag bits");
  }
  req.more_to_come = (flags & kMsgMoreToCome) != 0;
  size_t end = total;
  if (flags & kMsgChecksumPresent) {
    if (total < kHeaderSize + 4 + 4) return r.Fail("no room for the checksum");
    // From here on sections are bounded by `end` rather than by the message size, or the checksum
    // would be parsed as another section.
    end = total - 4;  // the CRC-32C is not verified
  }
  BsonPtr body;
  BsonPtr sequences = NewBson();
  while (r.pos() < end) {
    uint8_t kind;
    if (!r.Byte(&kind)) return r.Fail("truncated section");
    if (kind == 0) {
      if (body) return r.Fail("second body section");
      auto doc = r.Document(end - r.pos());
      if (!doc.ok()) return doc.error();
      body = std::move(doc).value();
    } else if (kind == 1) {
      size_t start = r.pos();
      int32_t size;
      if (!r.Int32(&size)) return r.Fail("truncated sequence size");
      // The size counts its own four bytes, which is why it is measured from `start` and cannot be
      // below 4.
      if (size < 4 || static_cast<size_t>(size) > end - start) {
        return Reader::FailAt(start, "bad sequence size " + std::to_string(size));
      }
      size_t seq_end = start + static_cast<size_t>(size);
      std::string id;
      // CString searches the whole rest of the message, so a NUL found beyond the sequence must be
      // caught here. It also keeps seq_end - r.pos() from wrapping below.
      if (!r.CString(&id) || r.pos() > seq_end) return r.Fail("bad sequence identifier");
      bson_t array;
      bson_append_array_begin(sequences.get(), id.c_str(), -1, &array);
      uint32_t index = 0;
      while (r.pos() < seq_end) {
        auto doc = r.Document(seq_end - r.pos());
        if (!doc.ok()) {
          // The array is still open inside `sequences` and has to be closed before that document
          // is released.
          bson_append_array_end(sequences.get(), &array);
          return doc.error();
        }
        char key[16];
        const char* k;
        // Array elements are keyed "0", "1" and so on. Use `k`, not `key`: libbson may point it at
        // a static string and leave the buffer untouched.
        size_t klen = bson_uint32_to_string(index++, &k, key, sizeof key);
        bson_append_document(&array, k, static_cast<int>(klen), doc->get());
      }
      bson_append_array_end(sequences.get(), &array);
    } else {
      return r.Fail("unknown section kind " + std::to_string(kind));
    }
  }
  if (!body) return r.Fail("no body section");
  // Looked up before the sequences are appended, so the database can come only from the body.
  auto db = GetString(body.get(), "$db");
  if (!db) return r.Fail("OP_MSG body without $db");
  req.db = *db;
  if (!bson_empty(sequences.get())) bson_concat(body.get(), sequences.get());
  req.command = std::move(body);
  return req;
}

}  // namespace

// Needs just the first 16 bytes and does not compare the length with the span; callers holding a
// whole message do that themselves.
kit::Result<Header> DecodeHeader(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Header h;
  if (!r.Int32(&h.length) || !r.Int32(&h.request_id) || !r.Int32(&h.response_to) ||
      !r.Int32(&h.op_code)) {
    return r.Fail("truncated header");
  }
  if (h.length < static_cast<int32_t>(kHeaderSize) || h.length > kMaxMessageSize) {
    return kit::Error("at byte 0: bad message length " + std::to_string(h.length));
  }
  return h;
}

kit::Result<Request> DecodeRequest(std::span<const uint8_t> message) {
  auto header = DecodeHeader(message);
  if (!header.ok()) return header.error();
  if (static_cast<size_t>(header->length) != message.size()) {
    return kit::Error("at byte 0: message length " + std::to_string(header->length) + " but " +
                      std::to_string(message.size()) + " bytes given");
  }
  Reader r(message);
  int32_t skip;
  // Skips the four header fields already decoded, instead of starting on a subspan, so that error
  // offsets count from the start of the message.
  for (int i = 0; i < 4; i++) (void)r.Int32(&skip);
  Request req;
  req.header = *header;
  switch (header->op_code) {
    case kOpQuery:
      return DecodeQuery(r, std::move(req));
    case kOpMsg:
      return DecodeMsg(r, std::move(req), message.size());
    default:
      return kit::Error("at byte 12: unsupported opcode " + std::to_string(header->op_code));
  }
}

std::vector<uint8_t> EncodeOpReply(int32_t request_id, int32_t response_to, const bson_t* doc,
                                   int32_t response_flags) {
  std::vector<uint8_t> out;
  // The 20 bytes are the flags (4), cursor id (8), starting index (4) and document count (4).
  out.reserve(kHeaderSize + 20 + doc->len);
  StartHeader(out, request_id, response_to, kOpReply);
  PutInt32(out, response_flags);
  PutInt64(out, 0);  // cursorID
  PutInt32(out, 0);  // startingFrom
  PutInt32(out, 1);  // numberReturned
  PutDoc(out, doc);
  FinishHeader(out);
  return out;
}

std::vector<uint8_t> EncodeOpMsg(int32_t request_id, int32_t response_to, const bson_t* doc) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + 5 + doc->len);
  StartHeader(out, request_id, response_to, kOpMsg);
  PutInt32(out, 0);  // flagBits
  out.push_back(0);  // section kind 0: body
  PutDoc(out, doc);
  FinishHeader(out);
  return out;
}

std::vector<uint8_t> EncodeOpQuery(int32_t request_id, const std::string& ns, const bson_t* query) {
  std::vector<uint8_t> out;
  StartHeader(out, request_id, 0, kOpQuery);
  PutInt32(out, 0);  // flags
  out.insert(out.end(), ns.begin(), ns.end());
  out.push_back(0);
  PutInt32(out, 0);   // numberToSkip
  PutInt32(out, -1);  // numberToReturn
  PutDoc(out, query);
  FinishHeader(out);
  return out;
}

// The reader starts after the header, so offsets in its errors count from there, unlike those of
// DecodeRequest.
kit::Result<BsonPtr> DecodeReplyDocument(std::span<const uint8_t> message) {
  auto header = DecodeHeader(message);
  if (!header.ok()) return header.error();
  if (static_cast<size_t>(header->length) != message.size()) return kit::Error("length mismatch");
  Reader r(message.subspan(kHeaderSize));
  if (header->op_code == kOpReply) {
    int32_t flags, from, count;
    uint32_t lo, hi;
    // Reader has no 64-bit read, so the cursor id is consumed as two halves.
    if (!r.Int32(&flags) || !r.UInt32(&lo) || !r.UInt32(&hi) || !r.Int32(&from) || !r.Int32(&count)) {
      return r.Fail("truncated OP_REPLY");
    }
    return r.Document(r.left());
  }
  if (header->op_code == kOpMsg) {
    uint32_t flags;
    uint8_t kind;
    if (!r.UInt32(&flags) || !r.Byte(&kind) || kind != 0) return r.Fail("no body section");
    return r.Document(r.left());
  }
  return kit::Error("not a reply opcode: " + std::to_string(header->op_code));
}

}  // namespace bm::testing::mongo_server::wire
