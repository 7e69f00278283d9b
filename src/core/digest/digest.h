// The SQL text normaliser and its process-wide settings.
//
// The settings (the longest query text it handles, the tag delimiters and the
// column-stripping expressions per statement kind) are applied once from the
// options by the main task during start-up, before any worker runs, and read
// freely afterwards (the strip expressions are also guarded by a lock).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "kit/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace bm::core::digest {

// The largest query-text length a setting can give.
inline constexpr int64_t kMaxQueryLengthLimit = 2147483583;

// Stores `max-digest-length`: a value above kMaxQueryLengthLimit when read as
// an unsigned number (every negative value included) becomes that limit.
// Until it is called the limit is kMaxQueryLengthLimit.
void SetMaxQueryLength(int64_t length);
int64_t MaxQueryLength();

// The value type of the option `tag-delimiters`: two bytes, the one between a
// tag's name and value and the one between tags.
class DelimitersFlag : public config::Value {
 public:
  // Refuses a text longer than 2 bytes with "too many delimiters provided";
  // stores a shorter one padded with blanks on the right. Lengths are counted
  // in bytes, so one two-byte character gives the two delimiters.
  kit::Error Set(std::string_view text) override;
  std::string String() const override { return text_; }
  // Always two bytes.
  std::string_view text() const { return text_; }

 private:
  std::string text_ = "= ";
};

// The process-wide tag delimiters, bound to the option `tag-delimiters`.
extern DelimitersFlag TagDelimiters;

// A name/value pair from a block comment of a query, such as app=web in
// "/* app=web */", both normalised.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// Sets the column-stripping expression (RE2) of each statement kind in order
// ("insert", "select", "update"; none given: all three). An empty pattern
// clears the kind's expression. A pattern that does not compile clears that
// kind's expression and is returned at once, later kinds untouched; a kind
// outside the three gives "unsupported verb: <kind>".
[[nodiscard]] kit::Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& kinds = {});
// The expression of a kind; null when none is set.
std::shared_ptr<const re2::RE2> ColumnStripRegexp(std::string_view kind);

}  // namespace bm::core::digest
