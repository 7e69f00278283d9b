// MongoDB wire messages built in memory, as a client and a server put them
// on a connection, for the wire decoder's tests, fuzz seeds and benchmarks.
// Header-only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mongoclient/document.h"

namespace bm::testing::wire {

using Bytes = std::vector<uint8_t>;
using mongoclient::Document;

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// Signed fields are cast to unsigned by the callers, which keeps their bits, so -1 becomes four ff
// bytes.
inline void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Le64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void CStr(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Nothing is added around the document, because BSON starts with its own length.
inline void Doc(Bytes& b, const Document& d) { b.insert(b.end(), d.bytes().begin(), d.bytes().end()); }

// The result is dereferenced unchecked, so the text must be valid JSON for a document.
inline Document Json(std::string_view json) { return *Document::FromJson(json); }

// The 16-byte header and the payload.
inline Bytes Message(uint32_t req_id, uint32_t response_to, int32_t op, const Bytes& payload) {
  Bytes b;
  // The length counts the header too: a 20-byte payload gives 36.
  Le32(b, uint32_t(16 + payload.size()));
  Le32(b, req_id);
  Le32(b, response_to);
  Le32(b, uint32_t(op));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Like the builders below, this gives only the payload; Message puts the header in front. The
// optional field selector has no marker of its own, and a reader finds it by the bytes left after
// the query.
inline Bytes Query(std::string_view ns, const Document& query, const Document* fields = nullptr, uint32_t flags = 0,
                   int32_t skip = 0) {
  Bytes b;
  Le32(b, flags);
  CStr(b, ns);
  Le32(b, uint32_t(skip));
  Le32(b, 10);  // number to return
  Doc(b, query);
  if (fields) Doc(b, *fields);
  return b;
}

// An OP_MSG of one body section and, after it, one document sequence.
inline Bytes Msg(const Document& body, std::string_view seq_id = {}, const std::vector<Document>& seq = {},
                 uint32_t flags = 0) {
  Bytes b;
  Le32(b, flags);
  b.push_back(0);
  Doc(b, body);
  // An empty sequence leaves out the whole section, even when seq_id is given.
  if (!seq.empty()) {
    Bytes section;
    CStr(section, seq_id);
    for (const auto& d : seq) Doc(section, d);
    b.push_back(1);
    // The size counts itself but not the kind byte before it. With the id "documents" (10 bytes
    // with its zero) and one empty 5-byte document it is 4 + 15 = 19.
    Le32(b, uint32_t(4 + section.size()));
    b.insert(b.end(), section.begin(), section.end());
  }
  return b;
}

inline Bytes Reply(const std::vector<Document>& docs, uint32_t flags = 0, uint64_t cursor = 0, int32_t from = 0) {
  Bytes b;
  Le32(b, flags);
  Le64(b, cursor);
  Le32(b, uint32_t(from));
  Le32(b, uint32_t(docs.size()));
  for (const auto& d : docs) Doc(b, d);
  return b;
}

// The leading zero is a reserved field, so the flags come after the namespace here and in Delete,
// whereas Insert starts with them.
inline Bytes Update(std::string_view ns, const Document& selector, const Document& update, uint32_t flags = 0) {
  Bytes b;
  Le32(b, 0);
  CStr(b, ns);
  Le32(b, flags);
  Doc(b, selector);
  Doc(b, update);
  return b;
}

// No document count is written; the end of the message ends the list.
inline Bytes Insert(std::string_view ns, const std::vector<Document>& docs, uint32_t flags = 0) {
  Bytes b;
  Le32(b, flags);
  CStr(b, ns);
  for (const auto& d : docs) Doc(b, d);
  return b;
}

inline Bytes Delete(std::string_view ns, const Document& selector, uint32_t flags = 0) {
  Bytes b;
  Le32(b, 0);
  CStr(b, ns);
  Le32(b, flags);
  Doc(b, selector);
  return b;
}

inline Bytes GetMore(std::string_view ns, uint64_t cursor) {
  Bytes b;
  Le32(b, 0);
  CStr(b, ns);
  Le32(b, 100);  // number to return
  Le64(b, cursor);
  return b;
}

inline Bytes KillCursors(const std::vector<uint64_t>& ids) {
  Bytes b;
  Le32(b, 0);
  // The count must match the ids that follow, so it is taken from the same vector.
  Le32(b, uint32_t(ids.size()));
  for (uint64_t id : ids) Le64(b, id);
  return b;
}

// OP_COMMAND: database, command name, the command document, input documents.
inline Bytes Command(std::string_view db, std::string_view name, const Document& cmd,
                     const std::vector<Document>& inputs = {}) {
  // No lengths or counts are written: zero bytes end the two strings, and each document carries
  // its own size.
  Bytes b;
  CStr(b, db);
  CStr(b, name);
  Doc(b, cmd);
  for (const auto& d : inputs) Doc(b, d);
  return b;
}

}  // namespace bm::testing::wire
