// Text forms of values, as the agent prints them in log lines, errors and
// reports:
//   Sprint   joins operands, with a blank between two operands only when
//            neither is text;
//   Sprintln separates every operand by a blank and ends with a line break;
//   Sprintf  takes a format with the verbs %v %s %d %q %x %X %t %f %e %g %c %o %b %%,
//            flags "-+0 #", a width and a precision ("%-27s", "%.2f", "%5d").
// Floats print in their shortest round-trip form; %v switches to the exponent
// form ("1e+06") when the decimal exponent is below -4 or at least 6.
// Durations (std::chrono) print as "1h2m3.5s", "250ms", "0s".
//
// A type takes part by having a member `std::string String() const`, or a free
// function `void FormatValue(std::string&, const T&, const bm::kit::FmtSpec&)`
// found by argument-dependent lookup.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kit/error.h"

namespace bm::kit {

struct FmtSpec {
  char verb = 'v';
  int width = -1;
  int prec = -1;
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool space = false;
  bool sharp = false;
};

// Shortest round-trip text of a float: plain positional notation for decimal
// exponents in [-4, exp_threshold), exponent form ("1.5e+06", "1e-05") otherwise.
std::string FormatFloatShortest(double v, int exp_threshold = 6);
// Plain positional notation with the fewest digits that round-trip ("0.000001", "1000000").
std::string FormatFloatPlain(double v);
// Go-compatible quoted string: "..." with \n, \t, \", \\, \xNN for bad or control bytes.
std::string Quote(std::string_view s);
// The rule for text from outside the process in a log line, the form of Quote
// without its quotes and without its backslash escapes for the backslash and
// the quote:
//   \a \b \f \n \r \t \v  for those seven controls;
//   \xNN           for any other control below 0x20, for DEL (0x7f), and for
//                  each byte that is not part of a valid UTF-8 sequence
//                  (stray, truncated or overlong sequences, surrogates, code
//                  points above U+10FFFF);
//   \u0080-\u009f  for the C1 controls;
// everything else, backslash and quotes included, is copied. Text made only of
// printable characters and valid UTF-8 comes out unchanged, so the fixed texts
// of log lines and the quoted forms of %q keep their bytes; the price is that
// an escape cannot be told from the same characters given literally (a text
// holding a backslash and an "n" reads like an escaped line break). What
// matters is that the result holds no line break, no terminal control and no
// invalid UTF-8.
std::string EscapeText(std::string_view s);
void AppendEscapedText(std::string& out, std::string_view s);
// A character literal of a code point, as %q gives it for an integer: '☺',
// '\'', '\n', '\x00', '\u0085'; one that Unicode does not allow gives '�'.
std::string QuoteRune(int64_t r);
// JSON string literal of s (quotes, backslash, and control characters escaped;
// other bytes copied as they are).
void AppendJsonQuoted(std::string& out, std::string_view s);
std::string JsonQuote(std::string_view s);
// Go-style duration text: "1h0m0s", "2m0s", "1.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "1h30m", "250ms", "-1.5s", "0". A bare non-zero number fails with "missing unit".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

namespace detail {

void FmtBadVerb(std::string& out, const FmtSpec& s, std::string_view type, const std::string& val);
void FmtPad(std::string& out, std::string_view body, const FmtSpec& s, bool numeric);
void FmtString(std::string& out, std::string_view v, const FmtSpec& s);
void FmtSigned(std::string& out, long long v, const FmtSpec& s, std::string_view type);
void FmtUnsigned(std::string& out, unsigned long long v, const FmtSpec& s, std::string_view type);
void FmtFloat(std::string& out, double v, const FmtSpec& s, std::string_view type);
void FmtBool(std::string& out, bool v, const FmtSpec& s);
void FmtError(std::string& out, const Error& e, const FmtSpec& s);
void FmtDuration(std::string& out, std::chrono::nanoseconds d, const FmtSpec& s);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFormatValue = requires(std::string& o, const T& t, const FmtSpec& s) {
  FormatValue(o, t, s);
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSeq : std::false_type {};
template <class T, class A>
struct IsSeq<std::vector<T, A>> : std::true_type {};
template <class T, class C, class A>
struct IsSeq<std::set<T, C, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void Append(std::string& out, const T& v, const FmtSpec& s);

template <class K, class V>
void AppendMapSorted(std::string& out, const std::vector<std::pair<const K*, const V*>>& items,
                     const FmtSpec& s) {
  out += "map[";
  bool first = true;
  for (const auto& [k, val] : items) {
    if (!first) out += ' ';
    first = false;
    Append(out, *k, s);
    out += ':';
    Append(out, *val, s);
  }
  out += ']';
}

template <class T>
void Append(std::string& out, const T& v, const FmtSpec& s) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    FmtBool(out, v, s);
  } else if constexpr (std::is_same_v<U, char>) {
    // A single char prints as text (the agent never formats char as a number).
    FmtString(out, std::string_view(&v, 1), s);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FmtSigned(out, static_cast<long long>(v), s, sizeof(U) == 8 ? "int64" : "int");
  } else if constexpr (std::is_integral_v<U>) {
    FmtUnsigned(out, static_cast<unsigned long long>(v), s, sizeof(U) == 8 ? "uint64" : "uint");
  } else if constexpr (std::is_enum_v<U>) {
    if constexpr (HasFormatValue<U>) {
      FormatValue(out, v, s);
    } else {
      FmtSigned(out, static_cast<long long>(v), s, "int");
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    FmtFloat(out, static_cast<double>(v), s, sizeof(U) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    FmtString(out, std::string_view(v), s);
  } else if constexpr (std::is_same_v<U, Error>) {
    FmtError(out, v, s);
  } else if constexpr (IsDuration<U>::value) {
    FmtDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v), s);
  } else if constexpr (HasFormatValue<U>) {
    FormatValue(out, v, s);
  } else if constexpr (HasString<U>) {
    FmtString(out, v.String(), s);
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      Append(out, *v, s);
    } else {
      FmtString(out, "<nil>", s);
    }
  } else if constexpr (IsSeq<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Append(out, e, s);
    }
    out += ']';
  } else if constexpr (IsMap<U>::value) {
    std::vector<std::pair<const typename U::key_type*, const typename U::mapped_type*>> items;
    for (const auto& [k, val] : v) items.emplace_back(&k, &val);
    AppendMapSorted(out, items, s);
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    if (v == nullptr) {
      FmtString(out, "<nil>", s);
    } else {
      FmtUnsigned(out, reinterpret_cast<std::uintptr_t>(v), FmtSpec{'x', -1, -1, false, false, false, false, false}, "ptr");
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it String() or FormatValue");
  }
}

struct Arg {
  const void* p;
  void (*fn)(std::string&, const void*, const FmtSpec&);
  bool is_text;
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  constexpr bool text = std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, char>;
  return Arg{&v, [](std::string& o, const void* p, const FmtSpec& s) { Append(o, *static_cast<const T*>(p), s); },
             text};
}

void Format(std::string& out, std::string_view fmt, const Arg* args, size_t n);
void Print(std::string& out, const Arg* args, size_t n);
void Println(std::string& out, const Arg* args, size_t n);

}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    detail::Format(out, fmt, nullptr, 0);
  } else {
    const detail::Arg args[] = {detail::MakeArg(a)...};
    detail::Format(out, fmt, args, sizeof...(A));
  }
  return out;
}

template <class... A>
std::string Sprint(const A&... a) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg args[] = {detail::MakeArg(a)...};
    detail::Print(out, args, sizeof...(A));
  }
  return out;
}

template <class... A>
std::string Sprintln(const A&... a) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg args[] = {detail::MakeArg(a)...};
    detail::Println(out, args, sizeof...(A));
  } else {
    out = "\n";
  }
  return out;
}

// Error with a formatted message (and no code).
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  return Error(Sprintf(fmt, a...));
}

}  // namespace bm::kit
