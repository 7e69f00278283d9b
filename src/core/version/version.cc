/*
 * Splits version text at the dots, checks each part as a small bounded integer and joins the three
 * numbers again without signs or leading zeros. New and NewGeneric both end in that join, and Must
 * and Set go through New, so equality can compare the stored text directly. Ordering goes through
 * Padded, whose equal-width fields make a plain string comparison follow the numbers.
 */
#include "core/version/version.h"

#include <optional>

#include "kit/panic.h"

namespace bm::core::version {

namespace {

constexpr long kMaxPart = 9999;

// The '.'-separated parts of s, at most `max` of them; the count of all parts
// goes to *total.
size_t Parts(std::string_view s, std::string_view out[], size_t max, size_t* total) {
  // Counting goes on past max, so a caller can tell three parts from more. Empty parts count too:
  // "1..2" has three parts and an empty text has one.
  size_t n = 0;
  for (size_t start = 0;; start++) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n < max) out[n] = part;
    n++;
    if (dot == std::string_view::npos) break;
    start = dot;
  }
  *total = n;
  return n < max ? n : max;
}

// A base-10 integer in 0..kMaxPart; a sign is allowed only when `signed_ok`.
std::optional<int> ParsePart(std::string_view p, bool signed_ok) {
  bool negative = false;
  if (signed_ok && !p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return std::nullopt;
  long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > kMaxPart) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  // A minus sign is accepted only in front of zero: "-0" reads as 0, "-1" is refused.
  if (negative && v != 0) return std::nullopt;
  return static_cast<int>(v);
}

std::string Join(const int parts[3]) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

kit::Error Invalid(std::string_view text) {
  return kit::Error("invalid version string '" + std::string(text) + "'");
}

}  // namespace

kit::Result<Version> Version::New(std::string_view text) {
  std::string_view parts[3];
  size_t total = 0;
  Parts(text, parts, 3, &total);
  if (total != 3) return Invalid(text);
  int nums[3];
  for (int i = 0; i < 3; i++) {
    auto v = ParsePart(parts[i], true);
    if (!v) return Invalid(text);
    nums[i] = *v;
  }
  return Version(Join(nums));
}

kit::Result<Version> Version::NewGeneric(std::string_view text) {
  size_t cut = 0;
  while (cut < text.size() && ((text[cut] >= '0' && text[cut] <= '9') || text[cut] == '.')) cut++;
  std::string_view prefix = text.substr(0, cut);
  std::string_view parts[3];
  size_t total = 0;
  size_t n = Parts(prefix, parts, 3, &total);
  int nums[3] = {0, 0, 0};
  for (size_t i = 0; i < n; i++) {
    auto v = ParsePart(parts[i], false);
    if (!v) return Invalid(prefix);
    nums[i] = *v;
  }
  return Version(Join(nums));
}

Version Version::Must(std::string_view text) {
  auto v = New(text);
  if (!v.ok()) throw kit::Panic(v.error().message());
  return *v;
}

kit::Error Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v.ok()) return v.error();
  *this = *v;
  return {};
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  std::string_view parts[3];
  size_t total = 0;
  size_t n = Parts(text_, parts, 3, &total);
  std::string out;
  for (size_t i = 0; i < 3; i++) {
    int v = 0;
    if (i < n) {
      if (auto p = ParsePart(parts[i], true)) v = *p;
    }
    std::string digits = std::to_string(v);
    if (i > 0) out += '.';
    if (digits.size() < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
  }
  return out;
}

int Compare(const Version& a, const Version& b) {
  // Four digits hold the largest part, 9999, so text order equals numeric order: 3.10.0 becomes
  // 0003.0010.0000 and sorts after 0003.0009.0000.
  int c = a.Padded().compare(b.Padded());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool Version::LessThan(const Version& other) const { return Compare(*this, other) < 0; }

// This compares text, so the empty version is not equal to 0.0.0, although Compare returns 0 for
// that pair.
bool operator==(const Version& a, const Version& b) { return a.text_ == b.text_; }

}  // namespace bm::core::version
