/*
 * Converts records to JSON text and JSON text back to records. Writing has two steps: ToJson
 * builds an ordered value, then Dump or DumpPortable refuses NaN and infinity, repairs invalid
 * UTF-8 and produces the text. Reading starts with ParseOne, after which a Reader takes the fields
 * one by one, leaves a field it cannot accept and remembers the first error. The caller has to ask
 * the Reader for that error after the last field, since the record alone does not show it. The
 * field names written for an event are the ones read back, so both lists must change together.
 */
#include "api-client/json_codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "kit/fmt.h"
#include "kit/utf8.h"

namespace bm::api_client::codec {
namespace {

// Walks nested arrays and objects; integers and texts pass. Needed because the JSON library writes
// a non-finite number as null without any error, which would lose the value silently.
bool AllFinite(const ojson& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

// True when every text of `v`, object keys included, is valid UTF-8.
bool AllValidUtf8(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return kit::IsValidUtf8(v.get_ref<const std::string&>());
    case ojson::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!kit::IsValidUtf8(it.key()) || !AllValidUtf8(it.value())) return false;
      }
      return true;
    case ojson::value_t::array:
      for (const auto& item : v) {
        if (!AllValidUtf8(item)) return false;
      }
      return true;
    default: return true;
  }
}

// `v` with every text, object keys included, made valid UTF-8 by the agent's
// one rule (kit::ValidUtf8). Two keys that become the same text are one key
// holding the later value.
ojson WithValidUtf8(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return kit::ValidUtf8(v.get_ref<const std::string&>());
    case ojson::value_t::object: {
      ojson out = ojson::object();
      // Indexing is what merges keys: "a" followed by byte FF and "a" followed by byte FE both
      // turn into "a" plus U+FFFD, so the second assignment overwrites the first value and keeps
      // its place in the order.
      for (auto it = v.begin(); it != v.end(); ++it) out[kit::ValidUtf8(it.key())] = WithValidUtf8(it.value());
      return out;
    }
    case ojson::value_t::array: {
      ojson out = ojson::array();
      for (const auto& item : v) out.push_back(WithValidUtf8(item));
      return out;
    }
    default: return v;
  }
}

// `value` itself when its texts are valid UTF-8, else a copy in `storage`
// made so. Text from the server (names, messages, query texts) may hold any
// bytes; the service gets them by the same rule as the documents the agent
// writes itself (JsonWriter), so that one name reads the same everywhere.
const ojson& ValidTexts(const ojson& value, ojson& storage) {
  // Valid input, the usual case, costs no copy. The result refers to one of the two arguments, so
  // both must stay alive while it is used.
  if (AllValidUtf8(value)) return value;
  storage = WithValidUtf8(value);
  return storage;
}

// Words for the error messages. Signed, unsigned and floating values are all called "number".
const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  // The uint8_t casts keep bytes above 127 from being sign-extended over the other bits of n.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits. "M" is
  // 77, which gives 77 >> 2 = 19 (T) and (77 << 4) & 63 = 16 (Q), so "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over: 16 bits fill three characters, so "Ma" becomes "TWE=".
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

kit::Result<std::string> Dump(const ojson& value) {
  // Checked before anything is written, so a caller gets either the complete text or an error,
  // never a part.
  if (!AllFinite(value)) return kit::Error("json: unsupported value: NaN or infinite number");
  ojson storage;
  // The texts are valid UTF-8 by then: the library's own replacement (a rule
  // of its own for bad bytes) never comes into play, and nothing throws.
  return ValidTexts(value, storage).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Appends compact text for `v`, calling itself for nested values. It relies on DumpPortable having
// checked the numbers and repaired the texts of the whole tree beforehand.
void AppendPortable(std::string& out, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        // The key is wrapped as a JSON value so that it takes the string case below, with the same
        // quoting and the same escapes as any other text.
        AppendPortable(out, ojson(k));
        out += ':';
        AppendPortable(out, item);
      }
      out += '}';
      return;
    }
    case ojson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendPortable(out, item);
      }
      out += ']';
      return;
    }
    case ojson::value_t::number_float:
      // Positional up to 1e21, as the readers of other languages write them too.
      out += kit::FormatFloatShortest(v.get<double>(), 21);
      return;
    case ojson::value_t::string:
      for (char c : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
        switch (c) {
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          default: out += c;
        }
      }
      return;
    default:
      // Integers, booleans and null have one plain form, so the library's own text is used.
      out += v.dump();
  }
}

}  // namespace

