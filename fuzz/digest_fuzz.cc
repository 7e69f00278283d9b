// The MongoDB query digest on arbitrary bytes taken as one BSON document, at
// every pair of sort and strip levels, as a command and as a find's filter.
// No value of the input may show in a digest: a text value made only of the
// letters g to z (which the digest never rewrites) may appear only inside
// the normalised collection, method or the normalised name of some element.
// The seeds carry such markers in every value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "mongoclient/document.h"
#include "proto/mongo/digest.h"
#include "proto/mongo/digestlevel/digestlevel.h"

namespace {

namespace mongo = bm::proto::mongo;
using bm::mongoclient::DocView;
using bm::mongoclient::Type;

bool Marker(std::string_view s) {
  if (s.size() < 6) return false;
  for (char c : s) {
    if (c < 'g' || c > 'z') return false;
  }
  return true;
}

// Every key (trimmed and normalised, as the digest writes it) and every marker value, at any depth, without
// recursion: damaged bytes can nest as deep as they are long.
void Walk(DocView root, std::vector<std::string>& names, std::vector<std::string_view>& markers) {
  std::vector<DocView> todo = {root};
  while (!todo.empty()) {
    DocView d = todo.back();
    todo.pop_back();
    for (const auto& e : d) {
      std::string_view key = e.key;
      auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!key.empty() && space(key.front())) key.remove_prefix(1);
      names.push_back(mongo::DigestString(key));
      Type t = e.value.type();
      if (t == Type::kDocument || t == Type::kArray) {
        todo.push_back(DocView(e.value.raw()));
      } else if (auto s = e.value.AsString(); s && Marker(*s)) {
        markers.push_back(*s);
      }
    }
  }
}

void CheckNoValueShows(const std::string& text, const mongo::ParseResult& r, const std::vector<std::string>& names,
                       const std::vector<std::string_view>& markers) {
  for (std::string_view m : markers) {
    if (text.find(m) == std::string::npos) continue;
    bool named = r.method.find(m) != std::string::npos ||
                 mongo::DigestString(r.collection).find(m) != std::string::npos;
    for (size_t i = 0; !named && i < names.size(); ++i) named = names[i].find(m) != std::string::npos;
    if (!named) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    return true;
  }();
  (void)quiet;
  DocView doc(std::span<const uint8_t>(data, size));
  std::vector<std::string> names;
  std::vector<std::string_view> markers;
  Walk(doc, names, markers);
  // The dump a failed digest logs at DEBUG.
  (void)mongo::OrderedDoc(doc).ToDocument().ToJson();

  std::string text;
  for (int sort = 0; sort <= 3; ++sort) {
    for (int strip = 0; strip <= 3; ++strip) {
      bm::proto::mongo::digestlevel::SetLevels(sort, strip);
      for (bool find : {false, true}) {
        text.clear();
        mongo::ParseResult r = mongo::ParseBSON(mongo::OrderedDoc(doc), text, find);
        if (r.method.empty() && !text.empty()) std::abort();  // a failure leaves nothing behind
        if (!r.method.empty()) CheckNoValueShows(text, r, names, markers);
      }
    }
  }
  return 0;
}
