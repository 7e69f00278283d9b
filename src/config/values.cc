// Typed option values bound to variables, and the module's own value types.
// Every Set parses into a temporary first, so a refused text never changes
// the variable.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "config/config.h"
#include "kit/fmt.h"
#include "kit/panic.h"

namespace bm::config {

namespace {

const kit::Error& ParseError() {
  static const kit::Error e("parse error");
  return e;
}
const kit::Error& RangeError() {
  static const kit::Error e("value out of range");
  return e;
}

// Only these exact spellings count, so "yes" or "tRUE" is a parse error.
kit::Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return ParseError();
}

// Decimal integers with an optional sign (signed types only); the whole text
// must be the number.
template <class T>
kit::Result<T> ParseInteger(std::string_view s) {
  // std::from_chars accepts a '-' but no '+', so the plus is stripped first. For an unsigned T
  // neither sign passes: "+5" and "-5" are both parse errors.
  bool plus = false;
  if constexpr (std::is_signed_v<T>) {
    if (!s.empty() && s[0] == '+') {
      plus = true;
      s.remove_prefix(1);
    }
  }
  // Without the second test "+-5" would lose its plus and parse as -5.
  if (s.empty() || (plus && s[0] == '-')) return ParseError();
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    // Only digits follow; a range error is the clearer message.
    return RangeError();
  }
  // from_chars stops at the first character that does not belong to the number, so "12x" fails
  // here instead of yielding 12.
  if (ec != std::errc() || end != s.data() + s.size()) return ParseError();
  return v;
}

// Handles the sign as ParseInteger does. The general format takes both "2.5" and "1e3", and
// from_chars also accepts "inf" and "nan", so a caller that needs a finite number must check for
// it.
kit::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool plus = !body.empty() && body[0] == '+';
  if (plus) body.remove_prefix(1);
  if (body.empty() || (plus && body[0] == '-')) return ParseError();
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return RangeError();
  if (ec != std::errc() || end != body.data() + body.size()) return ParseError();
  return v;
}

// Adapts a variable of type T to the Value interface. It holds a plain pointer and owns nothing,
// so the variable must outlive every shared pointer that BindVariable hands out for it. The branch
// for T is picked at compile time, in String and in Parse alike.
template <class T>
class BoundValue : public Value {
 public:
  explicit BoundValue(T* v) : v_(v) {}

  kit::Error Set(std::string_view text) override {
    auto r = Parse(text);
    if (!r.ok()) return r.error();
    *v_ = std::move(r.value());
    return {};
  }

  // Reads the variable at the time of the call, so a change made without Set shows up too.
  std::string String() const override {
    if constexpr (std::is_same_v<T, bool>) {
      return *v_ ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
      return kit::FormatFloatShortest(*v_, 6);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return kit::FormatDuration(*v_);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return *v_;
    } else {
      return std::to_string(*v_);
    }
  }

  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  static kit::Result<T> Parse(std::string_view text) {
    if constexpr (std::is_same_v<T, bool>) {
      return ParseBool(text);
    } else if constexpr (std::is_same_v<T, double>) {
      return ParseFloat(text);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return kit::ParseDuration(text);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return std::string(text);
    } else {
      // A type without a branch of its own lands here and is taken for an integer; a new kind of
      // value needs its branch in both Parse and String.
      return ParseInteger<T>(text);
    }
  }

  T* v_;
};

}  // namespace

namespace detail {
std::shared_ptr<Value> BindVariable(bool* v) { return std::make_shared<BoundValue<bool>>(v); }
std::shared_ptr<Value> BindVariable(int* v) { return std::make_shared<BoundValue<int>>(v); }
std::shared_ptr<Value> BindVariable(int64_t* v) { return std::make_shared<BoundValue<int64_t>>(v); }
std::shared_ptr<Value> BindVariable(unsigned* v) { return std::make_shared<BoundValue<unsigned>>(v); }
std::shared_ptr<Value> BindVariable(uint64_t* v) { return std::make_shared<BoundValue<uint64_t>>(v); }
std::shared_ptr<Value> BindVariable(double* v) { return std::make_shared<BoundValue<double>>(v); }
std::shared_ptr<Value> BindVariable(std::chrono::nanoseconds* v) {
  return std::make_shared<BoundValue<std::chrono::nanoseconds>>(v);
}
std::shared_ptr<Value> BindVariable(std::string* v) { return std::make_shared<BoundValue<std::string>>(v); }
}  // namespace detail

StringChoose StringChoose::New(std::string def, std::initializer_list<std::string> allowed) {
  StringChoose c;
  // The default goes in first, so it is allowed even when the list omits it, and emplace ignores a
  // repeat of it. Each choice maps to 0, so Int() tells nothing apart for an object made this way.
  c.choices_.emplace(def, 0);
  for (const auto& a : allowed) c.choices_.emplace(a, 0);
  c.choice_ = std::move(def);
  return c;
}

StringChoose StringChoose::FromMap(std::map<std::string, int> choices, std::string def) {
  // Makes sure the starting choice is a key of the map; Set keeps it so by refusing other texts.
  if (!choices.contains(def)) throw kit::Panic("Invalid StringChoose map default option [" + def + "]");
  StringChoose c;
  c.choices_.insert(choices.begin(), choices.end());
  c.choice_ = std::move(def);
  return c;
}

kit::Error StringChoose::Set(std::string_view text) {
  if (!choices_.contains(text)) return kit::Error("value not allowed");
  choice_ = std::string(text);
  return {};
}

int StringChoose::Int() const {
  auto it = choices_.find(choice_);
  // The fallback covers an object whose choice has no entry. A caller cannot tell it from a choice
  // that is mapped to 0.
  return it == choices_.end() ? 0 : it->second;
}

// Splits at commas and skips empty items: "a,,b" takes "a" at 0, finds nothing between the commas,
// and takes "b" at 3. Blanks are kept as part of an item.
kit::Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound includes text.size() so that a text ending in a comma still gets its last, empty
  // piece looked at; the step to comma + 1 then ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // An empty text or one of commas alone is refused, and the previous list stays in place.
  if (items.empty()) return kit::Error("empty list");
  items_ = std::move(items);
  return {};
}

// Joins what Set kept, so the skipped items do not come back: after "a,,b" this gives "a,b".
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

}  // namespace bm::config
