// Byte classes and forward scanners of the SQL text normaliser. Every scanner
// looks at the range it is given from its start and never past its end.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace bm::core::digest::bytes {

inline unsigned char U(char c) { return static_cast<unsigned char>(c); }

// Control bytes, the space and the no-break space (0xA0, also when it is the
// second byte of a UTF-8 sequence).
inline bool IsWhitespace(char c) { return U(c) <= 0x20 || U(c) == 0xA0; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }
inline bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }
inline bool IsWordByte(char c) { return IsAlnum(c) || c == '_'; }
inline bool IsHexLetter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsHex(char c) { return IsDigit(c) || IsHexLetter(c); }
inline char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

template <class Pred>
size_t SkipWhile(std::string_view s, Pred pred) {
  size_t i = 0;
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

inline size_t SkipWhitespace(std::string_view s) { return SkipWhile(s, IsWhitespace); }
inline size_t SkipDigits(std::string_view s) { return SkipWhile(s, IsDigit); }
inline size_t SkipHexLiteral(std::string_view s) { return SkipWhile(s, IsHex); }

// The length of the trailing run of hex digits and '?' of `s`.
inline size_t SkipHexLiteralSuffix(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (IsHex(s[s.size() - 1 - n]) || s[s.size() - 1 - n] == '?')) ++n;
  return n;
}

// Whether `s` starts with hex letters followed directly by a decimal digit.
inline bool HexLookahead(std::string_view s) {
  size_t i = SkipWhile(s, IsHexLetter);
  return i > 0 && i < s.size() && IsDigit(s[i]);
}

// A UUID (8-4-4-4-12 hex digits) at the start of `s` gives (36, true);
// otherwise the length of the hex run there and false.
inline std::pair<size_t, bool> SkipHexOrUuidLiteral(std::string_view s) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (s.size() >= 36) {
    size_t i = 0;
    bool uuid = true;
    for (size_t g = 0; g < 5 && uuid; ++g) {
      for (size_t k = 0; k < kGroups[g]; ++k, ++i) uuid = uuid && IsHex(s[i]);
      if (g < 4) uuid = uuid && s[i++] == '-';
    }
    if (uuid) return {36, true};
  }
  return {SkipHexLiteral(s), false};
}

// Bytes after which a run of tuples in a VALUES list cannot go on.
inline bool IsValueTerminator(char c) {
  if (IsWordByte(c)) return true;
  switch (c) {
    case '"': case '`': case '#': case '%': case '*': case '+': case '-': case '/': case ';': case '<':
    case '=': case '>':
      return true;
    default:
      return false;
  }
}

// The length of a quoted literal at the start of `s` (which is its opening
// quote), running to the end of `s` when unterminated. A quote after an odd
// number of backslashes is escaped; with `doubled`, '' inside '...' is too.
// A literal followed (after whitespace) by another one in the same quote, or
// in `alternative` when that is not 0, takes it in, and the two quote kinds
// swap roles from there: 'a' 'b' and 'a' "b" are one literal each.
inline size_t SkipStringLiteral(std::string_view s, char quote, char alternative, bool doubled) {
  size_t from = 1;
  for (;;) {
    size_t at = s.find(quote, from);
    if (at == std::string_view::npos) return s.size();
    if (doubled && quote == '\'' && at + 1 < s.size() && s[at + 1] == quote) {
      from = at + 2;
      continue;
    }
    size_t backslashes = 0;
    while (s[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      from = at + 1;
      continue;
    }
    size_t next = at + 1 + SkipWhitespace(s.substr(at + 1));
    if (next >= s.size()) return at + 1;
    if (s[next] == quote) {
      from = next + 1;
    } else if (alternative != 0 && s[next] == alternative) {
      std::swap(quote, alternative);
      from = next + 1;
    } else {
      return at + 1;
    }
  }
}

// The length of the number at the start of `s`, 0 when there is none: an
// optional sign, then "0x" or "0b" with hex digits, or decimal digits with
// an optional fraction and exponent; a letter, digit or '_' right after it
// makes it part of a name instead. A leading '.' after a name in `digest`
// (as in "t.5") is a qualifier, not a fraction.
inline size_t SkipNumberLiteral(std::string_view s, std::string_view digest) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
    i += 2 + SkipHexLiteral(s.substr(i + 2));
  } else {
    size_t digits = SkipDigits(s.substr(i));
    i += digits;
    if (i < s.size() && s[i] == '.') {
      if (i == 0 && !digest.empty() && (digest.back() == '?' || IsWordByte(digest.back()))) return 0;
      size_t fraction = SkipDigits(s.substr(i + 1));
      digits += fraction;
      i += 1 + fraction;
    }
    if (digits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
      i += SkipDigits(s.substr(i));
    }
  }
  if (i < s.size() && IsWordByte(s[i])) return 0;
  return i;
}

inline bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Compares `s` with a lower-case ASCII keyword under simple Unicode case
// folding: besides the other case of a letter, U+017F (long s) matches 's'
// and U+212A (Kelvin sign) matches 'k'.
inline bool EqualFoldKeyword(std::string_view s, std::string_view keyword) {
  size_t i = 0;
  for (char k : keyword) {
    if (i >= s.size()) return false;
    if (ToLower(s[i]) == k) {
      ++i;
    } else if (k == 's' && s.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (k == 'k' && s.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == s.size();
}

}  // namespace bm::core::digest::bytes
