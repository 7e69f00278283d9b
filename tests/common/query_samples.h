// A QuerySample with every field set, and comparisons of the records, for the
// tests of the record stream and the link.
#pragma once

#include <tuple>

#include "api-client/records.h"

namespace bm::api_client {

// Kept in the records' namespace so that argument-dependent lookup finds it when std::vector
// compares failed_rules.
inline bool operator==(const RuleResult& a, const RuleResult& b) {
  return std::tie(a.id, a.message) == std::tie(b.id, b.message);
}
inline bool operator==(const ExplainError& a, const ExplainError& b) {
  return std::tie(a.code, a.code_str, a.message) == std::tie(b.code, b.code_str, b.message);
}
// A field left out of this tuple could differ without any test noticing, so a new field has to be
// added here.
inline bool operator==(const QuerySample& a, const QuerySample& b) {
  auto fields = [](const QuerySample& s) {
    // The tuple holds references into the sample, so comparing copies nothing.
    return std::tie(s.query, s.database, s.user, s.origin, s.application_name, s.host, s.ts, s.latency, s.text,
                    s.truncated, s.sample_error, s.sample_warnings, s.plan, s.failed_rules, s.explain_error,
                    s.connection_id, s.internal, s.text_empty_reason);
  };
  return fields(a) == fields(b);
}

}  // namespace bm::api_client

namespace bm::common {

// Values differ from the defaults, because a field lost on the way would otherwise still compare
// equal.
inline api_client::QuerySample FullQuerySample() {
  api_client::QuerySample s;
  s.query = 0x1234567890abcdefULL;
  s.database = "shop";
  s.user = "app";
  s.origin = "10.0.0.7:51000";
  s.application_name = "checkout";
  s.host = 42;
  s.ts = 1600000000;
  s.latency = 0.0125;
  // The explicit length 6 keeps the NUL and the 0xFF byte; without it the text would end after
  // "find".
  s.text = std::string("find\0\xff", 6);
  s.truncated = true;
  s.sample_error = "too long";
  s.sample_warnings = 3;
  s.plan = R"({"Explain":{}})";
  s.failed_rules = {{"r1", "no index"}, {"r2", ""}};
  s.explain_error = api_client::ExplainError{-13, "Unauthorized", "not authorized"};
  s.connection_id = "conn77";
  s.internal = {{"a", std::string("\x01\x02")}, {"b", ""}};
  s.text_empty_reason = "policy";
  return s;
}

}  // namespace bm::common
