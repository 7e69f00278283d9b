/*
 * Finds members of a BSON document by key or dotted path and turns the chosen numbers into points.
 * The single lookups build on Last, while Resolve answers many paths together and calls itself for
 * nested documents. PutRows joins the two halves: it resolves a table's keys, then converts and
 * writes each row. Absent values pass through all of this and become 0 only at conversion.
 */
#include "bm-mongo-metrics/status/read.h"

#include "kit/panic.h"
#include "kit/saturate.h"

namespace bm::bm_mongo_metrics::status::detail {

using mongoclient::Type;

Value Last(DocView doc, std::string_view key) {
  Value found;
  for (const auto& e : doc) {
    if (e.key == key) found = e.value;
  }
  return found;
}

Value Lookup(DocView doc, std::string_view path) {
  for (;;) {
    const size_t dot = path.find('.');
    // Without a dot the substr takes the whole rest, so the last step needs no special case.
    const Value v = Last(doc, path.substr(0, dot));
    if (dot == std::string_view::npos) return v;
    if (!IsDoc(v)) return Value();
    doc = *v.AsDoc();
    path.remove_prefix(dot + 1);
  }
}

bool IsDoc(const Value& v) { return v.type() == Type::kDocument; }

DocView SubDoc(DocView doc, std::string_view key) {
  const Value v = Last(doc, key);
  return IsDoc(v) ? *v.AsDoc() : DocView();
}

int64_t ToInt(const Value& v) {
  switch (v.type()) {
    case Type::kInt32:
    case Type::kInt64:
      return *v.AsInt64();
    case Type::kDouble:
      return kit::SaturatingTrunc(*v.AsDouble());
    default:
      return 0;
  }
}

double ToFloat(const Value& v) { return v.IsNumber() ? *v.AsDouble() : 0; }

void Resolve(DocView doc, std::span<const std::string_view> paths, Value* out) {
  const size_t n = paths.size();
  // The arrays below are fixed at kMaxPaths, so this check must come before they are filled.
  if (n > kMaxPaths) throw kit::Panic("too many paths to resolve at once");
  std::string_view heads[kMaxPaths];
  for (size_t i = 0; i < n; i++) heads[i] = paths[i].substr(0, paths[i].find('.'));
  Value at[kMaxPaths];
  Collect(doc, std::span(heads, n), [](std::string_view h) { return h; }, at);
  bool done[kMaxPaths] = {};
  for (size_t i = 0; i < n; i++) {
    if (done[i]) continue;
    if (heads[i].size() == paths[i].size()) {
      out[i] = at[i];
      continue;
    }
    // Every path that goes on through this member, resolved in one walk of it.
    std::string_view rest[kMaxPaths];
    size_t index[kMaxPaths];
    size_t m = 0;
    // For "a.x", "b", "a.y", the turn of i = 0 gathers "x" and "y" with index 0 and 2; i = 1
    // copies "b" directly, and i = 2 is already done.
    for (size_t j = i; j < n; j++) {
      if (done[j] || heads[j].size() == paths[j].size() || heads[j] != heads[i]) continue;
      rest[m] = paths[j].substr(heads[j].size() + 1);
      index[m++] = j;
      done[j] = true;
    }
    Value sub[kMaxPaths];
    // When the member is no document, sub stays absent and is still copied out.
    if (IsDoc(at[i])) Resolve(*at[i].AsDoc(), std::span(rest, m), sub);
    for (size_t k = 0; k < m; k++) out[index[k]] = sub[k];
  }
}

void PutRows(PointWriter& w, DocView section, std::span<const Row> rows) {
  if (rows.size() > kMaxPaths) throw kit::Panic("too many rows in one table");
  std::string_view keys[kMaxPaths];
  for (size_t i = 0; i < rows.size(); i++) keys[i] = rows[i].key;
  Value values[kMaxPaths];
  Resolve(section, std::span(keys, rows.size()), values);
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    w.Put(r.suffix, r.is_float ? ToFloat(values[i]) : static_cast<double>(ToInt(values[i])), r.type);
  }
}

}  // namespace bm::bm_mongo_metrics::status::detail