kit::Result<std::string> DumpPortable(const ojson& value) {
  if (!AllFinite(value)) return kit::Error("json: unsupported value: NaN or infinite number");
  ojson storage;
  std::string out;
  AppendPortable(out, ValidTexts(value, storage));
  return out;
}

namespace {

// JSON has no infinity: a score or duration beyond every bound is written as
// the largest finite number of its sign, so that the event is not lost.
double Bounded(double v) {
  // Minus infinity becomes the lowest finite double. NaN is not infinite and passes through
  // unchanged, so an event holding one is still refused when it is dumped.
  if (std::isinf(v)) return std::copysign(std::numeric_limits<double>::max(), v);
  return v;
}

}  // namespace

// Keys are written in the order they are assigned here. Optional fields are left out when they are
// empty, zero or false, and reading such an event back leaves them at their defaults.
ojson ToJson(const Event& e) {
  ojson j;
  j["start"] = e.start;
  j["uuid"] = e.uuid;
  j["host"] = e.host;
  j["type"] = e.type;
  if (!e.category.empty()) j["category"] = e.category;
  j["group"] = e.group;
  j["metric"] = e.metric;
  j["duration"] = Bounded(e.duration);
  j["level"] = e.level;
  j["score"] = Bounded(e.score);
  // Written as decimal text, not as a number; Read takes it back through GetIdText, so the two
  // must agree.
  j["digest"] = std::to_string(e.digest);
  j["message"] = e.message;
  j["meta"] = e.meta;
  if (!e.action.empty()) j["action"] = e.action;
  if (e.alert != 0) j["alert"] = e.alert;
  if (e.internal) j["internal"] = true;
  if (e.resolved) j["resolved"] = true;
  return j;
}

ojson ToJson(const QuerySample& s) {
  ojson j;
  j["query"] = std::to_string(s.query);
  j["db"] = s.database;
  j["user"] = s.user;
  j["origin"] = s.origin;
  j["applicationName"] = s.application_name;
  j["host"] = s.host;
  j["ts"] = s.ts;
  j["latency"] = s.latency;
  // Keeps a missing text apart from an empty one: no text is written as null, an empty text as "".
  j["text"] = s.text ? ojson(Base64(*s.text)) : ojson();
  j["truncated"] = s.truncated;
  if (!s.sample_error.empty()) j["sampleerror"] = s.sample_error;
  if (s.sample_warnings != 0) j["samplewarnings"] = s.sample_warnings;
  if (s.plan) j["plan"] = *s.plan;
  // push_back turns the null value into an array with the first rule.
  ojson rules;  // null when there are none
  for (const RuleResult& r : s.failed_rules) {
    ojson rj;
    rj["id"] = r.id;
    if (!r.message.empty()) rj["message"] = r.message;
    rules.push_back(std::move(rj));
  }
  j["FailedRules"] = std::move(rules);
  // The whole group is left out when there was no explain error, rather than written with empty
  // fields.
  if (s.explain_error) {
    ojson ej;
    ej["code"] = s.explain_error->code;
    ej["codeStr"] = s.explain_error->code_str;
    ej["message"] = s.explain_error->message;
    j["explainError"] = std::move(ej);
  }
  if (!s.connection_id.empty()) j["connectionId"] = s.connection_id;
  if (!s.text_empty_reason.empty()) j["textEmptyReason"] = s.text_empty_reason;
  return j;
}

