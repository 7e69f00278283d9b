// JSON reading and writing of the records, for the .cc files of the client
// modules only (keeps the JSON library out of widely included headers).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "kit/error.h"

namespace bm::api_client::codec {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Writing: records to ordered JSON values. Non-finite numbers cannot be
// written; such a record fails to encode (checked by Dump).
ojson ToJson(const Event& e);
ojson ToJson(const QuerySample& s);
ojson ToJson(const Query& q);
ojson ToJson(const AgentStatus& s);
ojson ToJson(const AgentFeature& f);
// Fails when `objects` is not valid JSON.
kit::Result<ojson> ToJson(const Assert& a);
ojson ToJson(const std::map<std::string, std::string>& m);
template <class T>
ojson ListToJson(const std::vector<T>& items) {
  if (items.empty()) return ojson();  // a missing list is null
  ojson arr = ojson::array();
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

// Text without trailing newline; an error for NaN or infinite numbers. Texts
// (object keys included) that are not valid UTF-8 are made so by
// kit::ValidUtf8, one U+FFFD per byte that begins no valid sequence, the rule
// of every JSON text the agent writes.
kit::Result<std::string> Dump(const ojson& value);
// The form that programs in other languages read back unchanged: floats in
// their shortest round-trip text ("3", "0.25", "1e+21"), and <, > and &
// inside texts written as \u003c, \u003e and \u0026. Otherwise as Dump.
kit::Result<std::string> DumpPortable(const ojson& value);

std::string Base64(std::string_view bytes);

// Reading: one JSON value from the start of `body` (trailing bytes ignored).
kit::Result<json> ParseOne(std::string_view body);

// Field readers in the manner of the service's readers: a value of the wrong
// type leaves the field as it was and records the first such error; null
// leaves it as it was; unknown keys are ignored.
class Reader {
 public:
  void Get(const json& obj, const char* key, std::string& out);
  void Get(const json& obj, const char* key, uint64_t& out);
  void Get(const json& obj, const char* key, uint32_t& out);
  void Get(const json& obj, const char* key, int64_t& out);
  void Get(const json& obj, const char* key, double& out);
  void Get(const json& obj, const char* key, bool& out);
  void Get(const json& obj, const char* key, std::vector<std::string>& out);
  void Get(const json& obj, const char* key, std::map<std::string, std::string>& out);
  // A 64-bit id written as a decimal string.
  void GetIdText(const json& obj, const char* key, uint64_t& out);

  void StringMap(const json& value, std::map<std::string, std::string>& out);
  void IntMap(const json& value, std::map<std::string, int64_t>& out);
  void Fail(const std::string& what);
  kit::Error error() const { return first_; }

 private:
  template <class T, class Accepts>
  void GetScalar(const json& obj, const char* key, T& out, const char* type, Accepts accepts);
  kit::Error first_;
};

void Read(Reader& r, const json& obj, Host& out);
void Read(Reader& r, const json& obj, Event& out);

}  // namespace bm::api_client::codec
