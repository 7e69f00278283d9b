// The SQL text normaliser on arbitrary text. The first four bytes give the
// flags, the next two the length limit (0xFFFF: none), the next two the tag
// delimiters of the call, the next one the column-strip expressions (set
// afresh for every input); the rest is the text, in a buffer of exactly its
// size so that a write past it is caught. The results must keep their shape.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/digest/digest.h"

namespace digest = bm::core::digest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 9;
  if (size < kHeader) return 0;
  uint32_t bits;
  std::memcpy(&bits, data, 4);
  const int limit = data[4] | (data[5] << 8);
  const std::string_view delimiters(reinterpret_cast<const char*>(data + 6), 2);
  // Two bits per statement kind: none, or one of three expressions.
  static const char* const kExpressions[] = {"", "from t", "values|set", "[?]"};
  static const char* const kKinds[] = {"insert", "select", "update"};
  // Compiled again only when the choice changes, so that the sanitizer's
  // quarantine is not flooded with freed expressions.
  static int chosen = -1;
  if ((data[8] & 63) != chosen) {
    chosen = data[8] & 63;
    for (int k = 0; k < 3; ++k) {
      if (digest::SetColumnStripRegexp(kExpressions[(chosen >> (2 * k)) & 3], {kKinds[k]})) std::abort();
    }
  }
  const size_t n = size - kHeader;
  auto text = std::make_unique_for_overwrite<char[]>(n);
  if (n > 0) std::memcpy(text.get(), data + kHeader, n);

  digest::DigestOptions options;
  options.delimiters = delimiters;
  options.max_input_length = limit == 0xFFFF ? digest::kMaxQueryLengthLimit : limit % 512;
  const auto got = digest::Digest({text.get(), n}, digest::SqlDigestFlags(bits), options);

  if (got.digest.size() > n || (n > 0 && got.digest.data() != text.get())) std::abort();
  for (size_t i = 0; i < got.verb.size(); ++i) {
    const char c = got.verb[i];
    if (!((c >= 'a' && c <= 'z') || (c == '_' && i > 0))) std::abort();
  }
  const std::string_view comments = got.comments;
  if (!comments.empty() && (comments.substr(0, 3) != "/* " || comments.size() < 5 || comments.substr(comments.size() - 2) != "*/")) {
    std::abort();
  }
  if (!digest::SqlDigestFlags(bits).Has(digest::kCollectComments) && !comments.empty()) std::abort();
  return 0;
}
