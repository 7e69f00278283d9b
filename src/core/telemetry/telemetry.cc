#include "core/telemetry/telemetry.h"

#include <array>

namespace bm::core::telemetry {

namespace {

// What each byte turns into: itself, its lower-case letter, or 0 for "replace
// by '_'". One table per form, built at compile time, keeps the scrub to one
// load and one branch per byte.
constexpr std::array<char, 256> MakeTable(bool keep_dot) {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; c++) t[c] = static_cast<char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<char>(c);
  t['?'] = '?';
  if (keep_dot) t['.'] = '.';
  return t;
}

constexpr std::array<char, 256> kNameTable = MakeTable(true);
constexpr std::array<char, 256> kComponentTable = MakeTable(false);

std::string Scrub(std::string_view text, const std::array<char, 256>& table) {
  std::string out(text.size(), '\0');
  size_t n = 0;
  for (unsigned char c : text) {
    char m = table[c];
    if (m != 0) {
      out[n++] = m;
    } else if (n != 0 && out[n - 1] != '_') {
      out[n++] = '_';
    }
  }
  out.resize(n);
  return out;
}

}  // namespace

void Sample::Put(std::string name, double value, uint8_t type) {
  Specimen s{name, value, type};
  Points.insert_or_assign(std::move(name), std::move(s));
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, sp] : Points) {
    out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  }
  return out;
}

std::string ScrubMetricName(std::string_view text) { return Scrub(text, kNameTable); }

std::string ScrubMetricNameComponent(std::string_view text) { return Scrub(text, kComponentTable); }

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!in_digits) {
      out += '?';
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace bm::core::telemetry
