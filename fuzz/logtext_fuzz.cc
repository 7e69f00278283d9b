// The escaping of text from outside the process in log lines: whatever the
// bytes, the result is one line of printable text in valid UTF-8, printable
// ASCII comes out unchanged, Quote agrees with it, a log::Lines message keeps
// only the line breaks of its own format, and the message of an "f" call is
// one line whose only tabs are those of its literal format. kit::ValidUtf8,
// the JSON text's rule, gives valid UTF-8 and finds the same bad bytes as the
// log escapes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/fmt.h"
#include "kit/utf8.h"
#include "log/log.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A plain decoder, independent of the one under test: true when `s` is valid
// UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF) holding no
// control character (C0, DEL, C1), but tabs where `tabs` allows them; with
// `controls` any control character passes.
bool PrintableUtf8(std::string_view s, bool tabs = false, bool controls = false) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (!controls && ((c < 0x20 && !(tabs && c == '\t')) || c == 0x7f)) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; k++) {
      if ((b(k) & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b(k) & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    if (!controls && cp >= 0x80 && cp < 0xa0) return false;
    i += len;
  }
  return true;
}

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

bool PrintableAscii(std::string_view s) {
  for (char ch : s) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = bm::kit::EscapeText(in);
  Check(PrintableUtf8(out));
  if (PrintableAscii(in)) Check(out == in);
  if (in.find_first_of("\"\\") == std::string::npos) Check(bm::kit::Quote(in) == "\"" + out + "\"");

  // The JSON text's rule: valid UTF-8 that keeps valid input as it is, with
  // one U+FFFD for each byte the log writes as \x80 to \xff.
  const std::string valid = bm::kit::ValidUtf8(in);
  Check(PrintableUtf8(valid, /*tabs=*/true, /*controls=*/true));
  Check(PrintableUtf8(in, true, true) == (valid == in));
  if (in.find('\\') == std::string::npos) {
    size_t high = 0;
    for (size_t at = out.find("\\x"); at != std::string::npos; at = out.find("\\x", at + 2)) {
      if (at + 2 < out.size() && out[at + 2] >= '8') high++;
    }
    Check(Count(valid, "\xEF\xBF\xBD") == Count(in, "\xEF\xBF\xBD") + high);
  }

  const std::string stack = "#0 frame\n#1 frame\n";
  bm::log::Lines lines("head %s\nmiddle %q %d\n%s", in, in, 7, bm::log::StackText{stack});
  const std::string& text = lines.text();
  Check(text == "head " + out + "\nmiddle " + bm::kit::Quote(in) + " 7\n" + stack);

  // An "f" call: the literal's tab stays, the operands' bytes are escaped.
  const std::string line = bm::log::detail::Format("\tdone %s at %q", in, in).text;
  Check(line == "\tdone " + out + " at " + bm::kit::Quote(in));
  Check(line.find('\t', 1) == std::string::npos && PrintableUtf8(line.substr(1)));
  // A format that is not a literal is escaped whole, whatever it asks for; a
  // line break at its very end ends the line. (Digits are left out: a width
  // of its own could ask for gigabytes of padding.)
  if (in.find_first_of("0123456789") == std::string::npos) {
    std::string built = bm::log::detail::Format(std::string_view(in), in, 7).text;
    if (built.ends_with('\n')) built.pop_back();
    Check(PrintableUtf8(built));
  }
  return 0;
}
