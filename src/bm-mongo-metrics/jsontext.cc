/*
 * Turns BSON values and plain C++ values into compact JSON text appended to one string. Any picks
 * the form by BSON type and calls itself for nested documents and arrays, while scalars end in Raw
 * or Quoted. Commas come from the writer's flags rather than from this code, so an Open needs its
 * Close and a Key needs a value right after it. A failed number leaves null in the text, and the
 * kept error comes out at Finish.
 */
#include "bm-mongo-metrics/jsontext.h"

#include <cmath>
#include <ctime>
#include <map>

#include "kit/fmt.h"
#include "kit/utf8.h"

namespace bm::bm_mongo_metrics {

namespace {

using mongoclient::DocView;
using mongoclient::Type;
using mongoclient::Value;

// RFC 3339 in UTC with the fraction of a second when there is one.
std::string DateText(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and
  // frac -1, which becomes secs -1 and frac 999, printed as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = kit::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to three digits before trimming, so 50 ms gives ".050" and then ".05". The trim stops
    // by itself because frac is 1 to 999 here and has a nonzero digit.
    std::string f = kit::Sprintf(".%03d", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace

std::string ObjectIdHex(const mongoclient::Value& v) {
  auto oid = v.AsObjectId();
  if (!oid) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(24);
  for (uint8_t b : *oid) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    if (!err_) err_ = kit::Error("json: unsupported value: " + kit::FormatFloatShortest(v));
    // Null still fills the value's place, so the comma and key state stays right for what is
    // written next.
    return Null();
  }
  return Raw(kit::FormatFloatShortest(v, 21));
}

// As HTML-safe JSON: the three characters never appear raw, and the text
// stays JSON whatever bytes it was given.
void JsonWriter::Quoted(std::string_view s) {
  const std::string valid = kit::ValidUtf8(s);
  for (char c : kit::JsonQuote(valid)) {
    switch (c) {
      case '<': out_ += "\\u003c"; break;
      case '>': out_ += "\\u003e"; break;
      case '&': out_ += "\\u0026"; break;
      default: out_.push_back(c);
    }
  }
}

JsonWriter& JsonWriter::Any(const Value& v) {
  switch (v.type()) {
    case Type::kDouble: return Double(v.DoubleOr());
    case Type::kString:
    case Type::kSymbol: return String(v.StringOr());
    case Type::kInt32:
    case Type::kInt64: return Int(v.Int64Or());
    case Type::kBool: return Bool(v.BoolOr());
    case Type::kObjectId: return String(ObjectIdHex(v));
    case Type::kDateTime: return String(DateText(*v.AsDateTime()));
    case Type::kTimestamp: {
      auto ts = *v.AsTimestamp();
      // Widened before the shift so the seconds reach the high half: t = 1 and i = 2 give
      // 4294967298.
      return Int(static_cast<int64_t>((static_cast<uint64_t>(ts.t) << 32) | ts.i));
    }
    case Type::kDocument: {
      // The map both sorts and removes duplicates: {b: 1, a: 2, b: 3} is written as {"a":2,"b":3}.
      // Its keys are views, so they are used only while v is alive.
      std::map<std::string_view, Value> fields;
      for (const auto& e : v.AsDoc().value_or(DocView())) fields[e.key] = e.value;
      Open('{');
      for (const auto& [key, value] : fields) {
        Key(key);
        Any(value);
      }
      return Close('}');
    }
    case Type::kArray:
      Open('[');
      for (const auto& e : v.AsArray().value_or(DocView())) Any(e.value);
      return Close(']');
    default:
      return Null();
  }
}

}  // namespace bm::bm_mongo_metrics
