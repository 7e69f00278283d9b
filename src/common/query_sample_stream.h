// How the service's QuerySample record (and the records inside it) travels
// on the link's record stream, so that the query-sample reader can read it
// with a RecordReader. Field names and order are the stream's; the query
// agent's writer lists them this way.
//
// Only the record types of api-client/records.h are used here (plain data, no
// functions), so this needs no link to the API client.
#pragma once

#include "api-client/records.h"
#include "common/recordstream.h"

namespace bm::common {

template <>
struct StreamRecord<api_client::RuleResult> {
  static constexpr std::string_view kName = "RuleResult";
  static constexpr auto kFields =
      std::make_tuple(Field("Id", &api_client::RuleResult::id), Field("Message", &api_client::RuleResult::message));
};

template <>
struct StreamRecord<api_client::ExplainError> {
  static constexpr std::string_view kName = "ExplainError";
  static constexpr auto kFields = std::make_tuple(Field("Code", &api_client::ExplainError::code),
                                                  Field("CodeStr", &api_client::ExplainError::code_str),
                                                  Field("Message", &api_client::ExplainError::message));
};

// Text travels as a byte list, Plan as an interface value (see
// InterfaceTextCodec: a plan that is not a text arrives as its JSON text),
// Internal as a map of texts to byte lists.
template <>
struct StreamRecord<api_client::QuerySample> {
  using S = api_client::QuerySample;
  static constexpr std::string_view kName = "QuerySample";
  static constexpr auto kFields = std::make_tuple(
      Field("Query", &S::query), Field("Database", &S::database), Field("User", &S::user),
      Field("Origin", &S::origin), Field("ApplicationName", &S::application_name), Field("Host", &S::host),
      Field("Ts", &S::ts), Field("Latency", &S::latency), FieldAs<BytesCodec>("Text", &S::text),
      Field("Truncated", &S::truncated), Field("SampleError", &S::sample_error),
      Field("SampleWarnings", &S::sample_warnings), FieldAs<InterfaceTextCodec>("Plan", &S::plan),
      Field("FailedRules", &S::failed_rules), Field("ExplainError", &S::explain_error),
      Field("ConnectionId", &S::connection_id), FieldAs<BytesMapCodec>("Internal", &S::internal),
      Field("TextEmptyReason", &S::text_empty_reason));
};

}  // namespace bm::common
