#include "core/digest/comments.h"

#include "core/digest/bytes.h"

namespace bm::core::digest {

namespace {

using bytes::IsDigit;
using bytes::IsWhitespace;
using bytes::IsWordByte;

void Collect(std::string_view body, std::string& out) {
  if (out.empty()) out = "/* ";
  out.append(body);
  if (out.back() != ' ') out.push_back(' ');
}

// Takes the name/value pairs of one comment body in order. Every pass moves
// `pos` forward, whatever the separators are (both may be the same byte).
void TakeTags(std::string_view body, CommentSink& sink) {
  std::string_view region = body;
  if (IsWhitespace(region.back())) region.remove_suffix(1);
  size_t pos = 0;
  while (pos < region.size()) {
    size_t sep = region.find(sink.name_separator, pos);
    if (sep == std::string_view::npos || sep == pos) return;
    size_t name_start = sep;
    while (name_start > pos && IsWordByte(region[name_start - 1])) --name_start;
    if (name_start == sep) {
      pos = sep + 1;
      continue;
    }
    if (sep + 1 < region.size() && region[sep + 1] == sink.name_separator) {
      pos = sep + 2;
      continue;
    }
    size_t value_start = sep + 1;
    size_t value_end = region.find(sink.pair_separator, value_start);
    if (value_end == std::string_view::npos) value_end = region.size();
    if (value_end == value_start) {
      pos = value_start;
      continue;
    }
    Tag tag{std::string(region.substr(name_start, sep - name_start)),
            std::string(region.substr(value_start, value_end - value_start))};
    DigestValue(tag.Name, sink.digest_names);
    if (!tag.Name.empty()) {
      DigestValue(tag.Value, sink.digest_values);
      if (!tag.Value.empty()) sink.tags.push_back(std::move(tag));
    }
    pos = value_end + 1;
  }
}

void NormalValue(std::string& v) {
  size_t out = 0;
  for (char c : v) {
    if (IsDigit(c) || bytes::IsLower(c) || c == '_') {
      v[out++] = c;
    } else if (bytes::IsUpper(c)) {
      v[out++] = bytes::ToLower(c);
    } else if (out > 0 && v[out - 1] != '_') {
      v[out++] = '_';
    }
  }
  v.resize(out);
}

// Digest mode. Over the leading run of letters, digits, '_', ':' and '='
// (letters lowered, ':' and '=' made '_'): n its length, first_digit the
// index of its first digit, hex_run the start of the hex run that reaches its
// end ('_' does not break that run, a letter g-z does); -1 for "none".
void DigestModeValue(std::string& v) {
  ptrdiff_t n = 0, first_digit = -1, hex_run = -1;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = bytes::ToLower(v[i]);
    if (c == ':' || c == '=') c = '_';
    if (c == '_') {
    } else if (IsDigit(c)) {
      if (first_digit < 0) first_digit = static_cast<ptrdiff_t>(i);
      if (hex_run < 0) hex_run = static_cast<ptrdiff_t>(i);
    } else if (c >= 'a' && c <= 'f') {
      if (hex_run < 0) hex_run = static_cast<ptrdiff_t>(i);
    } else if (c >= 'g' && c <= 'z') {
      hex_run = -1;
    } else {
      break;
    }
    v[i] = c;
    n = static_cast<ptrdiff_t>(i) + 1;
  }
  if (n == 0 || first_digit == 0 || (hex_run == 0 && v.size() > 3)) {
    v.clear();
    return;
  }
  ptrdiff_t cut;
  if (first_digit < 0) {
    cut = (hex_run < 1 || n - hex_run < 4) ? n : hex_run;
  } else {
    cut = (hex_run > 0 && hex_run < first_digit) ? hex_run : first_digit;
  }
  auto c = static_cast<size_t>(cut);
  if (c == v.size()) return;
  if (v[c - 1] != '_') {
    v[c] = '_';
    ++c;
  }
  v.resize(c);
}

}  // namespace

SkippedComment SkipBlockComment(std::string_view text, CommentSink& sink) {
  size_t close = text.find("*/", 2);
  if (close == std::string_view::npos) {
    if (sink.collect && text.size() > 2) Collect(text.substr(2), sink.comments);
    return {text.size(), false};
  }
  std::string_view body = text.substr(2, close - 2);
  if (sink.collect && !body.empty()) Collect(body, sink.comments);
  if (body.size() > 2) TakeTags(body, sink);
  size_t end = close + 2;
  size_t space = bytes::SkipWhitespace(text.substr(end));
  return {end + space, space > 0};
}

void DigestValue(std::string& value, bool digest_mode) {
  if (digest_mode) {
    DigestModeValue(value);
  } else {
    NormalValue(value);
  }
}

}  // namespace bm::core::digest
