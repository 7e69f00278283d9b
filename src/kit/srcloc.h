// The caller's file and line, taken by a defaulted argument, for log lines at
// the SOURCE level. It stands in for std::source_location, which clang 14 (the
// fuzz build's compiler) cannot give with the GNU standard library of Debian 12.
#pragma once

namespace bm::kit {

struct SourceLocation {
  // Used as a defaulted argument, it names the call site.
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }

  const char* file = "";
  unsigned line = 0;  // 0: no location
};

}  // namespace bm::kit
