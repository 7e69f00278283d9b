// Small owning helpers around libbson, private to the stand-in.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"

namespace bm::testing::mongo_server {

// Owns a heap bson_t (bson_new / bson_copy / bson_new_from_*). A bson_t
// itself must not be moved (it may point into itself); this pointer can be.
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }

  void reset() {
    if (b_ != nullptr) bson_destroy(b_);
    b_ = nullptr;
  }
  bson_t* get() const { return b_; }
  bson_t* operator->() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_ = nullptr;
};

inline BsonPtr NewBson() { return BsonPtr(bson_new()); }
inline BsonPtr CopyBson(const bson_t* b) { return BsonPtr(bson_copy(b)); }

// Parses (canonical or relaxed) extended JSON.
kit::Result<BsonPtr> BsonFromJson(std::string_view json);
// Copies bytes that hold exactly one structurally valid BSON document.
kit::Result<BsonPtr> BsonFromBytes(std::span<const uint8_t> bytes);
std::string CanonicalJson(const bson_t* b);
std::string RelaxedJson(const bson_t* b);

// The bytes of the document or array the iterator is on; empty otherwise.
std::span<const uint8_t> ContainerBytes(const bson_iter_t* it);
// A read-only view of those bytes in `view` (which must not be moved); false
// when the iterator is not on a document or array.
bool InitView(const bson_iter_t* it, bson_t* view);

// The first key of a document; empty for an empty one.
std::string FirstKey(const bson_t* b);
// A UTF-8 field at the top level.
std::optional<std::string> GetString(const bson_t* b, const char* key);
// A numeric or boolean field at the top level, as an int64.
std::optional<int64_t> GetInt(const bson_t* b, const char* key);
bool GetBool(const bson_t* b, const char* key);

// True when the two values are equal as a query would compare them: numbers
// by value whatever their BSON type, everything else by type and bytes.
bool ValuesEqual(const bson_iter_t* a, const bson_iter_t* b);
// True when every top-level field of `filter` equals the same field of `doc`.
// Fails for operators ("$gt", ...), which the stand-in does not evaluate.
kit::Result<bool> MatchesEquality(const bson_t* doc, const bson_t* filter);

}  // namespace bm::testing::mongo_server
