// BSON documents as the agent sends and reads them, without the C driver's
// headers: an owned, validated document (`Document`), read-only views of a
// document and of one value (`DocView`, `Value`), and a builder for command
// documents (`DocBuilder`).
//
// Reading is tolerant: a value of an unexpected type reads as absent (the
// As* readers give nullopt, the *Or readers their default) rather than
// failing the whole reply, and a double becomes an integer only when it is
// finite and in range. Every read is bounds-checked against the document's
// bytes, so even a view of damaged bytes never reads outside them.
//
// Views borrow: a DocView or Value points into the bytes of the Document it
// came from, which must outlive it and stay unchanged. Documents are
// immutable values; any thread may read one, views included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace bm::mongoclient {

enum class Type : uint8_t {
  kAbsent = 0x00,  // no such element (not a BSON type)
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kCode = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// The type's name as the server's $type operator spells it ("double",
// "string", "object", "array", "int", "long", ...; "missing" for kAbsent).
std::string_view TypeName(Type t);

class DocView;

struct BsonTimestamp {
  uint32_t t = 0;  // seconds
  uint32_t i = 0;  // ordinal within the second
  friend bool operator==(const BsonTimestamp&, const BsonTimestamp&) = default;
};

// One element's value: its type and its bytes inside a document. Only this
// layer makes values, from elements whose bytes were checked to hold what
// their type needs; DocView::AsValue wraps a whole document.
class Value {
 public:
  Value() = default;  // absent

  Type type() const { return type_; }
  bool absent() const { return type_ == Type::kAbsent; }
  bool IsNumber() const {
    return type_ == Type::kDouble || type_ == Type::kInt32 || type_ == Type::kInt64;
  }
  // The value's bytes as stored (after the element's key).
  std::span<const uint8_t> raw() const { return bytes_; }

  // int32, int64, or a double that is finite and within int64 (truncated
  // toward zero). NaN, infinities and doubles out of range give nullopt.
  std::optional<int64_t> AsInt64() const;
  // int32, int64 or double.
  std::optional<double> AsDouble() const;
  // string or symbol.
  std::optional<std::string_view> AsString() const;
  // bool only.
  std::optional<bool> AsBool() const;
  // A document.
  std::optional<DocView> AsDoc() const;
  // An array, as a view whose keys are "0", "1", ...
  std::optional<DocView> AsArray() const;
  // Milliseconds since the Unix epoch.
  std::optional<int64_t> AsDateTime() const;
  std::optional<BsonTimestamp> AsTimestamp() const;
  // The 12 bytes of an ObjectId.
  std::optional<std::span<const uint8_t, 12>> AsObjectId() const;
  // Binary data and its subtype.
  std::optional<std::pair<uint8_t, std::span<const uint8_t>>> AsBinary() const;

  int64_t Int64Or(int64_t def = 0) const { return AsInt64().value_or(def); }
  double DoubleOr(double def = 0) const { return AsDouble().value_or(def); }
  std::string StringOr(std::string_view def = {}) const { return std::string(AsString().value_or(def)); }
  bool BoolOr(bool def = false) const { return AsBool().value_or(def); }
  // true, or a number equal to 1: how servers say "ok".
  bool IsOne() const;

 private:
  friend class DocView;
  friend class DocBuilder;
  Value(Type type, std::span<const uint8_t> bytes) : type_(type), bytes_(bytes) {}

  Type type_ = Type::kAbsent;
  std::span<const uint8_t> bytes_;
};

// A read-only view of one document or array.
class DocView {
 public:
  struct Element {
    std::string_view key;
    Value value;
  };

  class Iterator {
   public:
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    const Element& operator*() const { return current_; }
    const Element* operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.offset_ == b.offset_; }

   private:
    friend class DocView;
    explicit Iterator(std::span<const uint8_t> doc);
    // Takes the element that a libbson iterator (bson_iter_t) stands on.
    void Settle(void* bson_iter);
    std::span<const uint8_t> doc_;
    size_t offset_ = 0;  // of the current element; 0 marks the end
    size_t next_ = 0;    // of the next element; 0 when there is none
    uint32_t next_key_len_ = 0;
    Element current_;
  };

  DocView() = default;
  // `bytes` is one whole document (length prefix to trailing zero byte);
  // damaged bytes give a view that ends early.
  explicit DocView(std::span<const uint8_t> bytes);

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  bool empty() const { return begin() == end(); }
  size_t size() const;

