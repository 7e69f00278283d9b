// Host tables for matching database endpoints against this machine. Fixed at
// build time; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::common {

// Texts that name this machine or any address: "localhost", "127.0.0.1",
// "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0".
bool IsWildcardHost(std::string_view host);
// "localhost", "127.0.0.1", "::1".
bool IsLoopbackHost(std::string_view host);
// The loopback hosts in order of preference: "127.0.0.1", "::1", "localhost".
const std::vector<std::string>& LoopbackList();

struct HostPortText {
  std::string host;
  std::string port;  // digits only, not range-checked
};
// The first match of "(.*):(\d+)" in the text (unanchored, RE2): the longest
// host before a colon that digits follow. Nothing is trimmed.
std::optional<HostPortText> MatchHostPort(std::string_view text);

}  // namespace bm::common
