#include "mongoclient/document.h"

#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/fmt.h"

namespace bm::mongoclient {

namespace {

// Documents nest at most this deep; the server's own limit is 100 levels.
constexpr int kMaxDepth = 200;

int32_t ReadI32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void PutI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

void AppendI32(std::vector<uint8_t>& b, int32_t v) {
  b.resize(b.size() + 4);
  PutI32(b, b.size() - 4, v);
}

void AppendU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

kit::Error Malformed(size_t offset) { return kit::Error(kit::Sprintf("BSON element at byte %d malformed", offset)); }

kit::Error Walk(const uint8_t* root, const uint8_t* data, size_t len, int levels);

// Walks what the element an iterator stands on holds, when it is a
// document, an array or a code scope; `base` is where the element's document
// starts and `levels` how many levels may still open, that document
// included.
kit::Error WalkElement(const uint8_t* root, size_t base, bson_iter_t* it, int levels) {
  const uint8_t* sub = nullptr;
  uint32_t sub_len = 0, code_len = 0;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &sub_len, &sub);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &sub_len, &sub);
  } else if (BSON_ITER_HOLDS_CODEWSCOPE(it)) {
    bson_iter_codewscope(it, &code_len, &sub_len, &sub);
  } else {
    return {};
  }
  if (sub == nullptr) return Malformed(base + bson_iter_offset(it));
  return Walk(root, sub, sub_len, levels - 1);
}

// Walks the document of `len` bytes at `data`, and every document, array and
// code scope in it, with libbson's iterator, which checks each element's
// type, key and length as it steps over it. `root` is where the outermost
// document starts (for offsets in errors); `levels` how many levels of
// documents may still open, this one included.
kit::Error Walk(const uint8_t* root, const uint8_t* data, size_t len, int levels) {
  const size_t base = static_cast<size_t>(data - root);
  if (levels < 1) return kit::Error(kit::Sprintf("BSON nested too deeply at byte %d", base));
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) {
    return kit::Error(kit::Sprintf("BSON document at byte %d malformed", base));
  }
  while (bson_iter_next(&it)) {
    if (auto err = WalkElement(root, base, &it, levels)) return err;
  }
  // A walk that stopped early stopped at a damaged element; one that ran
  // through ends at the document's trailing zero byte.
  if (bson_iter_offset(&it) + 1 != len) return Malformed(base + bson_iter_offset(&it));
  return {};
}

std::optional<DocView> SubDoc(const Value& v, Type want) {
  if (v.type() != want) return std::nullopt;
  return DocView(v.raw());
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kAbsent: return "missing";
    case Type::kDouble: return "double";
    case Type::kString: return "string";
    case Type::kDocument: return "object";
    case Type::kArray: return "array";
    case Type::kBinary: return "binData";
    case Type::kUndefined: return "undefined";
    case Type::kObjectId: return "objectId";
    case Type::kBool: return "bool";
    case Type::kDateTime: return "date";
    case Type::kNull: return "null";
    case Type::kRegex: return "regex";
    case Type::kDbPointer: return "dbPointer";
    case Type::kCode: return "javascript";
    case Type::kSymbol: return "symbol";
    case Type::kCodeWithScope: return "javascriptWithScope";
    case Type::kInt32: return "int";
    case Type::kTimestamp: return "timestamp";
    case Type::kInt64: return "long";
    case Type::kDecimal128: return "decimal";
    case Type::kMaxKey: return "maxKey";
    case Type::kMinKey: return "minKey";
  }
  return "unknown";
}

// ---- Value

