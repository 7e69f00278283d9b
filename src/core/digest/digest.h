// The SQL text normaliser's process-wide settings, applied once at start-up
// from the options: the longest query text it handles, the tag delimiters and
// the column-stripping expressions per statement kind.
//
// Written by the main task during start-up, before any worker runs; read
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
void SetMaxQueryLength(int64_t length);
int64_t MaxQueryLength();

// The value type of the option `tag-delimiters`: two characters, the
// delimiter between name and value and the one between tags.
class DelimitersFlag : public config::Value {
 public:
  // Refuses a text longer than 2 characters with "too many delimiters
  // provided"; stores a shorter one padded with blanks on the right.
  kit::Error Set(std::string_view text) override;
  std::string String() const override { return text_; }

 private:
  std::string text_ = "= ";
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