  // The first element with that key; absent when there is none.
  Value Get(std::string_view key) const;
  Value operator[](std::string_view key) const { return Get(key); }
  // A dotted path through nested documents ("repl.setName"); array elements
  // are reached by their index ("members.0.name").
  Value Path(std::string_view dotted) const;
  // The first key (a command's name).
  std::string_view FirstKey() const;
  // The view as a document value, as AsDoc of an element would give it back;
  // an empty view gives the empty document.
  Value AsValue() const;

  std::span<const uint8_t> bytes() const { return bytes_; }

  // Extended JSON: relaxed ({"n": 1}), canonical ({"n": {"$numberInt": "1"}})
  // or the legacy form of the C driver.
  enum class Json { kRelaxed, kCanonical, kLegacy };
  std::string ToJson(Json mode = Json::kRelaxed) const;

 private:
  std::span<const uint8_t> bytes_;
};

// An owned document whose structure was checked when it was made.
class Document {
 public:
  // The empty document {}.
  Document();

  // Copies and validates the bytes of one document: lengths, terminators,
  // key and string termination, nested documents; trailing bytes refused.
  // The error names the byte offset where the check failed.
  static kit::Result<Document> FromBytes(std::span<const uint8_t> bytes);
  // Extended JSON (relaxed or canonical) text, e.g. `{"x": {"$gt": 1}}`.
  static kit::Result<Document> FromJson(std::string_view json);
  // The leading elements of a document that may be cut short (bytes
  // captured up to a limit): `bytes` start at the document's length prefix
  // and may end before the document does. Its top-level elements are taken
  // in order, each checked as FromBytes checks it (nesting within
  // `max_levels`, the document itself being level 1), up to the first that
  // is damaged or does not end within `bytes` and before the trailing byte
  // the length prefix announces. The document of those elements; the empty
  // document when there are none or the length prefix is below 5.
  static Document LeadingElements(std::span<const uint8_t> bytes, int max_levels);

  DocView view() const { return DocView(bytes_); }
  std::span<const uint8_t> bytes() const { return bytes_; }

  Value Get(std::string_view key) const { return view().Get(key); }
  Value operator[](std::string_view key) const { return view().Get(key); }
  Value Path(std::string_view dotted) const { return view().Path(dotted); }
  Value AsValue() const { return view().AsValue(); }
  bool empty() const { return bytes_.size() <= 5; }
  std::string ToJson(DocView::Json mode = DocView::Json::kRelaxed) const { return view().ToJson(mode); }

  friend bool operator==(const Document& a, const Document& b) { return a.bytes_ == b.bytes_; }

 private:
  friend class DocBuilder;
  explicit Document(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

// Checks one document's bytes (its length prefix equal to their count) as
// Document::FromBytes does, without copying them, allowing at most
// `max_levels` levels of documents and arrays (the document itself is level
// 1). The error names the byte offset where the check failed.
kit::Error ValidateDocument(std::span<const uint8_t> bytes, int max_levels);

// Builds a document in key order. Inside an array opened with OpenArray the
// keys given are ignored and the elements numbered "0", "1", ...; pass "".
// Keys holding a zero byte are cut there (BSON keys cannot hold one).
class DocBuilder {
 public:
  DocBuilder();

  DocBuilder& Int32(std::string_view key, int32_t v);
  DocBuilder& Int64(std::string_view key, int64_t v);
  DocBuilder& Double(std::string_view key, double v);
  DocBuilder& Bool(std::string_view key, bool v);
  DocBuilder& String(std::string_view key, std::string_view v);
  DocBuilder& Null(std::string_view key);
  DocBuilder& DateTime(std::string_view key, int64_t ms_since_epoch);
  // A whole document as the value.
  DocBuilder& Doc(std::string_view key, DocView doc);
  DocBuilder& Doc(std::string_view key, const Document& doc) { return Doc(key, doc.view()); }
  // An array read from another document (as AsArray gives it).
  DocBuilder& Array(std::string_view key, DocView array);
  // An array of texts.
  DocBuilder& Strings(std::string_view key, const std::vector<std::string>& items);
  // Any value read from another document, copied as it is.
  DocBuilder& Append(std::string_view key, const Value& v);

  DocBuilder& OpenDoc(std::string_view key);
  DocBuilder& OpenArray(std::string_view key);
  // Closes the innermost open document or array.
  DocBuilder& Close();

  // Closes whatever is still open and gives the document; the builder is
  // then empty again.
  Document Finish();

 private:
  void Key(Type t, std::string_view key);
  struct Level {
    size_t start;
    bool array;
    uint32_t next_index;
  };
  std::vector<uint8_t> buf_;
  std::vector<Level> open_;
};

}  // namespace bm::mongoclient