std::optional<int64_t> Value::AsInt64() const {
  switch (type_) {
    case Type::kInt32: return ReadI32(bytes_.data());
    case Type::kInt64: return static_cast<int64_t>(ReadU64(bytes_.data()));
    case Type::kDouble: {
      double d = *AsDouble();
      // 2^63 is exactly representable; anything at or beyond it (or NaN) has
      // no int64 value.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> Value::AsDouble() const {
  switch (type_) {
    case Type::kDouble: {
      uint64_t u = ReadU64(bytes_.data());
      double d;
      std::memcpy(&d, &u, sizeof d);
      return d;
    }
    case Type::kInt32: return static_cast<double>(ReadI32(bytes_.data()));
    case Type::kInt64: return static_cast<double>(static_cast<int64_t>(ReadU64(bytes_.data())));
    default: return std::nullopt;
  }
}

std::optional<std::string_view> Value::AsString() const {
  if (type_ != Type::kString && type_ != Type::kSymbol) return std::nullopt;
  // The size was checked when the element was read: int32 n, n bytes, last zero.
  int32_t n = ReadI32(bytes_.data());
  return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + 4, size_t(n) - 1);
}

std::optional<bool> Value::AsBool() const {
  if (type_ != Type::kBool) return std::nullopt;
  return bytes_[0] != 0;
}

std::optional<DocView> Value::AsDoc() const { return SubDoc(*this, Type::kDocument); }
std::optional<DocView> Value::AsArray() const { return SubDoc(*this, Type::kArray); }

std::optional<int64_t> Value::AsDateTime() const {
  if (type_ != Type::kDateTime) return std::nullopt;
  return static_cast<int64_t>(ReadU64(bytes_.data()));
}

std::optional<BsonTimestamp> Value::AsTimestamp() const {
  if (type_ != Type::kTimestamp) return std::nullopt;
  return BsonTimestamp{static_cast<uint32_t>(ReadI32(bytes_.data() + 4)),
                       static_cast<uint32_t>(ReadI32(bytes_.data()))};
}

std::optional<std::span<const uint8_t, 12>> Value::AsObjectId() const {
  if (type_ != Type::kObjectId) return std::nullopt;
  return bytes_.first<12>();
}

std::optional<std::pair<uint8_t, std::span<const uint8_t>>> Value::AsBinary() const {
  if (type_ != Type::kBinary) return std::nullopt;
  int32_t n = ReadI32(bytes_.data());
  return std::make_pair(bytes_[4], bytes_.subspan(5, size_t(n)));
}

bool Value::IsOne() const {
  if (type_ == Type::kBool) return *AsBool();
  auto d = AsDouble();
  return d && *d == 1.0;
}

// ---- DocView

DocView::DocView(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return;
  int32_t n = ReadI32(bytes.data());
  if (n < 5 || size_t(n) > bytes.size() || bytes[n - 1] != 0) return;
  bytes_ = bytes.first(size_t(n));
}

// The iterator keeps offsets only; each step puts libbson's iterator back on
// the element it has reached (already checked) and lets it check the next.
DocView::Iterator::Iterator(std::span<const uint8_t> doc) : doc_(doc) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, doc_.data(), doc_.size()) || !bson_iter_next(&it)) return;
  Settle(&it);
}

void DocView::Iterator::Settle(void* at) {
  auto* it = static_cast<bson_iter_t*>(at);
  offset_ = bson_iter_offset(it);
  const uint32_t key_len = bson_iter_key_len(it);
  // Where the next element starts (or, after the last one, the trailing zero
  // byte, or a damaged element) is where this one's value ends.
  bson_iter_t next = *it;
  const bool more = bson_iter_next(&next);
  const size_t value = offset_ + 1 + key_len + 1;
  current_.key = std::string_view(reinterpret_cast<const char*>(doc_.data()) + offset_ + 1, key_len);
  current_.value = Value(static_cast<Type>(doc_[offset_]), doc_.subspan(value, bson_iter_offset(&next) - value));
  next_ = more ? bson_iter_offset(&next) : 0;
  next_key_len_ = more ? bson_iter_key_len(&next) : 0;
}

DocView::Iterator& DocView::Iterator::operator++() {
  bson_iter_t it;
  if (next_ != 0 &&
      bson_iter_init_from_data_at_offset(&it, doc_.data(), doc_.size(), static_cast<uint32_t>(next_), next_key_len_)) {
    Settle(&it);
  } else {
    offset_ = 0;
  }
  return *this;
}

DocView::Iterator DocView::begin() const {
  if (bytes_.empty()) return Iterator();
  return Iterator(bytes_);
}

