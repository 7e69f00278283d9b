/*
 * Compares host texts with fixed tables and splits host from port by pattern. Matching is exact
 * and case-sensitive, with no name lookup, so "LOCALHOST" is not found.
 */
#include "common/hosts.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace bm::common {

namespace {

constexpr std::array<std::string_view, 10> kWildcardHosts = {
    "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "::1"};

const RE2& HostPortPattern() {
  static const RE2* re = new RE2("(.*):(\\d+)");  // leaked: read by any task until exit
  return *re;
}

}  // namespace

bool IsWildcardHost(std::string_view host) {
  return std::find(kWildcardHosts.begin(), kWildcardHosts.end(), host) != kWildcardHosts.end();
}

bool IsLoopbackHost(std::string_view host) {
  return std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) != kLoopbackHosts.end();
}

const std::vector<std::string>& LoopbackList() {
  // The order matters to callers here, unlike in the lookup table above.
  static const auto* list = new std::vector<std::string>{"127.0.0.1", "::1", "localhost"};
  return *list;
}

std::optional<HostPortText> MatchHostPort(std::string_view text) {
  std::string host, port;
  // The greedy host part takes all but the last usable colon: "::1:5432" gives "::1" and "5432",
  // and a bare "::1" gives ":" and "1".
  if (!RE2::PartialMatch(text, HostPortPattern(), &host, &port)) return std::nullopt;
  return HostPortText{std::move(host), std::move(port)};
}

}  // namespace bm::common
