// Seeds of the digest target: commands of every shape the digest knows,
// each text value a marker of letters g to z that must never show.
#include <cstdio>
#include <fstream>
#include <string>

#include "mongoclient/document.h"

// Converts each JSON text to BSON and writes it to its own file, seed0 to seed15, because the
// target reads its input as raw BSON bytes. Returns 2 on wrong usage and 1 on a text that does not
// parse.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  // The target tracks a text value only if it has at least six characters, all from g to z; a
  // shorter marker, or one with a letter from a to f, would go unchecked without notice. The last
  // text is a bare filter, for the pass that takes the input as a find's filter.
  const char* docs[] = {
      R"({"find": "users", "filter": {"name": "mkqrstuv", "age": {"$gt": 30}}, "limit": 10, "lsid": {"id": 1}, "$db": "mkwxyzmk"})",
      R"({"insert": "Orders_2019", "ordered": true, "documents": [{"_id": 1, "item": "mkhijkop"}, {"_id": 2, "item": "mkqqrrss"}]})",
      R"({"update": "users", "updates": [{"q": {"name": "mkttuuvv"}, "u": {"$set": {"age": 3, "nick": "mkwwxxyy"}}, "multi": false}], "ordered": true})",
      R"({"findAndModify": "users", "query": {"name": "mkzzyyxx"}, "update": {"$inc": {"n": 1}}, "new": true})",
      R"({"aggregate": "orders", "pipeline": [{"$match": {"status": "mkvvwwxx"}}, {"$group": {"_id": "mkghijkl", "total": {"$sum": "mkmnopqr"}}}], "cursor": {}, "$comment": {"app": "mkstuvwx", "user": "mkyzghij"}})",
      R"({"$query": {"count": "users", "query": {"a": "mkklmnop"}}, "$readPreference": {"mode": "mkqrstuw"}})",
      R"({"getMore": 123, "collection": "users", "batchSize": 100, "comment": "mkrstuvw"})",
      R"({"authenticate": 1, "user": "mkuvwxyz", "nonce": "mkghhiij", "key": "mkjjkkll"})",
      R"({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "Ym9iAGJvYgBwdw==", "subType": "00"}}})",
      R"({"saslStart": 1, "mechanism": "SCRAM-SHA-1", "payload": {"$binary": {"base64": "biwsbj1hbGljZSxyPWFiYw==", "subType": "00"}}})",
      R"({"hello": 1, "client": {"driver": {"name": "mkmmnnoo", "version": "mkppqqrr"}}})",
      R"({"find": "t", "filter": {"a": [1, "mkssttuu", 3], "b": [{"x": "mkvvwwyy"}, 5, {"y": "mkzzgghh"}]}})",
      R"({"delete": "c", "deletes": [{"q": {"x": {"$in": ["mkiijjkk", "mkllmmnn"]}}, "limit": 1}]})",
      R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "mkooppqq"}]})",
      R"({"_configsvrBalancerStatus": 1, "maxTimeMS": 30000})",
      R"({"status": "mkrrsstt", "qty": {"$lt": 30}, "$or": [{"a": "mkuuvvww"}, {"b": null}]})",
  };
  int n = 0;
  for (const char* json : docs) {
    auto d = bm::mongoclient::Document::FromJson(json);
    // Stops at the first bad text; the seeds before it are already written.
    if (!d.ok()) {
      std::fprintf(stderr, "bad seed %s: %s\n", json, d.error().message().c_str());
      return 1;
    }
    // Numbers follow the order of the array, and a rerun overwrites files of the same name. The
    // directory must exist, since opening a stream does not create it.
    std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(n++));
    // Written with an explicit length because BSON contains zero bytes.
    out.write(reinterpret_cast<const char*>(d->bytes().data()), static_cast<std::streamsize>(d->bytes().size()));
  }
  return 0;
}
