// Writes a seed corpus for replies_fuzz into the directory given: every
// recorded and synthesised reply of the MongoDB stand-in, as BSON.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mongoclient/document.h"

// The directories in BM_REPLY_DIRS are scanned one by one, and each .json file is converted to
// BSON under the same stem. One file that does not parse stops the run.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: replies_seeds <dir>\n");
    return 2;
  }
  // The list is colon-separated: "a:b" gives the directories a and b.
  std::stringstream dirs(BM_REPLY_DIRS);
  int written = 0;
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto doc = bm::mongoclient::Document::FromJson(json);
      if (!doc.ok()) {
        std::fprintf(stderr, "replies_seeds: %s: %s\n", entry.path().c_str(), doc.error().message().c_str());
        return 1;
      }
      // Output names keep only the stem, so x.json becomes x.bson, and equal stems from two
      // directories share one output file.
      std::ofstream out(std::filesystem::path(argv[1]) / (entry.path().stem().string() + ".bson"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(doc->bytes().data()), static_cast<std::streamsize>(doc->bytes().size()));
      ++written;
    }
  }
  // Finding no replies counts as failure, so a wrong directory list cannot pass as an empty
  // corpus.
  return written > 0 ? 0 : 1;
}
