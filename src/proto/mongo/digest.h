// The MongoDB query digest: a command document, or the filter of a find,
// turned into a short text that names the shape of the query and none of its
// values, e.g. users.find(filter:{age:{$gt:?}, name:?}, limit:?). Operations
// that differ only in their values share one text, and through it one query
// id: core::ident::IDFromString of the text.
//
// How much of the argument structure survives is decided by the process-wide
// sort and strip levels (proto/mongo/digestlevel), read once per document.
//
// Input is untrusted (the current operations of any client, or captured
// traffic): documents are read through bounds-checked views, nesting deeper
// than kMaxDepth renders as "?", and nothing here throws on bad bytes.
//
// Threads: any number of tasks may digest at once. A document belongs to
// the caller and to one task during a call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "kit/error.h"
#include "mongoclient/document.h"

namespace bm::proto::mongo {

// Documents and arrays below this many levels (the command itself is level
// 1; the server refuses deeper ones) render as "?".
inline constexpr int kMaxDepth = 100;

// One element of an ordered document.
struct Element {
  std::string_view key;
  mongoclient::Value value;
};

// A document as the list of its elements in wire order, duplicates kept. The
// elements view bytes owned elsewhere, which must outlive the OrderedDoc and
// stay unchanged. Move-only: ParseBSON and the collection extractors reorder
// and shorten it, so a caller that still needs the original passes a Clone.
struct OrderedDoc {
  OrderedDoc() = default;
  // The elements of `doc`; damaged bytes end the list where they start.
  explicit OrderedDoc(mongoclient::DocView doc);
  OrderedDoc(OrderedDoc&&) = default;
  OrderedDoc& operator=(OrderedDoc&&) = default;
  OrderedDoc(const OrderedDoc&) = delete;
  OrderedDoc& operator=(const OrderedDoc&) = delete;
  OrderedDoc Clone() const;
  // The elements as a document of their own (for logs and sample texts).
  mongoclient::Document ToDocument() const;

  std::vector<Element> elems;
};

// Orders elements by their raw names, byte by byte ("$" sorts before capitals,
// capitals before small letters); the order of equal names is not defined.
struct sortableD {
  bool operator()(const Element& a, const Element& b) const { return a.key < b.key; }
};

// A name/value pair taken from a comment (here both normalised by
// DigestString); the SQL normaliser's tags are of the same type.
using Tag = core::digest::Tag;

// What ParseBSON found besides the text. All empty when the document gave no
// digest (the method is empty exactly then).
struct ParseResult {
  std::string collection;  // as found, trimmed, not normalised
  std::string method;      // the command name as written into the digest
  std::string args;        // what an argument extractor took out (a user name)
  std::vector<Tag> tags;   // from a document-valued "$comment", in order
  std::string wrapped;     // the command found inside a "$query"/"query" wrapper
};

// Normalises one name (collection, field, command, comment tag): letters
// lower-cased, runs of hexadecimal digits after punctuation and anything
// after the first other character replaced by "?". Never longer than `name`.
std::string DigestString(std::string_view name);

// Appends the digest of `doc` to `buf`. With `isFind` the whole document is
// a find's filter and "find(...)" is appended after whatever prefix the
// caller wrote (its normalised collection and "."); otherwise the first
// element names the command. When no digest can be made, `buf` is cleared
// (prefix included) and the method is empty. Takes the document by value: it
// is reordered and shortened on the way.
ParseResult ParseBSON(OrderedDoc doc, std::string& buf, bool isFind);

// ---- The command table.

// Takes a value out of a command (the user name of a login); the error is the
// reason it could not.
using ArgsExtractor = kit::Result<std::string> (*)(const OrderedDoc& doc);
// Takes the collection name out of a command, removing the element that held
// it; empty when there is none (the document is then unchanged).
using CollExtractor = std::string (*)(OrderedDoc& doc);

struct mongoMethodDesc {
  bool hasCollection = false;          // the command works on a collection
  bool ignoreWarnings = false;         // an errmsg in its reply is no warning
  bool itsAfind = false;               // its arguments sort from sort level 2
  std::string_view troublesomeField = {};  // its highly variable argument, as DigestString gives it
  ArgsExtractor argsExtractor = nullptr;
  CollExtractor collExtractor = nullptr;
};

// The known commands by lower-case name; the descriptor or null.
const mongoMethodDesc* FindMethod(std::string_view name);
// Every known name, in the order the table is built.
std::span<const std::string_view> MethodNames();

kit::Result<std::string> argsExtractor_authenticate(const OrderedDoc& doc);
kit::Result<std::string> argsExtractor_saslstart(const OrderedDoc& doc);
std::string collExtractor_getMore(OrderedDoc& doc);

// Element names left out of every digest at every depth, compared after
// normalisation.
inline constexpr std::string_view ignoredDigestKeys[] = {"lsid", "$clustertime"};
// The reply fields the wire decoder takes out.
inline constexpr std::string_view replyKeys[] = {"code", "errmsg"};
// The wire decoder's answer for a reply whose request carries no query.
const kit::Error& ErrNoPending();

}  // namespace bm::proto::mongo
