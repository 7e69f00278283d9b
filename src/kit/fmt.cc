/*
 * Renders numbers, text, errors and durations as text, and parses durations back. Format walks a
 * format string, fills a FmtSpec for each verb and calls the next operand's function pointer,
 * which for the built-in types leads to one of the Fmt functions below. These build an unpadded
 * body and pass it to FmtPad, which applies the width. Floats go through one digit extractor and
 * two layouts, and quoting and escaping share one loop. Results are appended to the caller's
 * string, and no state is kept between calls. A mistake in a format string raises no error but
 * shows in the output as a mark that begins with "%!".
 */
#include "kit/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kit/utf8.h"

namespace bm::kit {

namespace {

// Splits the shortest round-trip form of |v| into its digits and decimal exponent
// (value = 0.d1d2d3... * 10^(exp+1), i.e. d1.d2d3... * 10^exp).
void ShortestDigits(double v, std::string& digits, int& exp) {
  // The sign is dropped here, so callers must take it from signbit. For 1500000 to_chars writes
  // "1.5e+06", which gives digits "15" and exp 6; zero gives digits "0" and exp 0, so digits is
  // not empty for a finite v. NaN and infinities must be filtered out beforehand, since their text
  // has no exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  auto e = t.find('e');
  std::string_view mant = t.substr(0, e);
  exp = std::atoi(std::string(t.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Needs at least one digit. The exponent carries a sign and at least two digits: "15" with exp 6
// becomes "1.5e+06", and "1" with exp -5 becomes "1e-05".
std::string ExpForm(bool neg, const std::string& digits, int exp) {
  std::string out;
  if (neg) out += '-';
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string PlainForm(bool neg, const std::string& digits, int exp) {
  std::string out;
  if (neg) out += '-';
  // The three layouts, for digits "15": exp -3 gives point -2 and "0.0015"; exp 6 gives point 7
  // and "1500000", filled up with five zeros; exp 0 gives point 1 and "1.5".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point, std::string::npos);
  }
  return out;
}

// Returns null for a finite value, so callers use the result both as test and as text. It has to
// run before ShortestDigits. Positive infinity already carries its sign.
const char* SpecialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

// Writes the fraction of v / 10^prec (".12345", trailing zeros dropped; nothing
// when the fraction is 0) before position w of buf; returns the new start and v / 10^prec.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Digits come out from the right, so print stays false through the trailing zeros and then
  // latches, which keeps inner zeros. With v = 1500000000 and prec 9, eight zeros are skipped,
  // ".5" is written and v is left at 1. All prec divisions run even if nothing is written, because
  // the caller goes on with the whole part in v.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Fills buf backwards from w like FmtFrac and returns the new start, so callers build their text
// from right to left. Zero needs its own branch because the loop would write no digit for it.
int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatFloatShortest(double v, int exp_threshold) {
  if (const char* sp = SpecialFloat(v)) return sp;
  std::string digits;
  int exp;
  ShortestDigits(v, digits, exp);
  bool neg = std::signbit(v);
  // Tested by value because -0.0 equals 0; only signbit tells the two apart.
  if (v == 0) return neg ? "-0" : "0";
  // The threshold is the first exponent that leaves plain notation: 1000000 has exp 6, so it
  // prints as "1e+06" with threshold 6 but as "1000000" with 21.
  if (exp < -4 || exp >= exp_threshold) return ExpForm(neg, digits, exp);
  return PlainForm(neg, digits, exp);
}

std::string FormatFloatPlain(double v) {
  if (const char* sp = SpecialFloat(v)) return sp;
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp;
  ShortestDigits(v, digits, exp);
  return PlainForm(std::signbit(v), digits, exp);
}

namespace {

// Lies outside the range 0 to 255 of a byte, so it cannot be mistaken for a quote character.
constexpr int kNoDelim = -1;

// The one escaping loop behind Quote and EscapeText: control characters and
// bytes outside valid UTF-8 escaped, valid sequences copied. With a `delim`
// (Quote) the backslash and that quote are escaped as well; without one
// (EscapeText) both are copied.
void AppendEscaped(std::string& out, std::string_view s, int delim) {
  static const char* kHex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, so that bytes from 0x80 up fail the ASCII test and the hex lookups below get
    // indexes from 0 to 15.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (delim != kNoDelim && (c == '\\' || c == delim)) {
            out += '\\';
            out += static_cast<char>(c);
          } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8: keep a valid sequence, escape the C1 controls, \x a bad byte.
    uint32_t cp = 0;
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is escaped and
    // skipped, so the scan picks up again at the very next one and a good character after a broken
    // one survives.
    const size_t len = Utf8SequenceAt(s, i, &cp);
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    if (cp < 0xa0) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", cp);
      out += b;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

// Quote's form between `delim` quotes: `delim` is the quote escaped.
std::string QuoteWith(std::string_view s, char delim) {
  // The reserve covers the two quotes and unescaped text; escapes make the string grow further.
  std::string out;
  out.reserve(s.size() + 2);
  out += delim;
  AppendEscaped(out, s, static_cast<unsigned char>(delim));
  out += delim;
  return out;
}

// UTF-8 of a code point; U+FFFD for one that Unicode does not allow.
void AppendUtf8(std::string& out, uint64_t cp) {
  // Replaced before encoding, so surrogates and values past the Unicode range cannot yield invalid
  // UTF-8. The branches then pick one to four bytes: U+263A takes the third and becomes e2 98 ba.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

std::string QuoteRune(int64_t r) {
  std::string ch;
  // Negative values become U+FFFD as well, so a character always stands between the quotes.
  AppendUtf8(ch, r < 0 ? 0xfffd : static_cast<uint64_t>(r));
  return QuoteWith(ch, '\'');
}

namespace {

// Printable ASCII is its own escape; anything else takes the full loop.
bool NeedsEscape(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Valid non-ASCII text also answers true here; the full loop then copies it unchanged, apart
    // from the C1 controls.
    if (c < 0x20 || c >= 0x7f) return true;
  }
  return false;
}

}  // namespace

// Appends to what out already holds and leaves that part unescaped. Plain ASCII, the cheap case,
// goes over in a single append.
void AppendEscapedText(std::string& out, std::string_view s) {
  if (!NeedsEscape(s)) {
    out.append(s);
    return;
  }
  AppendEscaped(out, s, kNoDelim);
}

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedText(out, s);
  return out;
}

void AppendJsonQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The unsigned loop variable matters: as a signed char, a UTF-8 byte would be negative and fall
  // under the c < 0x20 test. Bytes are not checked as UTF-8, so invalid input stays invalid in the
  // output.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonQuoted(out, s);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  // The text is built from the end of buf towards its start, unit first and sign last. The longest
  // result, "-2562047h47m16.854775808s", has 25 characters and fits.
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast to unsigned keeps the lowest int64 value well defined: its magnitude
  // 2^63 does not fit in int64_t.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  // Below one second a single unit is used, with prec the number of decimal places between
  // nanoseconds and that unit. 1500 ns takes prec 3: FmtFrac writes ".5" and leaves 1, giving
  // "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 3723.5 s it writes ".5" and leaves 3723; then 3723 % 60 gives
    // 3, 62 % 60 gives 2 and 1 remains, hence "1h2m3.5s". Once a larger unit appears the smaller
    // ones are written even when zero, as in "1h0m0s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // Quotes orig rather than s, which shrinks during parsing, so the message shows the whole input.
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" pass too. This is the one number accepted
  // without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // Magnitudes up to 2^63 are let through in the loop because a negative duration can reach it;
  // the tighter positive limit is applied after the loop.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  // Each round consumes one number with its unit and adds it to total, so "1h30m" takes two
  // rounds. Units may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Tested before the multiplication, since v * 10 could wrap round and look small again. The
      // flag stays set while the remaining digits are consumed.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + (s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // fraction
    uint64_t f = 0;
    // Grows by ten with each fraction digit taken into f, so f / scale is the fraction: ".25"
    // gives f 25 and scale 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool ov = false;
      while (j < s.size() && IsDigit(s[j])) {
        // Once another digit might overflow f, later digits are still consumed but no longer
        // counted. Excess precision is dropped instead of making the input invalid.
        if (!ov) {
          if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            ov = true;
          } else {
            f = f * 10 + (s[j] - '0');
            scale *= 10;
          }
        }
        j++;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs digits on at least one side of the point: ".5s" and "5.s" pass, ".s" does
    // not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so an unknown one such as "hm" is reported
    // whole.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) k++;
    if (k == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t mult;
    // Microseconds have three spellings: "us", and the letter s after either the micro sign U+00B5
    // or the Greek mu U+03BC.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60ull * 1000000000;
    else if (unit == "h") mult = 3600ull * 1000000000;
    else return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Dividing the limit instead of multiplying first keeps the product from wrapping.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h", v is already 3600000000000; f 5 times mult / 10 adds 1800000000000, which
      // makes 90 minutes. A part below one nanosecond is cut off, not rounded.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // A positive result must stay at or below 2^63 - 1; only a negative one may use the full 2^63.
  if (!neg && total > kMax - 1) return invalid();
  // Subtracting 1 before the cast and again after the negation reaches the lowest int64 value
  // without ever holding +2^63 in a signed type.
  int64_t r = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  if (neg && total == 0) r = 0;
  return std::chrono::nanoseconds(r);
}

namespace detail {

void FmtPad(std::string& out, std::string_view body, const FmtSpec& s, bool numeric) {
  // Width counts characters (runes), not bytes.
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "µs" has width 2
  // although it takes three bytes.
  for (unsigned char c : body) {
    if ((c & 0xc0) != 0x80) n++;
  }
  int pad = s.width > n ? s.width - n : 0;
  if (pad == 0) {
    // Text at least as wide as the width, or with no width set (-1), goes out uncut.
    out += body;
  } else if (s.minus) {
    // Tested before the zero flag, so with both flags set the text is left-aligned and filled with
    // blanks.
    out += body;
    out.append(pad, ' ');
  } else if (s.zero && numeric) {
    // Zeros belong after the sign: -5 with %05d becomes "-0005". Bodies that are not numeric fall
    // through to blanks.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

void FmtBadVerb(std::string& out, const FmtSpec& s, std::string_view type, const std::string& val) {
  // Keeps the value visible when a verb does not suit its type: text "abc" with %d prints
  // "%!d(string=abc)".
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += val;
  out += ')';
}

void FmtString(std::string& out, std::string_view v, const FmtSpec& s) {
  switch (s.verb) {
    case 'v':
    case 's': {
      std::string_view body = v;
      // Only %v and %s honour the precision; %q and %x use the whole text. A precision of 0 leaves
      // an empty body, which is still padded.
      if (s.prec >= 0) {
        // precision truncates to that many characters
        int n = 0;
        size_t i = 0;
        while (i < v.size() && n < s.prec) {
          // Steps over a lead byte and then its continuation bytes, so the cut does not split a
          // character: "héllo" with precision 3 keeps 4 bytes, "hél".
          i++;
          while (i < v.size() && (static_cast<unsigned char>(v[i]) & 0xc0) == 0x80) i++;
          n++;
        }
        body = v.substr(0, i);
      }
      FmtPad(out, body, s, false);
      return;
    }
    case 'q':
      FmtPad(out, Quote(v), s, false);
      return;
    case 'x':
    case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* h = s.verb == 'x' ? lower : upper;
      std::string body;
      body.reserve(v.size() * 2);
      for (unsigned char c : v) {
        body += h[c >> 4];
        body += h[c & 15];
      }
      FmtPad(out, body, s, false);
      return;
    }
    default:
      FmtBadVerb(out, s, "string", std::string(v));
  }
}

void FmtBool(std::string& out, bool v, const FmtSpec& s) {
  if (s.verb == 'v' || s.verb == 't') {
    FmtPad(out, v ? "true" : "false", s, false);
  } else {
    FmtBadVerb(out, s, "bool", v ? "true" : "false");
  }
}

// Shared by the signed and unsigned entry points, which pass sign and magnitude apart, so -255
// with %x prints "-ff" and not a two's complement pattern. The plain decimal text is used only for
// the bad verb mark.
static void FmtIntBody(std::string& out, bool neg, unsigned long long u, const FmtSpec& s,
                       std::string_view type, const std::string& plain) {
  int base = 10;
  bool upper = false;
  switch (s.verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      std::string body;
      AppendUtf8(body, neg ? 0xfffd : u);
      FmtPad(out, body, s, false);
      return;
    }
    case 'q':
      FmtPad(out, QuoteRune(neg || u > 0x10ffff ? -1 : static_cast<int64_t>(u)), s, false);
      return;
    default:
      FmtBadVerb(out, s, type, plain);
      return;
  }
  // Has room for the 64 digits of the longest case, a 64-bit value in binary.
  char digits[72];
  int w = sizeof digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) digits[--w] = '0';
  while (u > 0) {
    digits[--w] = set[u % base];
    u /= base;
  }
  // sign, then base prefix, then zero padding from the precision, then digits
  std::string body;
  if (neg) {
    body += '-';
  } else if (s.plus) {
    body += '+';
  } else if (s.space) {
    body += ' ';
  }
  if (s.sharp) {
    if (base == 16) body += upper ? "0X" : "0x";
    if (base == 8) body += '0';
  }
  if (s.prec >= 0) {
    // The precision is a minimum count of digits, without sign or prefix: 5 with %.3d gives "005".
    int nd = static_cast<int>(sizeof digits) - w;
    if (s.prec > nd) body.append(s.prec - nd, '0');
  }
  body.append(digits + w, sizeof digits - w);
  // An explicit precision turns off zero padding to the width, so 5 with %08.3d gets five blanks
  // and then "005".
  FmtPad(out, body, s, s.prec < 0);
}

void FmtSigned(std::string& out, long long v, const FmtSpec& s, std::string_view type) {
  // The magnitude is formed in unsigned arithmetic, because negating the lowest long long would
  // overflow.
  unsigned long long u = v < 0 ? -static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  FmtIntBody(out, v < 0, u, s, type, std::to_string(v));
}

void FmtUnsigned(std::string& out, unsigned long long v, const FmtSpec& s, std::string_view type) {
  FmtIntBody(out, false, v, s, type, std::to_string(v));
}

void FmtFloat(std::string& out, double v, const FmtSpec& s, std::string_view type) {
  std::string body;
  const char* sp = SpecialFloat(v);
  switch (s.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (s.prec < 0) {
        // Without a precision the shortest form is used, which also covers NaN and infinities; the
        // other branches must test sp themselves.
        body = FormatFloatShortest(v, 6);
      } else if (sp) {
        body = sp;
      } else {
        char b[512];
        std::snprintf(b, sizeof b, "%.*g", s.prec == 0 ? 1 : s.prec, v);
        body = b;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      if (sp) {
        body = sp;
      } else {
        char b[512];
        // Builds the printf format at run time because the verb varies; the precision travels
        // through the '*' and defaults to 6.
        char f[8] = {'%', '.', '*', s.verb == 'F' ? 'f' : s.verb, 0};
        std::snprintf(b, sizeof b, f, s.prec < 0 ? 6 : s.prec, v);
        body = b;
      }
      break;
    default:
      FmtBadVerb(out, s, type, FormatFloatShortest(v, 21));
      return;
  }
  // Infinities and negative numbers bring their own sign, so the plus flag does not add a second
  // one.
  if (s.plus && body[0] != '-' && body[0] != '+') body = "+" + body;
  // NaN and infinities count as not numeric, so the zero flag pads them with blanks.
  FmtPad(out, body, s, !sp);
}

void FmtError(std::string& out, const Error& e, const FmtSpec& s) {
  if (!e) {
    // Only width and alignment carry over. The verb is forced to 'v', so an empty error prints as
    // <nil> even under %q or %d.
    FmtString(out, "<nil>", FmtSpec{'v', s.width, -1, s.minus, false, false, false, false});
    return;
  }
  FmtString(out, e.message(), s);
}

void FmtDuration(std::string& out, std::chrono::nanoseconds d, const FmtSpec& s) {
  if (s.verb == 'v' || s.verb == 's' || s.verb == 'q') {
    FmtString(out, FormatDuration(d), s);
  } else {
    // Other verbs work on the nanosecond count: 250ms with %d prints 250000000, and an unsuitable
    // verb such as %f yields the bad verb mark.
    FmtSigned(out, d.count(), s, "time.Duration");
  }
}

void Format(std::string& out, std::string_view fmt, const Arg* args, size_t n) {
  // Index of the next unused operand. Verbs and '*' both advance it, so operands are taken
  // strictly from left to right.
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec s;
    for (; i < fmt.size(); i++) {
      char c = fmt[i];
      if (c == '-') s.minus = true;
      else if (c == '+') s.plus = true;
      else if (c == '0') s.zero = !s.minus;
      else if (c == ' ') s.space = true;
      else if (c == '#') s.sharp = true;
      else break;
    }
    // Reads a width or precision at i and leaves dst alone if there is no number, so the default
    // set before the call stands.
    auto readNum = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        i++;
        // A '*' takes its number from the next operand, which must be an int.
        if (argi < n) {
          std::string tmp;
          // Operands are type-erased, so the int is recovered by printing it with %d and parsing
          // the text. For "%*d" with 5 and 42 the width becomes 5 and 42 is then printed behind
          // three blanks.
          args[argi].fn(tmp, args[argi].p, FmtSpec{'d'});
          dst = std::atoi(tmp.c_str());
          argi++;
        }
        return;
      }
      int v = 0;
      bool any = false;
      while (i < fmt.size() && IsDigit(fmt[i])) {
        v = v * 10 + (fmt[i] - '0');
        any = true;
        i++;
      }
      if (any) dst = v;
    };
    readNum(s.width);
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      // Set before reading, so a point without digits means precision 0: "%.f" prints no decimals.
      s.prec = 0;
      readNum(s.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = fmt[i++];
    // A literal percent sign takes no operand for itself, and its flags and width have no effect.
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    // The loop goes on after a missing operand, so the literal text that follows still appears.
    if (argi >= n) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    args[argi].fn(out, args[argi].p, s);
    argi++;
  }
  // Unused operands are shown, not dropped: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; k++) {
      if (k > argi) out += ", ";
      args[k].fn(out, args[k].p, FmtSpec{});
    }
    out += ')';
  }
}

void Print(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; k++) {
    // Looks at both neighbours: the operands "a", 1, 2, "b" give "a1 2b".
    if (k > 0 && !args[k].is_text && !args[k - 1].is_text) out += ' ';
    args[k].fn(out, args[k].p, FmtSpec{});
  }
}

void Println(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; k++) {
    // Unlike Print, text gets a blank too: "a" and 1 give "a 1" before the line break.
    if (k > 0) out += ' ';
    args[k].fn(out, args[k].p, FmtSpec{});
  }
  out += '\n';
}

}  // namespace detail
}  // namespace bm::kit
