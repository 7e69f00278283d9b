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
#include <optional>
#include <span>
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

// The switches of one normaliser call, a set of bits.
class SqlDigestFlags {
 public:
  constexpr SqlDigestFlags() = default;
  constexpr explicit SqlDigestFlags(uint32_t bits) : bits_(bits) {}
  constexpr uint32_t bits() const { return bits_; }
  // Whether any bit of `f` is set here.
  constexpr bool Has(SqlDigestFlags f) const { return (bits_ & f.bits_) != 0; }
  constexpr SqlDigestFlags operator|(SqlDigestFlags f) const { return SqlDigestFlags(bits_ | f.bits_); }
  constexpr bool operator==(const SqlDigestFlags&) const = default;
  // The names of the named bits that are set, joined by " | " in a fixed
  // order; the tag, comment and length bits have no name.
  std::string String() const;

 private:
  uint32_t bits_ = 0;
};

// Dialects: without kMysql the common rules, which suit PostgreSQL and CQL.
inline constexpr SqlDigestFlags kMysql{0x2};
inline constexpr SqlDigestFlags kPgsql{0x4};
inline constexpr SqlDigestFlags kCstar{0x8};
inline constexpr SqlDigestFlags kAnsiQuotes{0x10};  // "..." names an identifier, never a literal
// Clause reductions: always, or only when the text was cut at the length limit.
inline constexpr SqlDigestFlags kStripSelectColumns{0x20};
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate{0x40};
inline constexpr SqlDigestFlags kStripUpdateColumns{0x80};
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate{0x100};
inline constexpr SqlDigestFlags kStripInsertColumns{0x200};
inline constexpr SqlDigestFlags kStripSelectTablesAlways{0x8000};
inline constexpr SqlDigestFlags kStripSelectTablesOnTruncate{0x10000};
inline constexpr SqlDigestFlags kStripConditions{0x20000};
inline constexpr SqlDigestFlags kStripConditionsOnTruncate{0x40000};
// Comment tags: names and values cut before their varying digit runs.
inline constexpr SqlDigestFlags kDigestTagNames{0x400};
inline constexpr SqlDigestFlags kDigestTagValues{0x800};
// Gather the bodies of block comments.
inline constexpr SqlDigestFlags kCollectComments{0x1000};
// Normalise the whole text, whatever MaxQueryLength() says.
inline constexpr SqlDigestFlags kNoLengthLimit{0x2000};
// End the digest at the first top-level ";".
inline constexpr SqlDigestFlags kTruncateMultiStmt{0x4000};

struct DigestOptions {
  // Replaces the process-wide TagDelimiters for this call when exactly two
  // bytes long; any other length is ignored.
  std::string_view delimiters;
  // The most input bytes normalised (see SetMaxQueryLength for the range);
  // unset: MaxQueryLength().
  std::optional<int64_t> max_input_length;
};

struct DigestResult {
  // The normalised statement: the front of the caller's buffer.
  std::string_view digest;
  // Its first keyword in lower case ("select", "with", ...); may be empty.
  std::string verb;
  // The name/value pairs of its block comments, in the order found.
  std::vector<Tag> tags;
  // With kCollectComments: the bodies of its block comments as one block
  // comment ("/* a b */"), or empty when there were none.
  std::string comments;
  // The digest covers less than the text: it was longer than the length
  // limit, or kTruncateMultiStmt dropped the statements after the first.
  bool truncated = false;
};

// Normalises one SQL statement (or several, separated by ";"): literals become
// "?", names are lower-cased with their digit runs folded, whitespace and line
// comments go, value lists collapse, and the flags choose further reductions.
//
// Works in place: the digest is written over the front of `text`, never
// longer than it, and the rest of `text` is left in no particular state.
// Callers that still need the text pass a copy. Never fails; may run on many
// threads at once on different buffers.
DigestResult Digest(std::span<char> text, SqlDigestFlags flags, const DigestOptions& options = {});

// The first keyword of a digest: after any "/*!...*/" blocks, whitespace and
// "(", the run of a-z and '_' (not starting with '_'); empty when a byte above
// '~' follows that run.
std::string GetVerb(std::string_view digest);

// Sets the column-stripping expression (RE2) of each statement kind in order
// ("insert", "select", "update"; none given: all three). An empty pattern
// clears the kind's expression. A pattern that does not compile clears that
// kind's expression and is returned at once, later kinds untouched; a kind
// outside the three gives "unsupported verb: <kind>".
[[nodiscard]] kit::Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& kinds = {});
// The expression of a kind; null when none is set.
std::shared_ptr<const re2::RE2> ColumnStripRegexp(std::string_view kind);

}  // namespace bm::core::digest
