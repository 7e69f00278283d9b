// The JSON records exchanged with the service. Plain data; their JSON forms
// (keys, order, omissions) are fixed in records.cc. 64-bit ids marked "as
// text" travel as decimal strings, byte lists as standard base64.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace bm::api_client {

// An event for the service; also the content of fault files and of the event queue.
struct Event {
  uint32_t start = 0;        // "start", Unix seconds
  std::string uuid = {};          // "uuid"
  uint64_t host = 0;         // "host", a JSON number
  std::string type = {};          // "type", e.g. "Agent Startup"
  std::string category = {};      // "category", omitted when empty
  std::string group = {};         // "group"; Events.Create sends "system" when empty
  std::string metric = {};        // "metric"
  double duration = 0;       // "duration"
  std::string level = {};         // "level"
  double score = 0;          // "score"
  uint64_t digest = 0;       // "digest", query id as text
  std::string message = {};       // "message"
  std::string meta = {};          // "meta"
  std::string action = {};        // "action", omitted when empty
  uint32_t alert = 0;        // "alert", omitted when 0
  bool internal = false;     // "internal", omitted when false
  bool resolved = false;     // "resolved", omitted when false
};

struct RuleResult {
  std::string id = {};       // "id"
  std::string message = {};  // "message", omitted when empty
};

struct ExplainError {
  int64_t code = 0;      // "code"
  std::string code_str = {};  // "codeStr"
  std::string message = {};   // "message"
};

// One sampled query.
struct QuerySample {
  uint64_t query = 0;               // "query", as text
  std::string database = {};             // "db"
  std::string user = {};                 // "user"
  std::string origin = {};               // "origin"
  std::string application_name = {};     // "applicationName"
  uint64_t host = 0;                // "host", a JSON number
  uint32_t ts = 0;                  // "ts"
  double latency = 0;               // "latency"
  std::optional<std::string> text = {};  // "text", base64; null when missing
  bool truncated = false;           // "truncated"
  std::string sample_error = {};         // "sampleerror", omitted when empty
  uint32_t sample_warnings = 0;     // "samplewarnings", omitted when 0
  std::optional<std::string> plan = {};  // "plan", a JSON string; omitted when unset
  std::vector<RuleResult> failed_rules = {};        // "FailedRules", null when empty
  std::optional<ExplainError> explain_error = {};   // "explainError", omitted when none
  std::string connection_id = {};                   // "connectionId", omitted when empty
  std::map<std::string, std::string> internal = {};  // never written as JSON (local link only)
  std::string text_empty_reason = {};                // "textEmptyReason", omitted when empty
};

// One normalised query digest.
struct Query {
  uint64_t id = 0;      // "id", as text
  uint32_t created = 0;  // "created"
  std::string type = {};     // "type"
  std::string digest = {};   // "digest"
};

struct AgentTaskStatus {
  std::string name = {};    // "name"
  std::string status = {};  // "status"
  std::string event = {};   // "event"
  uint32_t ts = 0;     // "ts"
};

// The check-in body.
struct AgentStatus {
  int64_t pid = 0;        // "pid"
  std::string version = {};    // "version"
  uint32_t started = 0;   // "started"
  std::string sha = {};        // "sha"
  uint32_t ts = 0;        // "ts"
  std::vector<AgentTaskStatus> tasks;  // "tasks" ([] when empty)
};

struct AgentFeature {
  std::string name = {};         // "name"
  std::string description = {};  // "description"
  std::string state = {};        // "state"
  std::string severity = {};     // "severity"
  std::string state_extra = {};  // "extra"
  std::map<std::string, std::string> attributes = {};  // "attributes", omitted when empty
  uint32_t ts = 0;          // "ts"
};

// A check result.
struct Assert {
  uint64_t id = 0;               // "id"
  uint64_t host = 0;             // "host"
  uint32_t assert_type = 0;      // "assertType"
  uint32_t check_ts = 0;         // "checkTs"
  uint32_t last_seen = 0;        // "lastSeen"
  bool passed = false;           // "passed"
  uint8_t suppressed = 0;        // "suppressed"
  uint32_t user_suppressed = 0;  // "userSuppressed"
  std::string condition = {};         // "condition"
  std::string message = {};           // "message"
  std::string severity = {};          // "severity"
  uint64_t objects_id = 0;       // "objectsID", omitted when 0
  std::string objects = {};           // "objects": raw JSON inserted unchanged, omitted when empty
};

// The service's host record.
struct Host {
  uint64_t id = 0;
  std::string uuid = {};
  uint32_t created = 0, updated = 0, deleted = 0, last_seen = 0;
  uint64_t parent = 0;
  uint64_t cluster = 0;
  std::string name = {};
  std::vector<std::string> bindings = {};
  std::string type = {};
  std::string description = {};
  int64_t status = 0;
  std::vector<std::string> tags = {};  // each tag's raw JSON text
  std::string os = {};
  std::string arch = {};
  std::map<std::string, std::string> options = {};
  std::map<std::string, std::string> credentials = {};
  uint32_t discovered = 0;
};

// Properties sent with Hosts.ModifyProperties; only the set ones are written,
// under "Tags" and "Description".
struct HostProperties {
  std::optional<std::vector<std::string>> tags = {};
  std::optional<std::string> description = {};
};

// One option in the report of the effective options.
struct ConfigElem {
  std::string value = {};       // "value"
  std::string source = {};      // "source", omitted when empty
  bool sensitive = false;  // "sensitive", omitted when false
};

// JSON forms, for the modules that store or read these records elsewhere.
// An event is written as the fault files of sibling agents hold it (see
// codec::DumpPortable), with an infinite score or duration as the largest
// finite number of its sign.
[[nodiscard]] kit::Result<std::string> EventToJson(const Event& event);
[[nodiscard]] kit::Result<Event> EventFromJson(std::string_view json);
[[nodiscard]] kit::Result<std::string> QuerySampleToJson(const QuerySample& sample);

}  // namespace bm::api_client
