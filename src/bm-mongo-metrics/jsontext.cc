#include "bm-mongo-metrics/jsontext.h"

#include <cmath>
#include <ctime>
#include <map>

#include "kit/fmt.h"

namespace bm::bm_mongo_metrics {

namespace {

using mongoclient::DocView;
using mongoclient::Type;
using mongoclient::Value;

// The length of the UTF-8 sequence at s[i]; 0 when it is not valid there
// (overlong, a surrogate, beyond U+10FFFF, cut short).
size_t RuneLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || c > 0xf4 || i + len > s.size()) return 0;
  uint32_t cp = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// RFC 3339 in UTC with the fraction of a second when there is one.
std::string DateText(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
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
    return Null();
  }
  return Raw(kit::FormatFloatShortest(v, 21));
}

// As HTML-safe JSON: the three characters never appear raw, and the text
// stays JSON whatever bytes it was given.
void JsonWriter::Quoted(std::string_view s) {
  std::string valid;
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    if (n == 0) {
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(s.substr(i, n));
      i += n;
    }
  }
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
      return Int(static_cast<int64_t>((static_cast<uint64_t>(ts.t) << 32) | ts.i));
    }
    case Type::kDocument: {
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