size_t DocView::size() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

Value DocView::Get(std::string_view key) const {
  for (const auto& e : *this) {
    if (e.key == key) return e.value;
  }
  return Value();
}

Value DocView::Path(std::string_view dotted) const {
  DocView cur = *this;
  while (true) {
    size_t dot = dotted.find('.');
    Value v = cur.Get(dotted.substr(0, dot));
    if (dot == std::string_view::npos) return v;
    if (v.type() != Type::kDocument && v.type() != Type::kArray) return Value();
    cur = DocView(v.raw());
    dotted.remove_prefix(dot + 1);
  }
}

Value DocView::AsValue() const {
  static constexpr uint8_t kEmpty[] = {5, 0, 0, 0, 0};
  return Value(Type::kDocument, bytes_.empty() ? std::span<const uint8_t>(kEmpty) : bytes_);
}

std::string_view DocView::FirstKey() const {
  auto it = begin();
  return it == end() ? std::string_view() : it->key;
}

std::string DocView::ToJson(Json mode) const {
  if (bytes_.empty()) return "{ }";
  bson_t b;
  if (!bson_init_static(&b, bytes_.data(), bytes_.size())) return "{ }";
  size_t len = 0;
  char* s = nullptr;
  switch (mode) {
    case Json::kRelaxed: s = bson_as_relaxed_extended_json(&b, &len); break;
    case Json::kCanonical: s = bson_as_canonical_extended_json(&b, &len); break;
    case Json::kLegacy: s = bson_as_json(&b, &len); break;
  }
  if (s == nullptr) return "{ }";  // unreadable inside: nothing better to show
  std::string out(s, len);
  bson_free(s);
  return out;
}

// ---- Document

Document::Document() : bytes_{5, 0, 0, 0, 0} {}

kit::Error ValidateDocument(std::span<const uint8_t> bytes, int max_levels) {
  if (bytes.size() < 5) return kit::Error(kit::Sprintf("BSON document too short: %d bytes", bytes.size()));
  int32_t n = ReadI32(bytes.data());
  if (n < 5 || size_t(n) != bytes.size()) {
    return kit::Error(kit::Sprintf("BSON document length %d does not match its %d bytes", n, bytes.size()));
  }
  return Walk(bytes.data(), bytes.data(), bytes.size(), max_levels);
}

