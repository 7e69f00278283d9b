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
