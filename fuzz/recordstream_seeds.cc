// Writes a seed corpus for recordstream_fuzz into the directory given: a few
// record streams as a writer of QuerySample records produces them.
#include <cstdio>
#include <string>

#include "common/query_sample_stream.h"
#include "common/recordstream.h"

using namespace bm::common;
using bm::api_client::ExplainError;
using bm::api_client::QuerySample;

// QuerySample values are built in memory, encoded in pairs, and the messages of each pair are
// joined into one stream per file. The samples run from all defaults to nearly every field set, so
// the streams differ in which fields they carry. A file that cannot be written in full ends the
// run with status 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recordstream_seeds <dir>\n");
    return 2;
  }
  QuerySample full;
  full.query = 0x1234567890abcdefULL;
  full.database = "shop";
  full.user = "app";
  full.ts = 1600000000;
  full.latency = 0.5;
  full.text = "find";
  full.truncated = true;
  full.sample_warnings = 1;
  full.plan = "{}";
  full.failed_rules = {{"r1", "m"}};
  full.explain_error = ExplainError{-1, "c", "m"};
  full.internal = {{"k", "\x01"}};
  // Here the plan text is a JSON array, where the full sample has an object.
  QuerySample list_plan;
  list_plan.plan = "[-1,2]";
  const QuerySample samples[][2] = {{QuerySample{}, QuerySample{}}, {full, QuerySample{}}, {list_plan, full}};
  int n = 0;
  for (const auto& pair : samples) {
    // A new registry and encoder for each pair make every file a stream of its own, matching the
    // target, which starts each input with a new decoder.
    TypeRegistry types;
    RecordStreamEncoder enc(types);
    Bytes stream;
    for (const QuerySample& s : pair) {
      auto messages = enc.Encode(s);
      // Messages are joined without separators; the reader finds each border from the length in
      // the message header.
      for (const Bytes& m : *messages) stream.insert(stream.end(), m.begin(), m.end());
    }
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