kit::Result<Document> Document::FromBytes(std::span<const uint8_t> bytes) {
  if (auto err = ValidateDocument(bytes, kMaxDepth + 1)) return err;
  return Document(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Document Document::LeadingElements(std::span<const uint8_t> bytes, int max_levels) {
  if (bytes.size() < 5 || max_levels < 1) return Document();
  const int32_t n = ReadI32(bytes.data());
  if (n < 5) return Document();
  // The elements end before the trailing zero byte the prefix announces,
  // and within the bytes given. libbson iterates whole documents only, so
  // those bytes are closed as one of their own: its iterator then refuses
  // any element that does not end inside them.
  const size_t end = std::min(static_cast<size_t>(n) - 1, bytes.size());
  std::vector<uint8_t> buf(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  buf.push_back(0);
  PutI32(buf, 0, static_cast<int32_t>(buf.size()));
  size_t whole = 4;  // where the elements taken end
  bson_iter_t it;
  if (bson_iter_init_from_data(&it, buf.data(), buf.size())) {
    while (bson_iter_next(&it) && !WalkElement(buf.data(), 0, &it, max_levels)) {
    }
    // Where the iterator stopped: at the trailing zero byte, at an element
    // that does not end in the bytes, or at one whose contents are damaged.
    whole = bson_iter_offset(&it);
  }
  buf.resize(whole);
  buf.push_back(0);
  PutI32(buf, 0, static_cast<int32_t>(buf.size()));
  return Document(std::move(buf));
}

kit::Result<Document> Document::FromJson(std::string_view json) {
  bson_t b;
  bson_error_t err;
  if (!bson_init_from_json(&b, json.data(), static_cast<ssize_t>(json.size()), &err)) {
    return kit::Error(std::string("invalid JSON document: ") + err.message);
  }
  std::vector<uint8_t> bytes(bson_get_data(&b), bson_get_data(&b) + b.len);
  bson_destroy(&b);
  return Document(std::move(bytes));
}

// ---- DocBuilder

DocBuilder::DocBuilder() {
  buf_.assign(4, 0);
  open_.push_back(Level{0, false, 0});
}

void DocBuilder::Key(Type t, std::string_view key) {
  buf_.push_back(static_cast<uint8_t>(t));
  Level& top = open_.back();
  if (top.array) {
    char digits[12];
    auto r = std::to_chars(digits, digits + sizeof digits, top.next_index++);
    buf_.insert(buf_.end(), digits, r.ptr);
  } else {
    key = key.substr(0, key.find('\0'));
    buf_.insert(buf_.end(), key.begin(), key.end());
  }
  buf_.push_back(0);
}

DocBuilder& DocBuilder::Int32(std::string_view key, int32_t v) {
  Key(Type::kInt32, key);
  AppendI32(buf_, v);
  return *this;
}

DocBuilder& DocBuilder::Int64(std::string_view key, int64_t v) {
  Key(Type::kInt64, key);
  AppendU64(buf_, static_cast<uint64_t>(v));
  return *this;
}

DocBuilder& DocBuilder::Double(std::string_view key, double v) {
  Key(Type::kDouble, key);
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  AppendU64(buf_, u);
  return *this;
}

DocBuilder& DocBuilder::Bool(std::string_view key, bool v) {
  Key(Type::kBool, key);
  buf_.push_back(v ? 1 : 0);
  return *this;
}

DocBuilder& DocBuilder::String(std::string_view key, std::string_view v) {
  Key(Type::kString, key);
  AppendI32(buf_, static_cast<int32_t>(v.size() + 1));
  buf_.insert(buf_.end(), v.begin(), v.end());
  buf_.push_back(0);
  return *this;
}

DocBuilder& DocBuilder::Null(std::string_view key) {
  Key(Type::kNull, key);
  return *this;
}

DocBuilder& DocBuilder::DateTime(std::string_view key, int64_t ms) {
  Key(Type::kDateTime, key);
  AppendU64(buf_, static_cast<uint64_t>(ms));
  return *this;
}

DocBuilder& DocBuilder::Doc(std::string_view key, DocView doc) { return Append(key, doc.AsValue()); }

DocBuilder& DocBuilder::Array(std::string_view key, DocView array) {
  return Append(key, Value(Type::kArray, array.AsValue().raw()));
}

DocBuilder& DocBuilder::Strings(std::string_view key, const std::vector<std::string>& items) {
  OpenArray(key);
  for (const auto& s : items) String("", s);
  return Close();
}

DocBuilder& DocBuilder::Append(std::string_view key, const Value& v) {
  if (v.absent()) return *this;
  Key(v.type(), key);
  buf_.insert(buf_.end(), v.raw().begin(), v.raw().end());
  return *this;
}

DocBuilder& DocBuilder::OpenDoc(std::string_view key) {
  Key(Type::kDocument, key);
  open_.push_back(Level{buf_.size(), false, 0});
  buf_.resize(buf_.size() + 4);
  return *this;
}

DocBuilder& DocBuilder::OpenArray(std::string_view key) {
  Key(Type::kArray, key);
  open_.push_back(Level{buf_.size(), true, 0});
  buf_.resize(buf_.size() + 4);
  return *this;
}

DocBuilder& DocBuilder::Close() {
  if (open_.size() <= 1) return *this;  // the root closes in Finish
  buf_.push_back(0);
  PutI32(buf_, open_.back().start, static_cast<int32_t>(buf_.size() - open_.back().start));
  open_.pop_back();
  return *this;
}

Document DocBuilder::Finish() {
  while (open_.size() > 1) Close();
  buf_.push_back(0);
  PutI32(buf_, 0, static_cast<int32_t>(buf_.size()));
  Document doc(std::move(buf_));
  buf_.assign(4, 0);
  open_.assign(1, Level{0, false, 0});
  return doc;
}

}  // namespace bm::mongoclient