ojson ToJson(const Query& q) {
  ojson j;
  // The id is written as decimal text, like the digest of an event.
  j["id"] = std::to_string(q.id);
  j["created"] = q.created;
  j["type"] = q.type;
  j["digest"] = q.digest;
  return j;
}

ojson ToJson(const AgentStatus& s) {
  ojson j;
  j["pid"] = s.pid;
  j["version"] = s.version;
  j["started"] = s.started;
  j["sha"] = s.sha;
  j["ts"] = s.ts;
  ojson tasks = ojson::array();  // the service expects a list, also an empty one
  for (const AgentTaskStatus& t : s.tasks) {
    ojson tj;
    tj["name"] = t.name;
    tj["status"] = t.status;
    tj["event"] = t.event;
    tj["ts"] = t.ts;
    tasks.push_back(std::move(tj));
  }
  j["tasks"] = std::move(tasks);
  return j;
}

ojson ToJson(const AgentFeature& f) {
  ojson j;
  j["name"] = f.name;
  j["description"] = f.description;
  j["state"] = f.state;
  j["severity"] = f.severity;
  j["extra"] = f.state_extra;
  // Uses the overload for string maps; without attributes the key is left out instead of written
  // as {}.
  if (!f.attributes.empty()) j["attributes"] = ToJson(f.attributes);
  j["ts"] = f.ts;
  return j;
}

kit::Result<ojson> ToJson(const Assert& a) {
  ojson j;
  j["id"] = a.id;
  j["host"] = a.host;
  j["assertType"] = a.assert_type;
  j["checkTs"] = a.check_ts;
  j["lastSeen"] = a.last_seen;
  j["passed"] = a.passed;
  j["suppressed"] = a.suppressed;
  j["userSuppressed"] = a.user_suppressed;
  j["condition"] = a.condition;
  j["message"] = a.message;
  j["severity"] = a.severity;
  if (a.objects_id != 0) j["objectsID"] = a.objects_id;
  if (!a.objects.empty()) {
    // The text is parsed so that it is nested as JSON and not quoted as a string: {"a":1} becomes
    // an object under "objects". The last argument turns exceptions off, so bad text yields a
    // discarded value, which has to be tested before use. An empty text never gets here and leaves
    // the key out.
    ojson objects = ojson::parse(a.objects, nullptr, false);
    if (objects.is_discarded()) return kit::Error("json: error calling MarshalJSON for type RawMessage: invalid \"objects\"");
    j["objects"] = std::move(objects);
  }
  return j;
}

ojson ToJson(const std::map<std::string, std::string>& m) {
  // Starts as an object so that an empty map is written as {} and not as null.
  ojson j = ojson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

kit::Result<json> ParseOne(std::string_view body) {
  // One value from the start; what follows it is not looked at.
  std::istringstream in{std::string(body)};
  // The stream operator reads one value and stops, so {"a":1} xyz gives the object. An empty body
  // or broken JSON makes it throw, and the catch turns that into an error value.
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return kit::Error(std::string("invalid JSON reply: ") + e.what());
  }
  return value;
}

void Reader::Fail(const std::string& what) {
  // Later errors are dropped, so the message names the first problem while reading goes on with
  // the remaining fields.
  if (!first_) first_ = kit::Error(what);
}

