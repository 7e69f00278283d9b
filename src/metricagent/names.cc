// Small rules of the framework: metric names of database objects, query ids,
// the bounds of derived settings, and the shared policy state.
#include <re2/re2.h>

#include <mutex>

#include "checkin/checkin.h"
#include "common/aggregator/aggregator.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/dbagent.h"
#include "metricagent/metricagent.h"

namespace bm::metricagent {

namespace {

// Decodes the UTF-8 character that starts at s[i]; false when malformed.
bool DecodeAt(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t extra;
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
  } else {
    return false;
  }
  // The last byte sits at i + extra, so a character cut off by the end of the text counts as
  // malformed.
  if (i + extra >= s.size()) return false;
  // Keeps only the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 further bytes.
  // E2 80 83 starts as 2, becomes 0x80 and then 0x2003, a space.
  cp = c & (0x3Fu >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  len = extra + 1;
  return true;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white space that ends `s` (whole characters only).
size_t TrailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to a possible lead byte, at most four bytes in all, the
    // longest UTF-8 form.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    uint32_t cp;
    size_t len;
    // The decoded character must end exactly at `end`; otherwise stray bytes follow it and
    // trimming stops there.
    if (!DecodeAt(s, start, cp, len) || start + len != end || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return s.size() - end;
}

// Malformed bytes are not white space, so they stop the trimming at either end and stay in the
// result. Text made only of spaces is used up by the first loop.
std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len;
    if (!DecodeAt(s, i, cp, len) || !IsUnicodeSpace(cp)) break;
    i += len;
  }
  s.remove_prefix(i);
  s.remove_suffix(TrailingSpace(s));
  return s;
}

// Takes digits only, with no sign, prefix or spaces; letters count only in base 16.
kit::Result<uint64_t> ParseUnsigned(std::string_view text, int base) {
  if (text.empty()) return kit::Error("invalid query id \"\"");
  uint64_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
    if (d < 0) return kit::Error("invalid query id \"" + std::string(text) + "\"");
    // Checks before multiplying, since unsigned overflow would wrap silently. In base 10,
    // 1844674407370955161 may still take the digit 5, which gives UINT64_MAX, but not 6.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return kit::Error("query id out of range \"" + std::string(text) + "\"");
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::string ObjectNameToMetricComponent(std::string_view name) {
  std::string out = core::telemetry::ScrubMetricNameComponent(TrimSpace(name));
  if (dbagent::DigestMetrics) out = core::telemetry::DigestNumbers(out);
  // Comes last, so a name emptied by trimming or scrubbing still gives a component.
  if (out.empty()) out = "_";
  return out;
}

// "10" reads as 10, but "0000000000000010" as 16, because the length of 16 is tested first. "ff"
// fails as decimal and gives 255. "0" goes on to the hexadecimal reading and is still 0.
kit::Result<uint64_t> ParseQueryID(std::string_view text) {
  if (text.size() == 16) return ParseUnsigned(text, 16);
  auto dec = ParseUnsigned(text, 10);
  if (dec.ok() && *dec != 0) return dec;
  return ParseUnsigned(text, 16);
}

SampleLengths BoundSampleLengths(SampleLengths in) {
  auto bound = [](int64_t v) { return v < 1 || v > kMaxSampleLengthLimit ? kMaxSampleLengthLimit : v; };
  // Both are bounded before they are compared: {0, 100} becomes {63488, 100}, then {63488, 63488},
  // while {1000, 2000} stays as it is.
  SampleLengths out{bound(in.max), bound(in.important)};
  if (out.important < out.max) out.important = out.max;
  return out;
}

std::string ExpandCredentialsFile(std::string_view name, uint64_t host_id, std::string_view host_type) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // cannot loop for ever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  return replace_all(replace_all(std::string(name), "%h", std::to_string(host_id)), "%t", host_type);
}

bool ValidHostTag(std::string_view tag) {
  // Compiled once, on the first call. The "+" makes an empty tag invalid.
  static const re2::RE2 host_tags_pattern("^[0-9A-Za-z#_,-]+$");
  return re2::RE2::FullMatch(tag, host_tags_pattern);
}

void QueryIdWhitelist::Set(uint64_t id, bool allowed) {
  std::unique_lock<std::shared_mutex> g(mu_);
  ids_[id] = allowed;
}

bool QueryIdWhitelist::Get(uint64_t id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // Uses find, because operator[] would insert missing ids, a write that the shared lock does not
  // allow.
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

QueryIdWhitelist& SampleTextWhitelistIds() {
  static QueryIdWhitelist ids;
  return ids;
}

common::AtomicBool& DynamicSampling() {
  static common::AtomicBool flag;
  return flag;
}

void SendToAggregator(const std::string& agent_name, kit::ChanPtr<core::telemetry::Sample> samples,
                      kit::ChanPtr<int> exited) {
  // Captures by value, since the task may run after the caller's agent_name is gone.
  GoRobust([agent_name, samples, exited] {
    common::aggregator::SendToAggregator(AggrUri.Items(), AggrBinProto, agent_name, samples, exited,
                                         [](const std::string& name) -> std::function<void()> {
                                           // The returned function holds the check-in state, so
                                           // whoever calls it ends the entry begun here.
                                           auto state = checkin::Start(name);
                                           return [state] { (void)state->Exit(); };
                                         });
  });
}

void GoRobust(std::function<void()> fn) {
  // Reads the options at each call; a task already started keeps those it was given.
  robustly::Go(std::move(fn), RobustOptions());
}

}  // namespace bm::metricagent
