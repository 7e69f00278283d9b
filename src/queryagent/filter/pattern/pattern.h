// The query-sample filter: a whitelist and a blacklist expression (RE2) over
// query texts. Built once at start-up; immutable afterwards, so any thread
// may read it.
#pragma once

#include <memory>
#include <string_view>

#include "kit/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace bm::queryagent::filter::pattern {

struct PatternFilter {
  std::shared_ptr<const re2::RE2> whitelist;  // null: every query
  std::shared_ptr<const re2::RE2> blacklist;  // null: no query

  // Whether a query of this text may be sampled: never when the blacklist
  // matches anywhere in it, else when there is no whitelist or it matches
  // anywhere.
  bool CanSample(std::string_view text) const;
};

// Compiles each non-empty pattern, the whitelist first. A compile error gives
// "Invalid whitelist pattern: <error>" or "Invalid blacklist pattern: <error>".
[[nodiscard]] kit::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);

}  // namespace bm::queryagent::filter::pattern
