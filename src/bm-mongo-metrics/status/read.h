// Reading a serverStatus reply as the status record's rules say, and writing
// points under a growing name (module-internal).
//
// Lookups keep the last element of a key, as a document read into a map
// does; a member of another type than expected reads as absent.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"
#include "mongoclient/document.h"

namespace bm::bm_mongo_metrics::status::detail {

using mongoclient::DocView;
using mongoclient::Value;

// The last element of that key; absent when there is none.
Value Last(DocView doc, std::string_view key);
// Along a dotted path, the last element of each key; absent when a step is
// missing or is not a document.
Value Lookup(DocView doc, std::string_view path);
// The document at that key; an empty view when it is absent or no document.
DocView SubDoc(DocView doc, std::string_view key);
bool IsDoc(const Value& v);

// One pass over `doc` for many keys: out[i] becomes the last element whose
// key is key(rows[i]), absent when there is none. `out` holds as many values
// as `rows` has rows.
template <class Rows, class KeyOf>
void Collect(DocView doc, const Rows& rows, KeyOf key, Value* out) {
  for (const auto& e : doc) {
    for (size_t i = 0; i < std::size(rows); i++) {
      if (key(rows[i]) == e.key) out[i] = e.value;
    }
  }
}

// Lookup of many dotted paths at once, each document on the way walked
// once: out[i] for paths[i]. At most kMaxPaths paths.
inline constexpr size_t kMaxPaths = 64;
void Resolve(DocView doc, std::span<const std::string_view> paths, Value* out);

// int32, int64 or double (truncated toward zero; NaN 0; beyond the int64
// range clamped); anything else 0.
int64_t ToInt(const Value& v);
// int32, int64 or double; anything else 0.
double ToFloat(const Value& v);

// Writes points named prefix + suffix into a sample, the name built in one
// buffer that is reused from point to point.
class PointWriter {
 public:
  PointWriter(core::telemetry::Sample& sample, std::string_view prefix) : sample_(sample), name_(prefix) {}

  void Put(std::string_view suffix, double value, uint8_t type) {
    const size_t n = name_.size();
    name_.append(suffix);
    sample_.Put(name_, value, type);
    name_.resize(n);
  }

  // Extends the writer's prefix by its parts for its own life.
  class Scope {
   public:
    template <class... Parts>
    explicit Scope(PointWriter& w, const Parts&... parts) : w_(w), mark_(w.name_.size()) {
      (w.name_.append(parts), ...);
    }
    ~Scope() { w_.name_.resize(mark_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PointWriter& w_;
    size_t mark_;
  };

 private:
  core::telemetry::Sample& sample_;
  std::string name_;
};

// One metric read from a section: the member's key (a dotted path inside the
// section), the metric's suffix, its type, and whether the member is a float
// (else an integer, truncated).
struct Row {
  std::string_view key;
  std::string_view suffix;
  uint8_t type;
  bool is_float = false;
};

// Writes every row from `section` (an absent section gives zeros).
void PutRows(PointWriter& w, DocView section, std::span<const Row> rows);

}  // namespace bm::bm_mongo_metrics::status::detail
