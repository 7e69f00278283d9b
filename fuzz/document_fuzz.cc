// libFuzzer target for the BSON layer of the MongoDB client: the input is
// taken as one document, checked as a reply is, and also walked as a view of
// unchecked bytes would walk it. Every value of a document that the check
// accepts must read back through every reader and render as JSON.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <vector>

#include "mongoclient/document.h"

namespace {

using bm::mongoclient::DocView;
using bm::mongoclient::Value;

void Read(const Value& v) {
  (void)v.AsInt64();
  (void)v.AsDouble();
  (void)v.AsString();
  (void)v.AsBool();
  (void)v.AsDateTime();
  (void)v.AsTimestamp();
  (void)v.AsObjectId();
  (void)v.AsBinary();
  (void)v.IsOne();
}

// Every value, down to `depth` levels.
void Walk(DocView doc, int depth) {
  for (const auto& e : doc) {
    Read(e.value);
    if (depth == 0) continue;
    if (auto sub = e.value.AsDoc()) Walk(*sub, depth - 1);
    if (auto sub = e.value.AsArray()) Walk(*sub, depth - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // In a buffer of exactly its size, so that a read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::span<const uint8_t> span(bytes);
  Walk(DocView(span), 8);
  auto doc = bm::mongoclient::Document::FromBytes(span);
  if (!doc.ok()) return 0;
  Walk(doc->view(), 300);
  if (doc->ToJson(DocView::Json::kCanonical).empty()) std::abort();
  bm::mongoclient::DocBuilder copy;
  for (const auto& e : doc->view()) copy.Append(e.key, e.value);
  if (!bm::mongoclient::Document::FromBytes(copy.Finish().bytes()).ok()) std::abort();
  return 0;
}
