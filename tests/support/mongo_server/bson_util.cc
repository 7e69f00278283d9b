/*
 * Turns JSON text or raw bytes into owned libbson documents, reads fields out of them and compares
 * them. Both parsers end in a heap document held by a BsonPtr, while the container helpers only
 * borrow the bytes under an iterator, so the document behind it must outlive them. Filter matching
 * walks the filter's top-level fields and leaves each comparison to ValuesEqual.
 */
#include "support/mongo_server/bson_util.h"

#include <cstring>

namespace bm::testing::mongo_server {

kit::Result<BsonPtr> BsonFromJson(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (b == nullptr) return kit::Error(std::string("invalid JSON: ") + err.message);
  return BsonPtr(b);
}

kit::Result<BsonPtr> BsonFromBytes(std::span<const uint8_t> bytes) {
  bson_t view;
  // The view borrows the caller's bytes, and this succeeds only if the length stored in the
  // document equals the span's size.
  if (!bson_init_static(&view, bytes.data(), bytes.size())) {
    return kit::Error("document length does not match its bytes");
  }
  size_t offset = 0;
  if (!bson_validate(&view, BSON_VALIDATE_UTF8, &offset)) {
    return kit::Error("malformed document at byte " + std::to_string(offset));
  }
  // The deep copy frees the result from the lifetime of the caller's buffer.
  return BsonPtr(bson_copy(&view));
}

namespace {
std::string TakeJson(char* s) {
  // libbson returns null when it cannot convert a document, which then reads as an empty object.
  // Otherwise the string is libbson's to free, hence the copy first.
  if (s == nullptr) return "{}";
  std::string out(s);
  bson_free(s);
  return out;
}
}  // namespace

std::string CanonicalJson(const bson_t* b) {
  return TakeJson(bson_as_canonical_extended_json(b, nullptr));
}

std::string RelaxedJson(const bson_t* b) {
  return TakeJson(bson_as_relaxed_extended_json(b, nullptr));
}

std::span<const uint8_t> ContainerBytes(const bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &len, &data);
  }
  return {data, len};
}

bool InitView(const bson_iter_t* it, bson_t* view) {
  auto bytes = ContainerBytes(it);
  return !bytes.empty() && bson_init_static(view, bytes.data(), bytes.size());
}

std::string FirstKey(const bson_t* b) {
  bson_iter_t it;
  if (bson_iter_init(&it, b) && bson_iter_next(&it)) return bson_iter_key(&it);
  return {};
}

std::optional<std::string> GetString(const bson_t* b, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, b, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

std::optional<int64_t> GetInt(const bson_t* b, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, b, key)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_BOOL:
      // A double loses its fraction here: 2.9 gives 2. A bool gives 0 or 1.
      return bson_iter_as_int64(&it);
    default:
      return std::nullopt;
  }
}

bool GetBool(const bson_t* b, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, b, key) && bson_iter_as_bool(&it);
}

namespace {

bool IsNumber(bson_type_t t) {
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE;
}

// The value's bytes as the one element of a document with an empty key.
BsonPtr Single(const bson_iter_t* it) {
  BsonPtr b = NewBson();
  bson_append_iter(b.get(), "", 0, it);
  return b;
}

}  // namespace

bool ValuesEqual(const bson_iter_t* a, const bson_iter_t* b) {
  bson_type_t ta = bson_iter_type(a), tb = bson_iter_type(b);
  if (IsNumber(ta) && IsNumber(tb)) {
    // Two integers are compared as int64 because a double cannot tell 9007199254740993 from
    // 9007199254740992. Once either side is a double, both are compared as doubles, so int32 1
    // equals 1.0.
    if (ta != BSON_TYPE_DOUBLE && tb != BSON_TYPE_DOUBLE) {
      return bson_iter_as_int64(a) == bson_iter_as_int64(b);
    }
    return bson_iter_as_double(a) == bson_iter_as_double(b);
  }
  if (ta != tb) return false;
  // Both copies get the same key, so the field names do not affect the byte comparison. Inside
  // nested documents, field order and number types do count.
  BsonPtr sa = Single(a), sb = Single(b);
  return sa->len == sb->len && std::memcmp(bson_get_data(sa.get()), bson_get_data(sb.get()), sa->len) == 0;
}

// An empty filter matches every document. Fields are checked in order and the first mismatch
// returns false, so an operator after it is not reported.
kit::Result<bool> MatchesEquality(const bson_t* doc, const bson_t* filter) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return kit::Error("unreadable filter");
  while (bson_iter_next(&f)) {
    const char* key = bson_iter_key(&f);
    if (key[0] == '$') return kit::Error(std::string("unsupported filter operator ") + key);
    if (BSON_ITER_HOLDS_DOCUMENT(&f)) {
      bson_iter_t sub;
      if (bson_iter_recurse(&f, &sub) && bson_iter_next(&sub) && bson_iter_key(&sub)[0] == '$') {
        return kit::Error(std::string("unsupported filter operator ") + bson_iter_key(&sub) +
                          " on " + key);
      }
    }
    bson_iter_t d;
    if (!bson_iter_init_find(&d, doc, key)) return false;
    if (!ValuesEqual(&d, &f)) return false;
  }
  return true;
}

}  // namespace bm::testing::mongo_server
