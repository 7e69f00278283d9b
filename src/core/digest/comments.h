// Block comments met by the SQL text normaliser: skipping them, taking their
// name/value tags and gathering their bodies. Internal to the module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace bm::core::digest {

// What one normaliser call gathers from the block comments of its text, the
// statements after the first and the subqueries included.
struct CommentSink {
  char name_separator = '=';
  char pair_separator = ' ';
  bool collect = false;        // gather the bodies into `comments`
  bool digest_names = false;   // cut tag names before digit runs
  bool digest_values = false;  // cut tag values before digit runs
  std::vector<Tag> tags;
  // Empty, or "/* " followed by the bodies, each followed by at least one
  // space; the caller closes it with "*/".
  std::string comments;
};

struct SkippedComment {
  size_t length = 0;              // the comment and the whitespace after it
  bool followed_by_space = false;
};

// Skips the block comment at the start of `text` (which begins with "/*"); an
// unterminated one runs to the end of `text` and gives no tags.
SkippedComment SkipBlockComment(std::string_view text, CommentSink& sink);

// Normalises a tag name or value in place. Normal mode: letters lowered,
// digits and '_' kept, every run of other bytes one '_' (none at the start).
// Digest mode: cut before the digit or hex run that makes values differ,
// leaving a trailing '_' as the mark; empty when nothing stable is left.
void DigestValue(std::string& value, bool digest_mode);

}  // namespace bm::core::digest
