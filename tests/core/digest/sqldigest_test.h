// Runs the SQL normaliser over a copy of a text, for the digest tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace bm::core::digest::testing {

struct Normalised {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;
  bool truncated = false;
};

// Flags as given (tests add kCollectComments where they want it); no length
// limit unless `max_length` is given, whatever the process-wide setting. The
// text goes in a buffer of its exact size, so that the sanitizer sees any
// write past it.
inline Normalised Normalise(std::string_view text, SqlDigestFlags flags, int64_t max_length = kMaxQueryLengthLimit,
                            std::string_view delimiters = {}) {
  auto buffer = std::make_unique_for_overwrite<char[]>(text.size());
  if (!text.empty()) std::memcpy(buffer.get(), text.data(), text.size());
  DigestResult got = Digest({buffer.get(), text.size()}, flags, {delimiters, max_length});
  return {std::string(got.digest), got.verb, got.tags, got.comments, got.truncated};
}

}  // namespace bm::core::digest::testing
