/*
 * Repairs text by alternately copying a run of valid sequences and replacing one bad byte, until
 * the input ends.
 */
#include "kit/utf8.h"

namespace bm::kit {

void AppendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of valid text are copied whole.
    size_t start = i;
    size_t n = 0;
    while (i < s.size() && (n = Utf8SequenceAt(s, i)) != 0) i += n;
    out.append(s.substr(start, i - start));
    if (i < s.size()) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  // Only a first guess: each replaced byte grows to three.
  out.reserve(s.size());
  AppendValidUtf8(out, s);
  return out;
}

}  // namespace bm::kit
