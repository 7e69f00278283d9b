#include "bm-mongo-metrics/status/read.h"

#include <cmath>
#include <limits>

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

int64_t TruncToInt(double d) {
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t ToInt(const Value& v) {
  switch (v.type()) {
    case Type::kInt32:
    case Type::kInt64:
      return *v.AsInt64();
    case Type::kDouble:
      return TruncToInt(*v.AsDouble());
    default:
      return 0;
  }
}

double ToFloat(const Value& v) { return v.IsNumber() ? *v.AsDouble() : 0; }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void PutRows(PointWriter& w, DocView section, std::span<const Row> rows) {
  for (const Row& r : rows) {
    const Value v = Lookup(section, r.key);
    w.Put(r.suffix, r.is_float ? ToFloat(v) : static_cast<double>(ToInt(v)), r.type);
  }
}

}  // namespace bm::bm_mongo_metrics::status::detail
