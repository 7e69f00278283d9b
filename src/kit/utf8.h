// UTF-8 of text from outside the process (server replies, packets, files):
// which bytes form valid sequences, and the one rule by which such text is
// made valid UTF-8 where its reader requires that (JSON text for the service).
// The log line's escapes (kit/fmt.h) use the same notion of a valid sequence
// and write a byte outside one in a form of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bm::kit {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], with
// its code point in *cp when cp is given; 0 when the byte at s[i] begins none:
// a continuation byte, a byte that never occurs in UTF-8 (c0, c1, f5 to ff),
// a lead byte whose sequence is broken or cut short by the end of `s`, an
// overlong form, a surrogate, or a code point above U+10FFFF. Requires
// i < s.size(); never reads past the end of `s`.
constexpr size_t Utf8SequenceAt(std::string_view s, size_t i, uint32_t* cp = nullptr) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  }
  const size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || len > s.size() - i) return 0;
  uint32_t v = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  if (cp != nullptr) *cp = v;
  return len;
}

// True when all of `s` is valid UTF-8.
constexpr bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The one rule by which text from outside becomes valid UTF-8: every byte
// that begins no valid sequence becomes one U+FFFD, and the byte after it is
// looked at afresh; valid sequences are copied, NUL included. So "c3 28"
// gives U+FFFD and "(", the overlong "c0 af" two U+FFFD, and a sequence cut
// short ("e2 82" before an ASCII byte or the end) one U+FFFD per byte. This is
// what the common JSON encoders do with bad UTF-8, so a text that also
// travels inside a document written elsewhere reads the same in both places.
void AppendValidUtf8(std::string& out, std::string_view s);
std::string ValidUtf8(std::string_view s);

}  // namespace bm::kit
