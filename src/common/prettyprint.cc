/*
 * Splits a record's field list into names and renders single plain values as the text that the
 * printer's Render template appends.
 */
#include "common/prettyprint.h"

namespace bm::common::pretty {

std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : names) {
    if (c == ',') {
      out.push_back(std::move(cur));
      cur.clear();
    } else if (c != ' ' && c != '\t' && c != '\n') {
      cur += c;
    }
  }
  // No comma follows the last name; empty text gives no names.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string QuoteText(std::string_view s) { return kit::Quote(s); }

std::string FloatText(double v) { return kit::FormatFloatShortest(v, 6); }

std::string UnsignedText(unsigned long long v) { return kit::Sprintf("0x%x", v); }

}  // namespace bm::common::pretty