namespace {

bool FitsInt64(const json& v) {
  // The library counts unsigned values as integers too and stores parsed non-negative numbers that
  // way, hence the extra bound: 9223372036854775807 fits, 9223372036854775808 does not.
  return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
}

// The value under `key` when it is there and not null.
const json* Present(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// Shared path of the scalar Get overloads. `accepts` must rule on the value before get<T>() runs,
// because the library converts between number types without complaint and would cut 3.7 down to 3
// for an integer field. `out` is written only in the last step, so a missing, null or refused
// value leaves it as it was.
template <class T, class Accepts>
void Reader::GetScalar(const json& obj, const char* key, T& out, const char* type, Accepts accepts) {
  const json* v = Present(obj, key);
  if (!v) return;
  if (!accepts(*v)) return Fail(kit::Sprintf("json: cannot unmarshal %s into field %q of type %s", KindName(*v), key, type));
  out = v->get<T>();
}

void Reader::Get(const json& obj, const char* key, std::string& out) {
  GetScalar(obj, key, out, "string", [](const json& v) { return v.is_string(); });
}

void Reader::Get(const json& obj, const char* key, uint64_t& out) {
  // Parsed non-negative integers are stored as unsigned, so this refuses negative numbers and also
  // 1.0, which is a float.
  GetScalar(obj, key, out, "uint64", [](const json& v) { return v.is_number_unsigned(); });
}

void Reader::Get(const json& obj, const char* key, uint32_t& out) {
  GetScalar(obj, key, out, "uint32", [](const json& v) {
    // Without the bound 4294967296 would be cut to 0 instead of refused.
    return v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
  });
}

void Reader::Get(const json& obj, const char* key, int64_t& out) {
  GetScalar(obj, key, out, "int64", FitsInt64);
}

void Reader::Get(const json& obj, const char* key, double& out) {
  // Takes integers as well, so 3 is read as 3.0.
  GetScalar(obj, key, out, "float64", [](const json& v) { return v.is_number(); });
}

void Reader::Get(const json& obj, const char* key, bool& out) {
  GetScalar(obj, key, out, "bool", [](const json& v) { return v.is_boolean(); });
}

void Reader::Get(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) return Fail(kit::Sprintf("json: cannot unmarshal %s into field %q of type []string", KindName(*it), key));
  // An array replaces the old contents, whereas the map overload below adds to them.
  out.clear();
  for (const auto& item : *it) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // An item that is no string keeps its place as an empty one, so positions still match the
      // reply: ["a", null, 5] gives "a", "", "" and an error for the 5 only.
      out.emplace_back();
      if (!item.is_null()) Fail(kit::Sprintf("json: cannot unmarshal %s into field %q of type string", KindName(item), key));
    }
  }
}

void Reader::Get(const json& obj, const char* key, std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  StringMap(*it, out);
}

void Reader::GetIdText(const json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) return Fail(kit::Sprintf("json: invalid use of ,string struct tag, trying to unmarshal %s into uint64", KindName(*it)));
  const std::string s = it->get<std::string>();
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The entire text must be a decimal number in range. "12x" stops before the end, "-1" and "+5"
  // have no leading digit, and 18446744073709551616 overflows; each is refused. Parsing into `v`
  // first keeps `out` unchanged in these cases.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(kit::Sprintf("json: invalid use of ,string struct tag, trying to unmarshal %q into uint64", s));
  }
  out = v;
}

void Reader::StringMap(const json& value, std::map<std::string, std::string>& out) {
  if (value.is_null()) return;
  if (!value.is_object()) return Fail(kit::Sprintf("json: cannot unmarshal %s into a map of strings", KindName(value)));
  // Entries are taken one at a time: a wrong type records an error and skips that key, and the
  // others are still stored. A null entry is stored as an empty text, unlike a null field in Get,
  // which changes nothing.
  for (const auto& [k, v] : value.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_null()) {
      out[k] = "";
    } else {
      Fail(kit::Sprintf("json: cannot unmarshal %s into map value %q of type string", KindName(v), k));
    }
  }
}

void Reader::IntMap(const json& value, std::map<std::string, int64_t>& out) {
  if (value.is_null()) return;
  if (!value.is_object()) return Fail(kit::Sprintf("json: cannot unmarshal %s into a map of integers", KindName(value)));
  for (const auto& [k, v] : value.items()) {
    // Same treatment as in StringMap, with null stored as 0. Fractions such as 1.5 and numbers
    // beyond int64 are errors.
    if (FitsInt64(v)) {
      out[k] = v.get<int64_t>();
    } else if (v.is_null()) {
      out[k] = 0;
    } else {
      Fail(kit::Sprintf("json: cannot unmarshal %s into map value %q of type int64", KindName(v), k));
    }
  }
}

