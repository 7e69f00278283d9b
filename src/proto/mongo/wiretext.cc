// The sample text of a captured query or command.
#include <cctype>

#include "kit/fmt.h"
#include "log/log.h"
#include "proto/mongo/text.h"
#include "proto/mongo/wireconn.h"

namespace bm::proto::mongo {

namespace {

using detail::TrimSpace;
using mongoclient::Type;

// Commands whose arguments are secrets: their text shows the head only.
bool CarriesCredentials(std::string_view lower) {
  // Matched exactly, so the caller has to pass the name already lowercased.
  for (std::string_view c : {"authenticate", "saslstart", "saslcontinue", "copydbsaslstart", "createuser", "updateuser"}) {
    if (lower == c) return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower on a negative char is undefined.
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

std::string QuoteArg(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

// Declared ahead because WriteValue and WriteElems call each other for nested documents.
kit::Error WriteElems(std::string& out, const std::vector<Element>& elems);

// A value other than a document or an array in the BSON library's relaxed
// extended JSON.
kit::Error WriteScalar(std::string& out, const mongoclient::Value& v) {
  // The value is wrapped as the sole member of a document and the wrapper cut off again: { "v" : 5
  // } leaves 5.
  std::string json = mongoclient::DocBuilder().Append("v", v).Finish().ToJson();
  constexpr std::string_view kHead = "{ \"v\" : ", kTail = " }";
  // The + 1 demands at least one character between head and tail, which also keeps the length
  // computed below from wrapping around.
  if (!json.starts_with(kHead) || !json.ends_with(kTail) || json.size() < kHead.size() + kTail.size() + 1) {
    return kit::Errorf("cannot write a %s value", mongoclient::TypeName(v.type()));
  }
  out.append(json, kHead.size(), json.size() - kHead.size() - kTail.size());
  return {};
}

// A nested document becomes an array of one-member objects, {a: 1, b: 2} giving [{"a":1},{"b":2}],
// so order and repeated keys survive. On an error, out keeps what was written so far.
kit::Error WriteValue(std::string& out, const mongoclient::Value& v) {
  if (v.type() == Type::kDocument) {
    out += '[';
    auto err = WriteElems(out, OrderedDoc(*v.AsDoc()).elems);
    out += ']';
    return err;
  }
  if (v.type() == Type::kArray) {
    out += '[';
    bool first = true;
    const mongoclient::DocView items = *v.AsArray();
    for (const auto& item : items) {
      if (!first) out += ',';
      first = false;
      if (auto err = WriteValue(out, item.value)) return err;
    }
    out += ']';
    return {};
  }
  return WriteScalar(out, v);
}

// Each element as an object of one member, in document order.
kit::Error WriteElems(std::string& out, const std::vector<Element>& elems) {
  for (size_t i = 0; i < elems.size(); i++) {
    if (i > 0) out += ',';
    out += '{';
    out += kit::JsonQuote(elems[i].key);
    out += ':';
    if (auto err = WriteValue(out, elems[i].value)) return err;
    out += '}';
  }
  return {};
}

}  // namespace

// An empty result, whatever the cause, makes QueryEvent::Text drop the renderer.
std::string bsonStringer::String() const {
  if (data.empty()) return "";
  if (auto err = mongoclient::ValidateDocument(data, kMaxDepth)) {
    log::Debugln("Unmarshal failed:", err.message());
    return "";
  }
  OrderedDoc doc{mongoclient::DocView(data)};
  if (doc.elems.empty()) {
    log::Debugln("Unmarshal failed:");
    return "";
  }

  const Element& first = doc.elems.front();
  // Copied because the erase below leaves first referring to a different element.
  std::string name(first.key);
  std::string prefix, arg;
  if (!collection.empty()) {
    prefix = collection + ".";
  } else if (first.value.type() == Type::kString) {
    std::string_view v = TrimSpace(*first.value.AsString());
    if (!v.empty()) {
      if (first.key == "find") {
        prefix = std::string(v) + ".";
      } else if (doc.elems.size() == 1) {
        // Only a sole element's value becomes the argument: {getLog: "global"} gives
        // getLog("global"). With more elements, a command's string value is left out.
        arg = QuoteArg(v);
      }
    }
  } else if (!wrapped.empty() && !find && (first.key == "$query" || first.key == "query")) {
    name = wrapped;
  }

  std::string out;
  // A find keeps its first element, which belongs to the filter and is not a command name.
  if (find) {
    out = prefix + "find(" + arg;
  } else {
    out = prefix + name + "(" + arg;
    // The head already shows this element's name.
    doc.elems.erase(doc.elems.begin());
    std::string lower = Lower(name);
    if (const mongoMethodDesc* d = FindMethod(lower); d != nullptr && d->collExtractor != nullptr) {
      (void)d->collExtractor(doc);
    }
    // Leaves before the remaining elements are written: {saslStart: 1, payload: ...} gives
    // saslStart().
    if (CarriesCredentials(lower)) return out + ")";
  }
  if (!doc.elems.empty()) {
    // Built apart from out; if one element fails, the whole text is given up.
    std::string json;
    if (auto err = WriteElems(json, doc.elems)) {
      log::Warnln("MarshalJSON failed:", err.message());
      return "";
    }
    std::string_view trimmed = TrimSpace(json);
    if (trimmed.size() >= 2) out += trimmed;
  }
  return out + ")";
}

}  // namespace bm::proto::mongo
