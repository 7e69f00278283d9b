// Seeds of the renderer fuzz target: a flag byte and a query or command.
#include <string>

#include "support/frames.h"
#include "support/wire_messages.h"

namespace w = bm::testing::wire;

// A small helper turns each flag value and JSON text into one file, named after the case it
// covers. The flags stand in for what the target would otherwise be told about the query: whether
// it is a find, and whether a collection or wrapped command name was reported.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  auto put = [&](const char* name, uint8_t flags, const char* json) {
    // The flag byte must come first, since the target takes byte 0 as flags and the rest as the
    // document.
    w::Bytes b = {flags};
    w::Doc(b, w::Json(json));
    bm::testing::frames::WriteFile(dir + "/" + name, b);
  };
  // 3 is 1 + 2: find flag and collection.
  put("find", 3, R"({"status": "A", "qty": {"$lt": 30}, "tags": ["a", {"b": null}]})");
  put("command", 0, R"({"find": "users", "filter": {"a": [1, {"b": 2}]}, "limit": 5})");
  put("getlog", 0, R"({"getLog": "global"})");
  // 4 sets only the wrapped name, "count" in the target, matching the command inside $query.
  put("wrapped", 4, R"({"$query": {"count": "users"}, "$readPreference": {"mode": "secondary"}})");
  put("getmore", 0, R"({"getMore": {"$numberLong": "5"}, "collection": "users"})");
  put("sasl", 0, R"({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "AGJvYgBwdw==", "subType": "00"}}})");
  put("types", 0, R"({"x": 1, "d": {"$date": "2024-01-01T00:00:00Z"}, "o": {"$oid": "5f0000000000000000000000"}, "f": 1.5})");
  return 0;
}