void Read(Reader& r, const json& obj, Host& out) {
  if (!obj.is_object()) {
    // A null record is accepted and leaves the host as it was; other non-objects are errors.
    if (!obj.is_null()) r.Fail(kit::Sprintf("json: cannot unmarshal %s into a host record", KindName(obj)));
    return;
  }
  r.Get(obj, "id", out.id);
  r.Get(obj, "uuid", out.uuid);
  r.Get(obj, "created", out.created);
  r.Get(obj, "updated", out.updated);
  r.Get(obj, "deleted", out.deleted);
  r.Get(obj, "lastSeen", out.last_seen);
  r.Get(obj, "parent", out.parent);
  r.Get(obj, "cluster", out.cluster);
  r.Get(obj, "name", out.name);
  r.Get(obj, "bindings", out.bindings);
  r.Get(obj, "type", out.type);
  r.Get(obj, "description", out.description);
  r.Get(obj, "status", out.status);
  if (auto it = obj.find("tags"); it != obj.end() && !it->is_null()) {
    if (it->is_array()) {
      out.tags.clear();
      // Tags may be of any JSON type, so each is kept as its JSON text: the string db is stored
      // with its quotes, the number 5 as 5.
      for (const auto& tag : *it) out.tags.push_back(tag.dump());
    } else {
      r.Fail("json: cannot unmarshal into field \"tags\" of type []interface {}");
    }
  }
  r.Get(obj, "os", out.os);
  r.Get(obj, "arch", out.arch);
  r.Get(obj, "options", out.options);
  r.Get(obj, "credentials", out.credentials);
  r.Get(obj, "discovered", out.discovered);
}

void Read(Reader& r, const json& obj, Event& out) {
  // Stricter than for a host: null is an error here too.
  if (!obj.is_object()) {
    r.Fail(kit::Sprintf("json: cannot unmarshal %s into an event", KindName(obj)));
    return;
  }
  r.Get(obj, "start", out.start);
  r.Get(obj, "uuid", out.uuid);
  r.Get(obj, "host", out.host);
  r.Get(obj, "type", out.type);
  r.Get(obj, "category", out.category);
  r.Get(obj, "group", out.group);
  r.Get(obj, "metric", out.metric);
  r.Get(obj, "duration", out.duration);
  r.Get(obj, "level", out.level);
  r.Get(obj, "score", out.score);
  r.GetIdText(obj, "digest", out.digest);
  r.Get(obj, "message", out.message);
  r.Get(obj, "meta", out.meta);
  r.Get(obj, "action", out.action);
  r.Get(obj, "alert", out.alert);
  r.Get(obj, "internal", out.internal);
  r.Get(obj, "resolved", out.resolved);
}

}  // namespace bm::api_client::codec

namespace bm::api_client {

// Uses the portable form, so its floats and the characters <, > and & are written differently from
// those of a query sample, which goes through Dump.
kit::Result<std::string> EventToJson(const Event& event) { return codec::DumpPortable(codec::ToJson(event)); }

kit::Result<std::string> QuerySampleToJson(const QuerySample& sample) { return codec::Dump(codec::ToJson(sample)); }

kit::Result<Event> EventFromJson(std::string_view text) {
  auto value = codec::ParseOne(text);
  if (!value) return value.error();
  Event event;
  codec::Reader r;
  codec::Read(r, *value, event);
  // One bad field discards the whole event, whereas missing or unknown keys are no error. The
  // check has to come after Read, which does not report failure itself.
  if (r.error()) return r.error();
  return event;
}

}  // namespace bm::api_client
