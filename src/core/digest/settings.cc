/*
 * Holds the process-wide settings that a Digest call reads as it starts: the length cap, the tag
 * delimiters and one column-strip expression per statement kind. Setters check or clamp their
 * input before storing it. Expressions are swapped under a mutex and handed out as shared
 * pointers, so a running digest keeps the one it fetched.
 */
#include <re2/re2.h>

#include <array>
#include <mutex>

#include "core/digest/digest.h"

namespace bm::core::digest {

namespace {

int64_t max_query_length = kMaxQueryLengthLimit;

constexpr std::array<std::string_view, 3> kKinds = {"insert", "select", "update"};

std::mutex strip_mu;
std::array<std::shared_ptr<const re2::RE2>, 3> strip;  // by index in kKinds; guarded by strip_mu

int KindIndex(std::string_view kind) {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

DelimitersFlag TagDelimiters;

void SetMaxQueryLength(int64_t length) {
  // The unsigned comparison also catches negatives: -1 becomes a huge value and so selects the
  // limit.
  max_query_length = static_cast<uint64_t>(length) > static_cast<uint64_t>(kMaxQueryLengthLimit)
                         ? kMaxQueryLengthLimit
                         : length;
}

int64_t MaxQueryLength() { return max_query_length; }

kit::Error DelimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return kit::Error("too many delimiters provided");
  text_ = std::string(text);
  // Pads to exactly two bytes, since Digest reads both separators by index; "=" becomes "= ".
  text_.resize(2, ' ');
  return {};
}

kit::Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& kinds) {
  std::vector<std::string> order = kinds;
  if (order.empty()) order.assign(kKinds.begin(), kKinds.end());
  for (const auto& kind : order) {
    int i = KindIndex(kind);
    if (i < 0) return kit::Error("unsupported verb: " + kind);
    std::shared_ptr<const re2::RE2> re;
    kit::Error err;
    if (!pattern.empty()) {
      auto compiled = std::make_shared<re2::RE2>(pattern, re2::RE2::Quiet);
      if (compiled->ok()) {
        re = std::move(compiled);
      } else {
        err = kit::Error(compiled->error());
      }
    }
    // An empty or invalid pattern stores null, clearing this kind; an error leaves later kinds
    // untouched, earlier ones already changed.
    std::lock_guard<std::mutex> g(strip_mu);
    strip[static_cast<size_t>(i)] = re;
    if (err) return err;
  }
  return {};
}

std::shared_ptr<const re2::RE2> ColumnStripRegexp(std::string_view kind) {
  int i = KindIndex(kind);
  if (i < 0) return nullptr;
  std::lock_guard<std::mutex> g(strip_mu);
  return strip[static_cast<size_t>(i)];
}

}  // namespace bm::core::digest
