// The BSON helpers of the wire validators and the OP_MSG section reader.
#include <algorithm>

#include "bitutils/bitutils.h"
#include "kit/fmt.h"
#include "proto/mongo/wire.h"

namespace bm::proto::mongo {

namespace {

// The signed 32-bit length at the start of `bytes`, when they hold one.
std::optional<int32_t> LenPrefix(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// The document length L at the start of `bytes` when 4 ≤ L ≤ their count.
std::optional<size_t> DocLen(std::span<const uint8_t> bytes) {
  auto n = LenPrefix(bytes);
  if (!n || *n < 4 || size_t(*n) > bytes.size()) return std::nullopt;
  return size_t(*n);
}

// A length prefix that a document or section could have, reaching past the
// end of `bytes`.
bool RunsPast(std::span<const uint8_t> bytes) {
  auto n = LenPrefix(bytes);
  return n && *n >= 5 && size_t(*n) > bytes.size();
}

// The well-formed document at the start of `bytes`, nested no deeper than
// the digests go.
std::optional<std::span<const uint8_t>> CheckedDoc(std::span<const uint8_t> bytes) {
  auto len = DocLen(bytes);
  if (!len) return std::nullopt;
  auto doc = bytes.first(*len);
  if (mongoclient::ValidateDocument(doc, kMaxDepth)) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<SizedDoc> getBSON(std::span<const uint8_t> bytes) {
  auto doc = CheckedDoc(bytes);
  if (!doc) return std::nullopt;
  return SizedDoc{OrderedDoc(mongoclient::DocView(*doc)), doc->size()};
}

std::optional<mongoclient::Document> getCutBSON(std::span<const uint8_t> bytes) {
  if (!RunsPast(bytes)) return std::nullopt;
  return mongoclient::Document::LeadingElements(bytes, kMaxDepth);
}

std::optional<SizedMap> getBSONMap(std::span<const uint8_t> bytes, std::span<const std::string_view> keys) {
  auto doc = CheckedDoc(bytes);
  if (!doc) return std::nullopt;
  SizedMap m;
  m.len = doc->size();
  for (const auto& e : mongoclient::DocView(*doc)) {
    if (std::find(keys.begin(), keys.end(), e.key) != keys.end()) m.values[std::string(e.key)] = e.value;
  }
  return m;
}

std::string getDocumentFromDoc(const OrderedDoc* doc, bool sorted) {
  if (doc == nullptr) return "corrupt doc";
  if (doc->elems.empty()) return "";
  std::vector<std::string_view> names;
  names.reserve(doc->elems.size());
  for (const auto& e : doc->elems) names.push_back(e.key);
  if (sorted) std::stable_sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out + "]";
}

std::pair<std::string, size_t> getDocument(std::span<const uint8_t> bytes, bool sorted) {
  auto d = getBSON(bytes);
  if (!d) return {"corrupt doc", 0};
  return {getDocumentFromDoc(&d->doc, sorted), d->len};
}

QueryShape getQueryFromDoc(std::optional<OrderedDoc> doc, bool find) {
  QueryShape q;
  if (!doc) {
    q.text = "corrupt query";
  } else if (doc->elems.empty()) {
    q.text = find ? "find()" : "{}";
    q.parsed.method = find ? "find" : "other";
  } else {
    q.parsed = ParseBSON(std::move(*doc), q.text, find);
  }
  return q;
}

QueryShape getQuery(std::span<const uint8_t> bytes, bool find) {
  auto d = getBSON(bytes);
  if (!d) return getQueryFromDoc(std::nullopt, find);
  QueryShape q = getQueryFromDoc(std::move(d->doc), find);
  q.len = d->len;
  return q;
}

kit::Result<OrderedDoc> getOpMsgDoc(std::span<const uint8_t> payload, std::optional<mongoclient::Document>* cut) {
  OrderedDoc list;
  bool body = false;
  size_t pos = 4;  // the flags are not checked
  while (pos < payload.size() && payload.size() - pos > 4) {
    uint8_t kind = payload[pos];
    std::span<const uint8_t> rest = payload.subspan(pos + 1);
    if (kind == 0) {
      auto d = getBSON(rest);
      if (!d && cut != nullptr && (*cut = getCutBSON(rest))) {
        // The body runs past the cut: its whole elements, and nothing after.
        d = SizedDoc{OrderedDoc((*cut)->view()), rest.size()};
      }
      if (!d || d->doc.elems.empty()) return kit::Error("cannot parse BSON");
      d->doc.elems.insert(d->doc.elems.end(), list.elems.begin(), list.elems.end());
      list = std::move(d->doc);
      pos += 1 + d->len;
      body = true;
    } else if (kind == 1) {
      if (cut != nullptr && RunsPast(rest)) break;  // a section that runs past the cut ends the reading
      auto size = rest.size() < 5 ? std::nullopt : DocLen(rest);
      if (!size || *size < 5) {
        pos += 1;  // not a section: read on at the next byte
        continue;
      }
      std::span<const uint8_t> section = rest.first(*size);
      if (auto id = bitutils::GetCSlice(section.subspan(4)); id.ok()) {
        size_t off = 4 + id->size() + 1;
        while (off < section.size()) {
          auto d = getBSON(section.subspan(off));
          if (!d || d->doc.elems.empty()) break;
          list.elems.insert(list.elems.end(), d->doc.elems.begin(), d->doc.elems.end());
          off += d->len;
        }
      }
      pos += 1 + *size;
    } else {
      return kit::Errorf("unsupported payloadType %d", kind);
    }
  }
  if (!body) return kit::Error("unexpected EOF");
  return list;
}

std::string UnkForm(const mongoclient::Value& v) {
  switch (v.type()) {
    case mongoclient::Type::kInt32: return "UNK-int";
    case mongoclient::Type::kInt64: return "UNK-int64";
    case mongoclient::Type::kDouble: return "UNK-float64";
    default: return "UNK-" + std::string(mongoclient::TypeName(v.type()));
  }
}

}  // namespace bm::proto::mongo
