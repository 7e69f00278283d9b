// The MongoDB wire messages the stand-in reads and writes. Pure functions:
// decoding never reads past the given bytes and reports the offset where it
// stopped; nothing here touches a socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/error.h"
#include "support/mongo_server/bson_util.h"

namespace bm::testing::mongo_server::wire {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;

constexpr size_t kHeaderSize = 16;
// The largest message a server of this era accepts (its maxMessageSizeBytes).
constexpr int32_t kMaxMessageSize = 48000000;

constexpr uint32_t kMsgChecksumPresent = 1u << 0;
constexpr uint32_t kMsgMoreToCome = 1u << 1;
constexpr uint32_t kMsgExhaustAllowed = 1u << 16;

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// The first 16 bytes of a message; fails for a length outside
// [16, kMaxMessageSize].
kit::Result<Header> DecodeHeader(std::span<const uint8_t> bytes);

// A command as a client sent it.
struct Request {
  Header header;
  // OP_QUERY: the full collection name; OP_MSG: empty.
  std::string ns;
  // The database the command runs on ("<db>.$cmd" of OP_QUERY, "$db" of OP_MSG).
  std::string db;
  // The command document: OP_QUERY's query (unwrapped from "$query" when the
  // client wrapped it), OP_MSG's body with each document sequence appended
  // as an array under its identifier.
  BsonPtr command;
  // OP_MSG moreToCome: the client expects no reply.
  bool more_to_come = false;
  // OP_QUERY on a namespace that is not "<db>.$cmd" (a legacy query).
  bool legacy_query = false;
};

// Decodes a whole message (header included) of opcode OP_QUERY or OP_MSG.
// Errors name the byte offset where decoding stopped.
kit::Result<Request> DecodeRequest(std::span<const uint8_t> message);

std::vector<uint8_t> EncodeOpReply(int32_t request_id, int32_t response_to, const bson_t* doc,
                                   int32_t response_flags = 0);
std::vector<uint8_t> EncodeOpMsg(int32_t request_id, int32_t response_to, const bson_t* doc);
std::vector<uint8_t> EncodeOpQuery(int32_t request_id, const std::string& ns, const bson_t* query);

// Reads the single document of an OP_REPLY or the body of an OP_MSG (for tests
// that talk to the server over a raw socket).
kit::Result<BsonPtr> DecodeReplyDocument(std::span<const uint8_t> message);

}  // namespace bm::testing::mongo_server::wire
