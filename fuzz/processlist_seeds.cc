// Writes a seed corpus for processlist_fuzz into the directory given: a few
// currentOp replies in the shapes servers answer (query documents of older
// servers, command documents of newer ones, idle and internal operations).
#include <cstdio>
#include <string>

#include "mongoclient/document.h"

// Each currentOp reply is parsed from JSON into BSON and written to its own numbered file, which
// the fuzz target then reads back as one whole document. Any failure, whether in parsing, opening,
// writing or closing, ends the run with status 1, so status 0 means that the whole corpus was
// written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: processlist_seeds <dir>\n");
    return 2;
  }
  // The first reply describes operations in a "query" field and the second in a "command" field.
  // Running times come in two units: 2500000 microseconds is 2.5 s, while secs_running beside it
  // shows 2. The empty inprog list covers the case where the target expects Poll to return no
  // sample.
  const char* const replies[] = {
      R"({"inprog": [
           {"desc": "conn11", "connectionId": 11, "client": "10.0.0.5:51234", "active": true,
            "secs_running": {"$numberLong": "2"}, "microsecs_running": {"$numberLong": "2500000"},
            "op": "query", "ns": "app.users", "query": {"age": {"$gt": 30}, "status": "A"},
            "locks": {"Global": "r", "Database": "r", "Collection": "R"}, "waitingForLock": false},
           {"desc": "conn12", "connectionId": 12, "client": "10.0.0.5:51240", "active": true,
            "microsecs_running": {"$numberLong": "1200"}, "op": "command", "ns": "app.$cmd",
            "query": {"findAndModify": "users", "query": {"_id": 5}, "update": {"$inc": {"n": 1}}},
            "locks": {"Global": "w", "MMAPV1Journal": "w", "Database": "W"}, "waitingForLock": true},
           {"desc": "conn13", "connectionId": 13, "client": "[::1]:5000", "active": false, "op": "none", "ns": ""},
           {"desc": "WT RecordStoreThread", "active": true, "op": "none", "ns": "local.oplog.rs", "query": {}}
         ], "ok": 1.0})",
      R"({"inprog": [
           {"type": "op", "desc": "conn4", "connectionId": 4, "client": "192.168.208.1:59392", "active": true,
            "secs_running": {"$numberLong": "7"}, "op": "command", "ns": "admin.$cmd",
            "command": {"hello": 1, "$db": "admin"}, "locks": {}, "waitingForLock": false},
           {"type": "op", "desc": "conn23", "client": "127.0.0.1:54310", "active": true, "op": "command",
            "ns": "admin.$cmd.aggregate", "command": {"aggregate": 1, "pipeline": [{"$currentOp": {}}]}}
         ], "ok": 1.0})",
      R"({"inprog": [], "ok": 1.0})",
  };
  int n = 0;
  for (const char* json : replies) {
    auto doc = bm::mongoclient::Document::FromJson(json);
    if (!doc.ok()) {
      std::fprintf(stderr, "seed %d: %s\n", n, doc.error().message().c_str());
      return 1;
    }
    // The counter steps only once a text has parsed, so the parse error above names the index of
    // the failing reply.
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    FILE* f = std::fopen(path.c_str(), "wb");
    auto bytes = doc->bytes();
    // The order matters: a null file must stop the chain before fwrite uses it. fclose is checked
    // too, because buffered bytes may reach the disk only then, and a full disk can show up as
    // late as that.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
