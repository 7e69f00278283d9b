// The MongoDB wire protocol as captured traffic reads it: the 16-byte
// message header, the rule of every known opcode on each side of a
// connection (least payload, read limit, validator, processor), and the
// validators that check a message's payload and parse it into an operation
// record.
//
// Every byte here is untrusted captured traffic. Validators are pure: they
// read only inside the payload given, never throw on bad bytes, and report
// the first problem as an error (or, for replies, inside the record).
// Documents are checked whole before any element is read, and nest at most
// kMaxDepth levels, as the digests allow.
//
// Threads: the rules are built once and read-only afterwards; validators may
// run on any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "mongoclient/document.h"
#include "proto/mongo/digest.h"

namespace bm::proto::mongo {

using mongoOpcode = int32_t;

inline constexpr size_t kHeaderLen = 16;
// The longest message a server accepts (48 MB), the header included.
inline constexpr int32_t kMaxMessageLen = 48000000;

// The header of every message (all fields little-endian on the wire).
struct MsgHeader {
  int32_t msgLen = 0;  // header included
  uint32_t reqID = 0;
  uint32_t rspTo = 0;  // the request id a reply answers
  mongoOpcode op = 0;
};

// Reads the first 16 bytes; refuses fewer bytes and a message length below
// the header's or above kMaxMessageLen, so that nothing is buffered for a
// length no server sends.
[[nodiscard]] kit::Result<MsgHeader> ReadHeader(std::span<const uint8_t> bytes);

// ---- Operation records: what each validator keeps of a message.

struct opUpdate {
  std::string collection;  // the namespace through DigestString
  std::string selector;    // field list of the selector
  std::string update;      // field list of the update, or "[?]"
};

struct opInsert {
  std::string collection;
};

struct opQuery {
  std::string database;
  std::string collection;
  std::string method;
  std::string args;
  std::string query;   // the query's shape
  std::string fields;  // field list of the return-field selector
  std::string wrapped;
  std::vector<uint8_t> bson;  // the raw query document when short enough
  std::vector<Tag> tags;
  bool find = false;
};

struct opGetMore {
  std::string collection;
  uint64_t cursorID = 0;
};

struct opDelete {
  std::string collection;
  std::string condition;  // field list of the selector
  bool singleRow = false;
};

struct opKillCursors {
  std::vector<uint64_t> cursorID;
};

struct opReply {
  std::string errorCode;
  std::string warnCode;
  uint64_t cursorID = 0;
};

struct opDbCommand {
  std::string database;
  std::string collection;
  std::string command;
  std::string queryDigest;
  std::string args;
  std::string wrapped;
  std::vector<uint8_t> bsonQuery;  // the raw command document when short enough
  std::vector<Tag> tags;
};

struct opDbCommandreply {
  std::string errorCode;
  bool warnings = false;
};

// A validator's record; monostate when it returned none.
using OpArgs = std::variant<std::monostate, opUpdate, opInsert, opQuery, opGetMore, opDelete, opKillCursors, opReply,
                            opDbCommand, opDbCommandreply>;

// One decoded message.
struct mongoMsgType {
  int32_t msgLen = 0;
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
  mongoOpcode op = 0;
  OpArgs opArgs;
};

class MongoDBConnectionState;

// Checks and parses a payload (the bytes after the header, at least the
// rule's minPayload); `truncated` says the payload was cut at the rule's
// read limit.
using Validator = kit::Result<OpArgs> (*)(std::span<const uint8_t> payload, bool truncated);
// Turns a parsed message into query-event work on its connection.
using Processor = kit::Error (*)(MongoDBConnectionState& c, const mongoMsgType& m);

// The decoding rule of one opcode on one side.
struct mongoPayloadType {
  bool needGetLastErr = false;
  std::string_view name;
  int32_t minPayload = 0;
  int32_t readPayloadLimit = 0;  // 0: no limit
  Validator validator = nullptr;
  Processor processor = nullptr;  // none for the opcodes that make no event
};

// Side (request: true) to opcode to rule. Built on first use, which the
// agent's start-up makes; read-only afterwards.
using OpcodeTable = std::map<bool, std::map<mongoOpcode, mongoPayloadType>>;
const OpcodeTable& opcodeTable();
// The rule of an opcode on a side, or null.
const mongoPayloadType* FindRule(bool request, mongoOpcode op);

// The opcode's name on the request side, else on the response side, else
// "UNKNOWN(<op>)".
std::string GoString(mongoOpcode op);

// ---- Validators, one per rule.

kit::Result<OpArgs> validatorDummy(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpUpdate(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpInsert(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpQuery(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpGetMore(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpDelete(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpKillCursors(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpDbCommand(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpMsgReq(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpReply(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpDbCommandreply(std::span<const uint8_t> payload, bool truncated);
kit::Result<OpArgs> validatorOpMsgRsp(std::span<const uint8_t> payload, bool truncated);

// ---- BSON helpers shared by the validators. Documents view the bytes
// given, which must outlive them.

// One document at the start of `bytes`, its length prefix L within them
// and the document well formed: the document and L. Nothing otherwise.
struct SizedDoc {
  OrderedDoc doc;
  size_t len = 0;
};
std::optional<SizedDoc> getBSON(std::span<const uint8_t> bytes);

// getBSON, then the values of the elements named in `keys`, by name (a
// later duplicate wins). The map is there, possibly empty, whenever the
// document is.
struct SizedMap {
  std::map<std::string, mongoclient::Value, std::less<>> values;
  size_t len = 0;
};
std::optional<SizedMap> getBSONMap(std::span<const uint8_t> bytes, std::span<const std::string_view> keys);

// The whole top-level elements at the start of a document that runs past
// the end of `bytes`, as a payload cut at its read limit leaves it: a copy
// of them as a document of their own (empty when none is whole), read up to
// the first element that is damaged or does not end within `bytes`; its
// length prefix is trusted no further. Nothing when the document's length
// prefix is below 5 or within `bytes` (a document that ends there is whole,
// or damaged, but not cut).
std::optional<mongoclient::Document> getCutBSON(std::span<const uint8_t> bytes);

// "[a,b]": the element names (sorted by raw name when asked), "" for no
// elements, "corrupt doc" for no document.
std::string getDocumentFromDoc(const OrderedDoc* doc, bool sorted);
// The field list of the document at the start of `bytes` and its length (0
// and "corrupt doc" when there is none).
std::pair<std::string, size_t> getDocument(std::span<const uint8_t> bytes, bool sorted);

// The shape of a query or command: ParseBSON's text and outputs; "find()"
// (method "find") or "{}" (method "other") for an empty document, "corrupt
// query" for none.
struct QueryShape {
  std::string text;
  ParseResult parsed;
  size_t len = 0;  // of the document read; 0 when none was
};
QueryShape getQueryFromDoc(std::optional<OrderedDoc> doc, bool find);
QueryShape getQuery(std::span<const uint8_t> bytes, bool find);

// The sections of an OP_MSG payload (flags first) as one list of elements:
// the body's, then those of the document sequences before it, then those
// after. A trailing checksum is ignored.
//
// With `cut`, the payload is one cut at its read limit and is read up to
// the cut: a body that runs past it gives its whole elements (getCutBSON),
// which *cut then holds and the list views, and a document sequence that
// runs past it ends the reading.
kit::Result<OrderedDoc> getOpMsgDoc(std::span<const uint8_t> payload,
                                    std::optional<mongoclient::Document>* cut = nullptr);

// "UNK-" and the name of the value's type ("int", "int64", "float64", ...).
std::string UnkForm(const mongoclient::Value& v);

}  // namespace bm::proto::mongo
