// A QuerySample with every field set, for the tests of the record stream and
// the link.
#pragma once

#include "common/query_sample.h"

namespace bm::common {

inline QuerySample FullQuerySample() {
  QuerySample s;
  s.query = 0x1234567890abcdefULL;
  s.database = "shop";
  s.user = "app";
  s.origin = "10.0.0.7:51000";
  s.application_name = "checkout";
  s.host = 42;
  s.ts = 1600000000;
  s.latency = 0.0125;
  s.text = Bytes{'f', 'i', 'n', 'd', 0, 0xff};
  s.truncated = true;
  s.sample_error = "too long";
  s.sample_warnings = 3;
  s.plan = AnyValue{"string", std::string(R"({"Explain":{}})")};
  s.failed_rules = {{"r1", "no index"}, {"r2", ""}};
  s.explain_error = ExplainError{-13, "Unauthorized", "not authorized"};
  s.connection_id = "conn77";
  s.internal = {{"a", Bytes{1, 2}}, {"b", Bytes{}}};
  s.text_empty_reason = "policy";
  return s;
}

}  // namespace bm::common
