// Writes a seed corpus for document_fuzz into the directory given: documents
// of every BSON type, nested ones and a server reply's shape.
#include <cstdio>
#include <string>

#include "mongoclient/document.h"

using bm::mongoclient::Document;

// Each literal is parsed by Document::FromJson and its BSON bytes go to a numbered file in the
// directory named by the only argument. That directory must already exist, because fopen creates
// files but not directories. The first text that does not parse, or file that does not open, ends
// the run with status 1 and leaves the earlier seeds in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: document_seeds <dir>\n");
    return 2;
  }
  // The $-prefixed wrappers are MongoDB Extended JSON. They pick BSON types that plain JSON has no
  // spelling for, such as a 64-bit integer for {"$numberLong": "8"}.
  const char* texts[] = {
      R"json({"ok": 1.0})json",
      R"json({"d": {"$numberDouble": "1.5"}, "s": "x", "o": {"a": [1, {"b": null}]},
        "bin": {"$binary": {"base64": "AAEC", "subType": "04"}}, "u": {"$undefined": true},
        "id": {"$oid": "5f75a2a9c2a1e3b1d4f0a1c2"}, "t": true, "dt": {"$date": {"$numberLong": "1"}},
        "re": {"$regularExpression": {"pattern": "a.c", "options": "i"}},
        "ptr": {"$dbPointer": {"$ref": "c", "$id": {"$oid": "5f75a2a9c2a1e3b1d4f0a1c2"}}},
        "js": {"$code": "f()"}, "sym": {"$symbol": "y"}, "jws": {"$code": "g()", "$scope": {"k": 1}},
        "i": 7, "ts": {"$timestamp": {"t": 5, "i": 6}}, "l": {"$numberLong": "8"},
        "dec": {"$numberDecimal": "9.5"}, "max": {"$maxKey": 1}, "min": {"$minKey": 1}})json",
      R"json({"set": "rs1", "members": [{"_id": 0, "name": "a:1", "stateStr": "PRIMARY",
        "optime": {"ts": {"$timestamp": {"t": 1600000000, "i": 1}}, "t": {"$numberLong": "3"}}}], "ok": 1})json",
  };
  int n = 0;
  for (const char* text : texts) {
    auto doc = Document::FromJson(text);
    if (!doc.ok()) {
      std::fprintf(stderr, "document_seeds: %s\n", doc.error().message().c_str());
      return 1;
    }
    // The counter steps after use, so three texts give seed0 to seed2, and a rerun overwrites
    // them.
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(doc->bytes().data(), 1, doc->bytes().size(), f);
    std::fclose(f);
  }
  return 0;
}
