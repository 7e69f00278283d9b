#include "proto/mongo/digest.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/text.h"

namespace bm::proto::mongo {

namespace {

using detail::TrimSpace;
using mongoclient::DocView;
using mongoclient::Type;
using mongoclient::Value;

bool IsPunct(char c) { return c == '_' || c == '-' || c == ':' || c == '$' || c == '.'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// DigestString over b[0, n), writing its result from b[0] on; returns the
// result's length. Every step consumes at least the byte it writes, so the
// write position never passes the read position.
size_t DigestInPlace(char* b, size_t n) {
  size_t w = 0;
  bool punct = false;
  size_t r = 0;
  while (r < n) {
    char c = b[r];
    if (punct) {
      if (IsPunct(c)) {
        b[w++] = c;
        ++r;
        continue;
      }
      size_t end = r;
      while (end < n && IsHex(b[end])) ++end;
      if (end > r && !(end < n && IsLetter(b[end]))) {
        b[w++] = '?';
        punct = end < n && IsPunct(b[end]);
        r = end;
        continue;
      }
    }
    if (c >= 'a' && c <= 'z') {
      b[w++] = c;
      punct = false;
    } else if (c >= 'A' && c <= 'Z') {
      b[w++] = static_cast<char>(c - 'A' + 'a');
      punct = false;
    } else if (IsPunct(c)) {
      // A leading underscore is part of the name (_id), not the start of a
      // hexadecimal suffix.
      punct = !(c == '_' && w == 0);
      b[w++] = c;
    } else {
      if (w == 0 || b[w - 1] != '?') b[w++] = '?';
      return w;
    }
    ++r;
  }
  return w;
}

// Appends DigestString(name) to buf without a text of its own.
void AppendDigested(std::string& buf, std::string_view name) {
  size_t at = buf.size();
  buf.append(name);
  buf.resize(at + DigestInPlace(buf.data() + at, name.size()));
}

void AppendLower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

bool Ignored(std::string_view key) {
  return std::find(std::begin(ignoredDigestKeys), std::end(ignoredDigestKeys), key) != std::end(ignoredDigestKeys);
}

// The command name as looked up: trimmed, lower-cased, one leading
// underscore dropped (_configsvrBalancerStatus is configsvrbalancerstatus).
std::string CommandName(std::string_view key) {
  key = TrimSpace(key);
  if (!key.empty() && key.front() == '_') key.remove_prefix(1);
  std::string out;
  AppendLower(out, key);
  return out;
}

// Failure texts of the argument extractors are chosen by clients (a
// mechanism name, of any length), so the set that keeps each logged once
// holds hashes and is bounded; past the bound new texts are not logged.
constexpr size_t kMaxWarnedArgErrors = 1000;

void WarnArgError(std::string_view method, const std::string& text) {
  static std::mutex mu;
  static auto* warned = new std::unordered_set<size_t>();
  size_t h = std::hash<std::string>()(text);
  std::lock_guard<std::mutex> g(mu);
  if (warned->size() >= kMaxWarnedArgErrors || !warned->insert(h).second) return;
  log::Warnf("invalid args for command [%s] err=%s", method, text);
}

// Elements of sorted nested documents, stacked level above level while a
// document is rendered. Kept per thread so that a digest allocates nothing
// for them once warm; released when a huge document has swollen it.
constexpr size_t kKeptScratch = 4096;
thread_local std::vector<Element> scratch;

class Renderer {
 public:
  Renderer(std::string& buf, digestlevel::Levels levels) : buf_(buf), sort_(levels.sort), strip_(levels.strip) {}
  ~Renderer() {
    if (scratch.capacity() > kKeptScratch) std::vector<Element>().swap(scratch);
  }

  // The top-level arguments, inside the caller's parentheses.
  void Args(std::span<Element> args, const mongoMethodDesc* desc, bool sorted, std::vector<Tag>& tags) {
    if (sorted) std::sort(args.begin(), args.end(), sortableD{});
    bool first = true;
    for (const Element& e : args) {
      size_t key_at;
      if (!Key(e.key, first, &key_at)) continue;
      first = false;
      std::string_view key(buf_.data() + key_at, buf_.size() - key_at);
      bool troublesome =
          strip_ >= 3 || (desc != nullptr && !desc->troublesomeField.empty() && key == desc->troublesomeField);
      bool comment = key == "$comment";
      buf_ += ':';
      if (troublesome && strip_ >= 2) {
        buf_ += '?';
        continue;
      }
      bool order = troublesome ? (sort_ >= 1 || sorted) : sorted;
      bool show = !troublesome || strip_ == 0;
      if (comment) {
        // A comment's values are the application's own words: never shown,
        // but the text values of a comment document become tags.
        if (auto doc = e.value.AsDoc()) CommentTags(*doc, tags);
        buf_ += '?';
        continue;
      }
      Val(e.value, order, show, 2);
    }
  }

 private:
  // Writes ", " (unless first) and the normalised key; false, with nothing
  // written, for an ignored key. *key_at is where the key starts in buf_.
  bool Key(std::string_view name, bool first, size_t* key_at) {
    size_t mark = buf_.size();
    if (!first) buf_ += ", ";
    *key_at = buf_.size();
    AppendDigested(buf_, TrimSpace(name));
    if (Ignored(std::string_view(buf_).substr(*key_at))) {
      buf_.resize(mark);
      return false;
    }
    return true;
  }

  // One value at nesting level `level` (the command document is level 1).
  // `show` rules the values inside it, not the value itself.
  void Val(const Value& v, bool order, bool show, int level) {
    if (v.type() == Type::kDocument && level <= kMaxDepth) {
      Doc(DocView(v.raw()), order, show, level);
    } else if (v.type() == Type::kArray && level <= kMaxDepth) {
      Items(DocView(v.raw()), order, show, level);
    } else {
      buf_ += '?';
    }
  }

  // An array's items joined by ", ": documents as nested documents, "?" for
  // the first item that is not one (and nothing after it), "?" for none.
  void Items(DocView array, bool order, bool show, int level) {
    bool any = false;
    for (const auto& item : array) {
      if (any) buf_ += ", ";
      any = true;
      if (item.value.type() != Type::kDocument || level + 1 > kMaxDepth) {
        buf_ += '?';
        return;
      }
      Doc(DocView(item.value.raw()), order, show, level + 1);
    }
    if (!any) buf_ += '?';
  }

  void Doc(DocView doc, bool order, bool show, int level) {
    buf_ += '{';
    if (!order) {
      bool first = true;
      for (const auto& e : doc) Field(Element{e.key, e.value}, first, order, show, level);
    } else {
      size_t start = scratch.size();
      for (const auto& e : doc) scratch.push_back(Element{e.key, e.value});
      std::sort(scratch.begin() + static_cast<ptrdiff_t>(start), scratch.end(), sortableD{});
      size_t end = scratch.size();
      bool first = true;
      // By index: deeper levels push onto the same vector.
      for (size_t i = start; i < end; ++i) Field(scratch[i], first, order, show, level);
      scratch.resize(start);
    }
    buf_ += '}';
  }

  void Field(Element e, bool& first, bool order, bool show, int level) {
    size_t key_at;
    if (!Key(e.key, first, &key_at)) return;
    first = false;
    buf_ += ':';
    if (show) {
      Val(e.value, order, show, level + 1);
    } else {
      buf_ += '?';
    }
  }

  void CommentTags(DocView doc, std::vector<Tag>& tags) {
    for (const auto& e : doc) {
      if (e.value.type() != Type::kString) continue;
      Tag t{DigestString(e.key), DigestString(*e.value.AsString())};
      if (!t.Name.empty() && !t.Value.empty()) tags.push_back(std::move(t));
    }
  }

  std::string& buf_;
  const int sort_;
  const int strip_;
};

ParseResult Fail(std::string& buf) {
  buf.clear();
  return {};
}

}  // namespace

OrderedDoc::OrderedDoc(DocView doc) {
  elems.reserve(doc.size());  // one allocation; the walk costs less
  for (const auto& e : doc) elems.push_back(Element{e.key, e.value});
}

OrderedDoc OrderedDoc::Clone() const {
  OrderedDoc d;
  d.elems = elems;
  return d;
}

mongoclient::Document OrderedDoc::ToDocument() const {
  mongoclient::DocBuilder b;
  for (const Element& e : elems) b.Append(e.key, e.value);
  return b.Finish();
}

std::string DigestString(std::string_view name) {
  std::string out;
  AppendDigested(out, name);
  return out;
}

ParseResult ParseBSON(OrderedDoc doc, std::string& buf, bool isFind) {
  digestlevel::Levels levels = digestlevel::GetLevels();
  Renderer r(buf, levels);
  ParseResult res;
  if (isFind) {
    res.method = "find";
    buf += "find(";
    r.Args(doc.elems, nullptr, levels.sort >= 2, res.tags);
    buf += ')';
    return res;
  }
  if (doc.elems.empty()) return res;

  std::string name = CommandName(doc.elems[0].key);
  while (name == "$query" || name == "query") {
    auto inner = doc.elems[0].value.AsDoc();
    if (!inner || inner->empty()) break;
    auto first = *inner->begin();
    doc.elems[0] = Element{first.key, first.value};
    res.wrapped = std::string(TrimSpace(first.key));
    name = CommandName(first.key);
  }
  // A nameless command (an empty or blank first name) has no shape to name;
  // left to the rules it would give a digest beside an empty method, which
  // callers take for a failure.
  if (name == "$msg" || name.empty()) return {};

  const mongoMethodDesc* desc = FindMethod(name);
  bool sorted;
  if (desc == nullptr) {
    log::Println("Unknown method", name);
    res.method = DigestString(name);
    sorted = true;
  } else {
    res.method = name;
    sorted = levels.sort >= 3 || (desc->itsAfind && levels.sort >= 2);
    if (desc->hasCollection) {
      if (desc->collExtractor != nullptr) {
        res.collection = desc->collExtractor(doc);
      } else if (doc.elems[0].value.type() == Type::kString) {
        res.collection = std::string(TrimSpace(*doc.elems[0].value.AsString()));
      }
      if (res.collection.empty()) {
        if (log::Level() >= log::DEBUG) {
          log::Debugf("cannot get collection %s", doc.ToDocument().ToJson());
        }
        return Fail(buf);
      }
      AppendDigested(buf, res.collection);
      buf += '.';
    }
    if (desc->argsExtractor != nullptr) {
      auto args = desc->argsExtractor(doc);
      if (!args.ok()) {
        WarnArgError(res.method, args.error().message());
        return Fail(buf);
      }
      res.args = std::move(*args);
    }
    if (!desc->troublesomeField.empty() && levels.sort >= 2) sorted = true;
  }
  buf += res.method;
  buf += '(';
  r.Args(std::span<Element>(doc.elems).subspan(1), desc, sorted, res.tags);
  buf += ')';
  return res;
}

}  // namespace bm::proto::mongo
