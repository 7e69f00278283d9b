// QuerySample: one sampled query, as the query agent sends it over the local
// link and as the agent uploads it to the service; with the records and
// values it carries. Plain data: no behaviour, no locks; copy freely.
//
// Stream field names (the local link matches fields by them) are given in
// common/recordstream.h; the service's JSON keys belong to the API client.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bm::common {

using Bytes = std::vector<std::uint8_t>;

// A value of any basic kind, or a list of one, tagged with its type name:
// "bool", "string", "int", "int8" ... "int64", "uint", "uint8" ... "uint64",
// "uintptr", "float32", "float64", "complex64", "complex128", or "[]" and one
// of these ("[]uint8" is a byte list). Signed kinds are held as int64_t,
// unsigned ones as uint64_t, floats as double; the name keeps the width.
// An empty name means no value.
struct AnyValue {
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::complex<double>,
                             std::string, Bytes, std::vector<bool>, std::vector<std::int64_t>,
                             std::vector<std::uint64_t>, std::vector<double>, std::vector<std::complex<double>>,
                             std::vector<std::string>>;
  std::string type_name;
  Value value;

  bool empty() const { return type_name.empty(); }
  bool operator==(const AnyValue&) const = default;
};

struct RuleResult {
  std::string id;
  std::string message;
  bool operator==(const RuleResult&) const = default;
};

struct ExplainError {
  std::int64_t code = 0;
  std::string code_str;
  std::string message;
  bool operator==(const ExplainError&) const = default;
};

struct QuerySample {
  std::uint64_t query = 0;  // query id
  std::string database;
  std::string user;
  std::string origin;
  std::string application_name;
  std::uint64_t host = 0;  // host id
  std::uint32_t ts = 0;    // Unix seconds
  double latency = 0;
  Bytes text;
  bool truncated = false;
  std::string sample_error;
  std::uint32_t sample_warnings = 0;
  AnyValue plan;
  std::vector<RuleResult> failed_rules;
  std::optional<ExplainError> explain_error;
  std::string connection_id;
  std::map<std::string, Bytes> internal;  // travels only over the local link
  std::string text_empty_reason;

  bool operator==(const QuerySample&) const = default;
};

}  // namespace bm::common
