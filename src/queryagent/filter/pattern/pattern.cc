/*
 * Compiles two optional RE2 expressions and tests query texts against them, the blacklist
 * overriding the whitelist.
 */
#include "queryagent/filter/pattern/pattern.h"

#include <re2/re2.h>

#include <string>

namespace bm::queryagent::filter::pattern {

namespace {

kit::Error Compile(std::string_view text, std::string_view what, std::shared_ptr<const re2::RE2>& out) {
  // Leaves `out` null, which CanSample takes as no restriction from this pattern.
  if (text.empty()) return {};
  // Quiet stops RE2 from logging a bad pattern itself; the error goes to the caller instead.
  auto re = std::make_shared<re2::RE2>(text, re2::RE2::Quiet);
  if (!re->ok()) return kit::Error("Invalid " + std::string(what) + " pattern: " + re->error());
  out = std::move(re);
  return {};
}

}  // namespace

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist && re2::RE2::PartialMatch(text, *blacklist)) return false;
  return !whitelist || re2::RE2::PartialMatch(text, *whitelist);
}

kit::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist) {
  PatternFilter f;
  if (auto err = Compile(whitelist, "whitelist", f.whitelist)) return err;
  if (auto err = Compile(blacklist, "blacklist", f.blacklist)) return err;
  return f;
}

}  // namespace bm::queryagent::filter::pattern
