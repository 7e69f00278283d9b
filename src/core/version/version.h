// Three-part versions "major.minor.patch", each part 0..9999, kept in the
// normalised text form "%d.%d.%d". Values are plain data; any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace bm::core::version {

class Version {
 public:
  // The empty version (text ""); compares as 0.0.0.
  Version() = default;

  // Strict: exactly three '.'-separated integers (optional sign, leading
  // zeros allowed) in 0..9999. Error "invalid version string '<text>'".
  static kit::Result<Version> New(std::string_view text);
  // Lenient: cut at the first byte that is neither a digit nor '.', read at
  // most three parts, missing ones are 0 ("3.6.5-rc1" -> 3.6.5, "4.0" ->
  // 4.0.0). Error "invalid version string '<cut text>'".
  static kit::Result<Version> NewGeneric(std::string_view text);
  // New for constants; throws kit::Panic with the error when the text is bad.
  static Version Must(std::string_view text);

  // Replaces the value with New(text); on error the value stays unchanged.
  // With String, the operations of a custom option value.
  kit::Error Set(std::string_view text);
  const std::string& String() const { return text_; }

  // Each part zero-padded to `width` digits (4 when width < 1):
  // 3.6.5 -> "0003.0006.0005". Parts that do not read count as 0.
  std::string Padded(int width = 4) const;
  bool LessThan(const Version& other) const;

  friend bool operator==(const Version& a, const Version& b);

 private:
  explicit Version(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// -1, 0 or 1: the numeric order of major, then minor, then patch.
int Compare(const Version& a, const Version& b);

}  // namespace bm::core::version
