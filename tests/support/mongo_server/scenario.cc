/*
 * Turns a JSON scenario into the rules a simulated MongoDB server answers from, and looks those
 * rules up while it runs. LoadScenario reads the text, ParseScenario checks it section by section
 * through Obj views, and Loader turns each command or collection rule into a Script of ready-made
 * steps. File references, string bytes and edits are resolved during that load, so mistakes
 * surface there with the place they occur in. At run time FindCommand or FindCollection picks a
 * rule, and Next on its Script yields the step to serve. Scripts are shared, so their position is
 * the one piece of state that moves, guarded by a mutex in each.
 */
#include "support/mongo_server/scenario.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace bm::testing::mongo_server {

// Hands out the current step and then advances. With times = 2 on the first of two steps, the
// first call raises served_ to 1, the second raises it to 2 and moves index_ to 1, and the third
// call gets the second step. The returned reference outlives the lock because steps_ is const and
// lives as long as the script. steps_ must not be empty; ParseScript sees to that.
const Step& Script::Next() {
  std::lock_guard lock(mu_);
  const Step& step = steps_[index_];
  // The bounds test comes first so that the last step is neither counted nor left, which makes it
  // repeat whatever its times says.
  if (index_ + 1 < steps_.size() && ++served_ >= step.times) {
    index_++;
    served_ = 0;
  }
  return step;
}

// Rules are tried in file order, so a rule with a narrow match has to stand before a general one
// for the same name and database. Returns null when none fits.
const CommandRule* Scenario::FindCommand(std::string_view name, std::string_view db, const bson_t* cmd) const {
  for (const CommandRule& rule : commands) {
    if (rule.name != name || (rule.db != "*" && rule.db != db)) continue;
    if (rule.match) {
      // A comparison that fails with an error counts as no match and the search goes on.
      auto fits = MatchesEquality(cmd, rule.match.get());
      if (!fits.ok() || !*fits) continue;
    }
    return &rule;
  }
  return nullptr;
}

const CollectionRule* Scenario::FindCollection(std::string_view ns) const {
  for (const CollectionRule& rule : collections) {
    if (rule.ns == ns) return &rule;
  }
  return nullptr;
}

BsonPtr ErrorReply(int32_t code, std::string_view errmsg, std::string_view code_name) {
  static const std::map<int32_t, const char*> kNames = {
      {2, "BadValue"},
      {11, "UserNotFound"},
      {13, "Unauthorized"},
      {18, "AuthenticationFailed"},
      {26, "NamespaceNotFound"},
      {43, "CursorNotFound"},
      {59, "CommandNotFound"},
      {76, "NoReplicationEnabled"},
      {94, "NotYetInitialized"},
      {334, "MechanismUnavailable"},
      {352, "UnsupportedOpQueryCommand"},
      {10107, "NotWritablePrimary"},
      {13435, "NotPrimaryNoSecondaryOk"},
  };
  // A name given by the caller wins over the table. Without one, code 13 gives "Unauthorized",
  // while a code missing from the table, such as 50, gives "Location50".
  std::string name(code_name);
  if (name.empty()) {
    auto it = kNames.find(code);
    name = it != kNames.end() ? it->second : "Location" + std::to_string(code);
  }
  BsonPtr b = NewBson();
  BSON_APPEND_DOUBLE(b.get(), "ok", 0.0);
  // The length is passed because a string_view need not end in a NUL.
  bson_append_utf8(b.get(), "errmsg", -1, errmsg.data(), static_cast<int>(errmsg.size()));
  BSON_APPEND_INT32(b.get(), "code", code);
  bson_append_utf8(b.get(), "codeName", -1, name.data(), static_cast<int>(name.size()));
  return b;
}

// ---- edits -------------------------------------------------------------------

namespace {

// Appends under `key` an array (or a document) whose elements `fill` writes
// from those of the array or document `src` stands on.
template <class Fill>
kit::Error AppendNested(bson_t* out, const char* key, bson_iter_t* src, bool array, Fill&& fill) {
  // The nested container is read through an iterator of its own, so src stays on its element and
  // the caller can go on to the next one.
  bson_iter_t inner;
  bson_iter_recurse(src, &inner);
  bson_t sub;
  if (array) {
    bson_append_array_begin(out, key, -1, &sub);
  } else {
    bson_append_document_begin(out, key, -1, &sub);
  }
  // The error is held back until the nested container has been closed: libbson needs each begin
  // paired with its end before the parent is used again.
  kit::Error err = fill(&inner, &sub);
  if (array) {
    bson_append_array_end(out, &sub);
  } else {
    bson_append_document_end(out, &sub);
  }
  return err;
}

// A node in a tree of edits keyed by path part. The paths "a.b" and "a.c" share the node "a",
// whose children are "b" and "c", so Rebuild can apply all edits in one walk over the source.
struct EditNode {
  // Borrowed from the caller; ApplyEdits keeps the documents alive until the rebuild is done.
  const bson_t* value = nullptr;  // set to the one element of this document
  bool unset = false;
  // The full dotted path, kept for error messages. It is filled in only on the node where an edit
  // ends, not on the nodes passed on the way.
  std::string path;
  std::map<std::string, EditNode> children;
};

// Walks down the tree part by part, creating nodes as needed. For "a.b" the first round takes "a"
// and sets start to 2, the second finds no further dot and takes "b". An empty part, as in "a..b"
// or "a.", is an error. A failed call can leave new nodes behind, so the tree must be dropped
// then, as ApplyEdits does.
kit::Error AddEdit(EditNode& root, const std::string& path, const bson_t* value, bool unset) {
  EditNode* node = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return kit::Error("bad path \"" + path + "\"");
    node = &node->children[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (node->value || node->unset || !node->children.empty()) {
    return kit::Error("path \"" + path + "\" edited twice");
  }
  node->value = value;
  node->unset = unset;
  node->path = path;
  return {};
}

// Declared ahead because AppendNew and Rebuild call each other.
kit::Error Rebuild(bson_iter_t* src, bson_t* out, const EditNode& node, bool is_array);

// Writes the single element of `single` under the given key; the key it has in its own document is
// ignored.
void AppendValue(bson_t* out, const char* key, const bson_t* single) {
  bson_iter_t v;
  if (bson_iter_init(&v, single) && bson_iter_next(&v)) bson_append_iter(out, key, -1, &v);
}

// Appends a field the source did not have. In an array only the element
// right after the source's last one can be added; `out_index` is its key.
kit::Error AppendNew(bson_t* out, const std::string& key, const EditNode& child, bool is_array, uint32_t source_len,
                     uint32_t out_index) {
  // An unset edit that gets here matched nothing in the source. This also covers a path below a
  // missing parent, since the parent is first built as a new document and its children come
  // through here too.
  if (child.unset) return kit::Error("no field \"" + child.path + "\" to unset");
  std::string out_key = key;
  if (is_array) {
    // The key is compared with the source length, while the written key counts the elements kept.
    // Take a source of two elements with "0" unset and "2" set: the new element must be named "2",
    // but it is written as "1", because only one element remains before it.
    if (key != std::to_string(source_len)) return kit::Error("array index " + key + " out of range");
    out_key = std::to_string(out_index);
  }
  if (child.value) {
    AppendValue(out, out_key.c_str(), child.value);
    return {};
  }
  bson_t sub;
  bson_append_document_begin(out, out_key.c_str(), -1, &sub);
  // With no source, each child of the node counts as new, so missing parents are created: setting
  // "a.b.c" to 1 on an empty document gives {a: {b: {c: 1}}}. Such parents are documents even when
  // a part is a number.
  kit::Error err = Rebuild(nullptr, &sub, child, false);
  bson_append_document_end(out, &sub);
  return err;
}

// Copies the source elements in order, replacing, dropping or descending where the tree has a node
// for the key, and then appends the fields the source did not have. On an error `out` is left half
// written and has to be discarded.
kit::Error Rebuild(bson_iter_t* src, bson_t* out, const EditNode& node, bool is_array) {
  // Keys met in the source, so that the loop at the end adds only the others.
  std::map<std::string, bool> seen;
  uint32_t source_len = 0;
  uint32_t index = 0;  // elements written, for the keys of an array
  char buf[16];
  while (src != nullptr && bson_iter_next(src)) {
    source_len++;
    std::string key = bson_iter_key(src);
    const char* out_key = key.c_str();
    if (is_array) {
      // Array keys are renumbered as they are written, to stay gapless after a removal. Removing
      // "1" from [10, 20, 30] writes 10 under "0" and 30 under "1". The buffer is large enough for
      // the ten digits of the largest uint32_t and a NUL.
      bson_uint32_to_string(index, &out_key, buf, sizeof buf);
    }
    // The lookup uses the source key, not the renumbered one, so the indexes in edit paths refer
    // to the array as it was before any removal.
    auto it = node.children.find(key);
    if (it == node.children.end()) {
      bson_append_iter(out, out_key, -1, src);
      index++;
      continue;
    }
    seen[key] = true;
    const EditNode& child = it->second;
    // Leaves index as it is, so the next element kept takes the free position.
    if (child.unset) continue;
    index++;
    if (child.value) {
      AppendValue(out, out_key, child.value);
      continue;
    }
    bool sub_array = BSON_ITER_HOLDS_ARRAY(src);
    // A node with neither a value nor unset is only passed through by longer paths, so the source
    // element has to be something that can be entered.
    if (!sub_array && !BSON_ITER_HOLDS_DOCUMENT(src)) {
      return kit::Error("field \"" + key + "\" is not a document");
    }
    kit::Error err = AppendNested(out, out_key, src, sub_array, [&](bson_iter_t* inner, bson_t* sub) {
      return Rebuild(inner, sub, child, sub_array);
    });
    if (err) return err;
  }
  // New fields come after the source's own, in the sorted order of the map rather than the order
  // in "set": adding z and a appends a first.
  for (const auto& [key, child] : node.children) {
    if (seen.count(key)) continue;
    if (kit::Error err = AppendNew(out, key, child, is_array, source_len, index); err) return err;
    index++;
  }
  return {};
}

}  // namespace

// A set value replaces the whole field and is not merged into it: setting "a" to {x: 1} drops
// whatever else "a" held. `set` may be null when there is nothing to set. `doc` itself is left
// unchanged.
kit::Result<BsonPtr> ApplyEdits(const bson_t* doc, const bson_t* set, const std::vector<std::string>& unset) {
  EditNode root;
  // Each new value as the one element of a document of its own.
  std::vector<BsonPtr> values;
  if (set != nullptr) {
    bson_iter_t it;
    bson_iter_init(&it, set);
    while (bson_iter_next(&it)) {
      values.push_back(NewBson());
      // Stored under an empty key, since the dotted path is not the name of the field to be
      // written; AppendValue supplies the real key later.
      bson_append_iter(values.back().get(), "", 0, &it);
      if (kit::Error err = AddEdit(root, bson_iter_key(&it), values.back().get(), false); err) return err;
    }
  }
  for (const std::string& path : unset) {
    if (kit::Error err = AddEdit(root, path, nullptr, true); err) return err;
  }
  BsonPtr out = NewBson();
  bson_iter_t src;
  bson_iter_init(&src, doc);
  if (kit::Error err = Rebuild(&src, out.get(), root, false); err) return err;
  return out;
}

// ---- string bytes ------------------------------------------------------------

namespace {

constexpr std::string_view kStringBytes = "$stringBytes";

// The value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a {"$stringBytes": "<hex>"} document; nothing when `doc` is
// some other document; an error for bad hex.
kit::Result<std::optional<std::string>> StringBytesOf(const bson_t* doc, const std::string& path) {
  bson_iter_t it;
  // The form needs to be the document's only key. With a second key beside it, the document is an
  // ordinary one and is kept as it is.
  if (bson_count_keys(doc) != 1 || !bson_iter_init_find(&it, doc, kStringBytes.data())) {
    return std::optional<std::string>();
  }
  if (!BSON_ITER_HOLDS_UTF8(&it)) return kit::Error(path + ": \"$stringBytes\" must be a hex string");
  uint32_t len = 0;
  const char* hex = bson_iter_utf8(&it, &len);
  // Checked before the loop because each round reads two digits, and an odd length would make the
  // last round read past the text.
  if (len % 2 != 0) return kit::Error(path + ": \"$stringBytes\" must have an even number of hex digits");
  std::string bytes;
  for (uint32_t i = 0; i < len; i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return kit::Error(path + ": \"$stringBytes\" holds a non-hex digit");
    // The first digit is the high half: "4a" gives 4 << 4 | 10, which is 74.
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Copies element by element and extends the path with each key, so an error can name a place such
// as "scenario.commands.0.reply.x". Arrays are walked but not tested for the form themselves.
kit::Error ExpandInto(bson_iter_t* src, bson_t* out, const std::string& path) {
  while (bson_iter_next(src)) {
    const char* key = bson_iter_key(src);
    const std::string here = path + "." + key;
    bool array = BSON_ITER_HOLDS_ARRAY(src);
    if (!array && !BSON_ITER_HOLDS_DOCUMENT(src)) {
      bson_append_iter(out, key, -1, src);
      continue;
    }
    bson_t view;
    if (!InitView(src, &view)) return kit::Error(here + ": malformed document");
    if (!array) {
      auto bytes = StringBytesOf(&view, here);
      if (!bytes.ok()) return bytes.error();
      if (*bytes) {
        // The explicit length lets NUL bytes through; the document that held the hex is replaced
        // by the string under the same key.
        bson_append_utf8(out, key, -1, (*bytes)->data(), static_cast<int>((*bytes)->size()));
        continue;
      }
    }
    kit::Error err = AppendNested(out, key, src, array,
                                  [&](bson_iter_t* inner, bson_t* sub) { return ExpandInto(inner, sub, here); });
    if (err) return err;
  }
  return {};
}

}  // namespace

kit::Result<BsonPtr> ExpandStringBytes(const bson_t* doc, const std::string& where) {
  BsonPtr out = NewBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return kit::Error(where + ": malformed document");
  if (kit::Error err = ExpandInto(&it, out.get(), where); err) return err;
  return out;
}

// ---- loading -----------------------------------------------------------------

namespace {

// Extended JSON with the scenario's own form for string bytes; `where`
// names the document in errors.
kit::Result<BsonPtr> ScenarioBson(std::string_view json, const std::string& where) {
  auto doc = BsonFromJson(json);
  // A parse error is passed on here, and a document whose text lacks the marker is returned as
  // parsed, without the cost of a second copy.
  if (!doc.ok() || json.find(kStringBytes) == std::string_view::npos) return doc;
  return ExpandStringBytes(doc->get(), where);
}

kit::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A view of one JSON object of the scenario with errors naming its place.
class Obj {
 public:
  Obj(const bson_t* b, std::string where) : b_(b), where_(std::move(where)) {}
  const std::string& where() const { return where_; }
  kit::Error Fail(const std::string& what) const { return kit::Error(where_ + ": " + what); }

  // Fails for a key outside `known`, so that a misspelt key is not ignored.
  kit::Error OnlyKeys(const std::vector<std::string_view>& known) const {
    bson_iter_t it;
    bson_iter_init(&it, b_);
    while (bson_iter_next(&it)) {
      std::string_view key = bson_iter_key(&it);
      // "note" is accepted in each object checked here, which gives scenario authors a place for
      // remarks.
      bool ok = key == "note";
      for (std::string_view k : known) ok = ok || key == k;
      if (!ok) return Fail("unknown key \"" + std::string(key) + "\"");
    }
    return {};
  }

  bool Has(const char* key) const {
    bson_iter_t it;
    return bson_iter_init_find(&it, b_, key);
  }
  // Without a default the key is required. A default covers only an absent key: a present value of
  // another type is still an error. Int follows the same rule.
  kit::Result<std::string> String(const char* key, std::optional<std::string> def = std::nullopt) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, b_, key)) {
      if (def) return *def;
      return Fail(std::string("missing \"") + key + "\"");
    }
    if (!BSON_ITER_HOLDS_UTF8(&it)) return Fail(std::string("\"") + key + "\" is not a string");
    uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    return std::string(text, len);  // all its bytes, a NUL included
  }
  kit::Result<int64_t> Int(const char* key, std::optional<int64_t> def = std::nullopt) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, b_, key)) {
      if (def) return *def;
      return Fail(std::string("missing \"") + key + "\"");
    }
    // Doubles are refused instead of rounded, so 3.0 is an error where 3 is accepted.
    if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it)) {
      return Fail(std::string("\"") + key + "\" is not an integer");
    }
    return bson_iter_as_int64(&it);
  }
  kit::Result<bool> Bool(const char* key, bool def) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, b_, key)) return def;
    if (!BSON_ITER_HOLDS_BOOL(&it)) return Fail(std::string("\"") + key + "\" is not a boolean");
    return bson_iter_bool(&it);
  }
  // A sub-document or array as an owned document; null when absent.
  kit::Result<BsonPtr> Sub(const char* key, bool want_array) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, b_, key)) return BsonPtr();
    if (want_array ? !BSON_ITER_HOLDS_ARRAY(&it) : !BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return Fail(std::string("\"") + key + "\" is not " + (want_array ? "an array" : "an object"));
    }
    auto bytes = ContainerBytes(&it);
    return BsonPtr(bson_new_from_data(bytes.data(), bytes.size()));
  }
  kit::Result<std::vector<std::string>> Strings(const char* key) const {
    auto arr = Sub(key, true);
    if (!arr.ok()) return arr.error();
    std::vector<std::string> out;
    if (!*arr) return out;
    bson_iter_t it;
    bson_iter_init(&it, arr->get());
    while (bson_iter_next(&it)) {
      if (!BSON_ITER_HOLDS_UTF8(&it)) return Fail(std::string("\"") + key + "\" holds a non-string");
      out.emplace_back(bson_iter_utf8(&it, nullptr));
    }
    return out;
  }

 private:
  // Borrowed, so an Obj must not outlive the document it was made from.
  const bson_t* b_;
  std::string where_;
};

// Calls fn(Obj) for each object of the array `key`.
template <class Fn>
kit::Error EachObject(const Obj& parent, const char* key, Fn fn) {
  auto arr = parent.Sub(key, true);
  if (!arr.ok()) return arr.error();
  if (!*arr) return {};
  bson_iter_t it;
  bson_iter_init(&it, arr->get());
  while (bson_iter_next(&it)) {
    std::string where = parent.where() + "." + key + "[" + bson_iter_key(&it) + "]";
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return kit::Error(where + ": not an object");
    auto bytes = ContainerBytes(&it);
    // This copy lasts for one round of the loop, so fn must not keep the Obj beyond its call.
    BsonPtr doc(bson_new_from_data(bytes.data(), bytes.size()));
    if (kit::Error err = fn(Obj(doc.get(), where)); err) return err;
  }
  return {};
}

kit::Result<Role> ParseRole(const Obj& o) {
  auto s = o.String("role");
  if (!s.ok()) return s.error();
  if (*s == "standalone") return Role::kStandalone;
  if (*s == "primary") return Role::kPrimary;
  if (*s == "secondary") return Role::kSecondary;
  if (*s == "configsvr") return Role::kConfigServer;
  if (*s == "mongos") return Role::kMongos;
  return o.Fail("unknown role \"" + *s + "\" (standalone, primary, secondary, configsvr, mongos)");
}

kit::Result<Profile> ParseProfile(const Obj& o) {
  if (kit::Error err = o.OnlyKeys({"role", "maxWireVersion", "minWireVersion", "setName", "setVersion", "hosts",
                                   "arbiters", "me", "primary"});
      err) {
    return err;
  }
  Profile p;
  auto role = ParseRole(o);
  if (!role.ok()) return role.error();
  p.role = *role;
  // Read before minWireVersion, which is checked against it.
  auto max_wire = o.Int("maxWireVersion");
  if (!max_wire.ok()) return max_wire.error();
  if (*max_wire < 6 || *max_wire > 21) return o.Fail("maxWireVersion must be 6 to 21");
  p.max_wire = static_cast<int32_t>(*max_wire);
  auto min_wire = o.Int("minWireVersion", 0);
  if (!min_wire.ok()) return min_wire.error();
  if (*min_wire < 0 || *min_wire > p.max_wire) return o.Fail("bad minWireVersion");
  p.min_wire = static_cast<int32_t>(*min_wire);
  // Standalone and mongos end here: replica-set keys are accepted for them but not read, and those
  // fields keep their defaults.
  if (!p.replica()) return p;

  auto set_name = o.String("setName");
  auto me = o.String("me");
  auto primary = o.String("primary", "");
  auto set_version = o.Int("setVersion", 1);
  auto hosts = o.Strings("hosts");
  auto arbiters = o.Strings("arbiters");
  // The values are read only after all the errors have been looked at, since a failed result has
  // no value to take.
  for (const kit::Error& e : {set_name.error(), me.error(), primary.error(), set_version.error(), hosts.error(),
                              arbiters.error()}) {
    if (e) return e;
  }
  p.set_name = *set_name;
  p.me = *me;
  // A primary or config server with an empty "primary" names itself. A secondary keeps it empty,
  // because it cannot be the primary itself.
  p.primary = primary->empty() && p.role != Role::kSecondary ? p.me : *primary;
  p.set_version = static_cast<int32_t>(*set_version);
  p.hosts = *hosts;
  p.arbiters = *arbiters;
  if (p.hosts.empty()) p.hosts.push_back(p.me);
  return p;
}

class Loader {
 public:
  explicit Loader(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  // One step: the fields of a rule itself or of one element of its "sequence".
  // `rule_keys` are the keys a rule holds beside its step (none in a sequence).
  kit::Result<Step> ParseStep(const Obj& o, bool collection, std::vector<std::string_view> keys) {
    if (collection) {
      keys.insert(keys.end(), {"docs", "times"});
    } else {
      keys.insert(keys.end(), {"reply", "replyFile", "error", "listing", "set", "unset", "times", "delayMs"});
    }
    // A rule without a "sequence" is its own single step, so the keys of the rule and of the step
    // have to be allowed together in one object.
    if (kit::Error err = o.OnlyKeys(keys); err) return err;
    Step s;
    auto times = o.Int("times", 1);
    if (!times.ok()) return times.error();
    // Next serves a step at least once when it reaches it, so a count of 0 could not be honoured.
    if (*times < 1) return o.Fail("\"times\" must be at least 1");
    s.times = static_cast<uint64_t>(*times);
    if (collection) {
      auto docs = o.Sub("docs", true);
      if (!docs.ok()) return docs.error();
      if (!*docs) return o.Fail("missing \"docs\"");
      s.kind = Step::Kind::kDocs;
      s.doc = std::move(docs).value();
      return s;
    }
    auto delay = o.Int("delayMs", 0);
    if (!delay.ok()) return delay.error();
    if (*delay < 0 || *delay > 60000) return o.Fail("\"delayMs\" must be 0 to 60000");
    s.delay_ms = static_cast<uint32_t>(*delay);
    // Adds up the keys present, each counting as 0 or 1, so both none and two at once are refused.
    int kinds = o.Has("reply") + o.Has("replyFile") + o.Has("error") + o.Has("listing");
    if (kinds != 1) return o.Fail("needs exactly one of \"reply\", \"replyFile\", \"error\", \"listing\"");
    if (o.Has("listing")) {
      if (o.Has("set") || o.Has("unset")) return o.Fail("a \"listing\" takes no edits");
      auto sub = o.Sub("listing", false);
      if (!sub.ok()) return sub.error();
      Obj l(sub->get(), o.where() + ".listing");
      if (kit::Error bad = l.OnlyKeys({"count", "prefix", "batchSize"}); bad) return bad;
      auto count = l.Int("count");
      auto prefix = l.String("prefix", "c");
      auto batch = l.Int("batchSize", 101);
      for (const kit::Error& x : {count.error(), prefix.error(), batch.error()}) {
        if (x) return x;
      }
      // The range is checked before the cast to unsigned, where -1 would turn into a huge count.
      if (*count < 0 || *count > 100000000) return l.Fail("\"count\" must be 0 to 100000000");
      if (*batch < 1 || *batch > 100000) return l.Fail("\"batchSize\" must be 1 to 100000");
      s.kind = Step::Kind::kListing;
      s.listing = Listing{static_cast<uint64_t>(*count), *prefix, static_cast<uint64_t>(*batch)};
      return s;
    }
    if (o.Has("error")) {
      auto err = o.Sub("error", false);
      if (!err.ok()) return err.error();
      Obj e(err->get(), o.where() + ".error");
      if (kit::Error bad = e.OnlyKeys({"code", "errmsg", "codeName"}); bad) return bad;
      auto code = e.Int("code");
      auto msg = e.String("errmsg", "");
      auto name = e.String("codeName", "");
      for (const kit::Error& x : {code.error(), msg.error(), name.error()}) {
        if (x) return x;
      }
      s.kind = Step::Kind::kError;
      s.code = static_cast<int32_t>(*code);
      s.errmsg = *msg;
      s.code_name = *name;
      return s;
    }
    BsonPtr reply;
    if (o.Has("reply")) {
      auto r = o.Sub("reply", false);
      if (!r.ok()) return r.error();
      reply = std::move(r).value();
    } else {
      auto file = o.String("replyFile");
      if (!file.ok()) return file.error();
      auto r = ReadReply(*file);
      // Puts the rule's place before the file's own message, as in "scenario.commands[0]: cannot
      // read <path>".
      if (!r.ok()) return o.Fail(r.error().message());
      reply = std::move(r).value();
    }
    auto set = o.Sub("set", false);
    auto unset = o.Strings("unset");
    if (!set.ok()) return set.error();
    if (!unset.ok()) return unset.error();
    if (*set || !unset->empty()) {
      // Edits are applied once at load, to inline and file replies alike, so a scenario can reuse
      // one reply file with small changes. Values in "set" had their string bytes expanded with
      // the rest of the scenario.
      auto edited = ApplyEdits(reply.get(), set->get(), *unset);
      if (!edited.ok()) return o.Fail(edited.error().message());
      reply = std::move(edited).value();
    }
    s.kind = Step::Kind::kReply;
    s.doc = std::move(reply);
    return s;
  }

  kit::Result<std::unique_ptr<Script>> ParseScript(const Obj& o, bool collection) {
    std::vector<Step> steps;
    std::vector<std::string_view> rule_keys = collection ? std::vector<std::string_view>{"ns"}
                                                         : std::vector<std::string_view>{"name", "db", "match"};
    if (o.Has("sequence")) {
      std::vector<std::string_view> keys = rule_keys;
      keys.push_back("sequence");
      // Beside a "sequence" only the rule's own keys are allowed. Step fields such as "reply" or
      // "times" belong in its elements, and those are parsed without rule keys, so sequences
      // cannot nest.
      if (kit::Error err = o.OnlyKeys(keys); err) return err;
      kit::Error err = EachObject(o, "sequence", [&](const Obj& step) -> kit::Error {
        auto s = ParseStep(step, collection, {});
        if (!s.ok()) return s.error();
        steps.push_back(std::move(s).value());
        return {};
      });
      if (err) return err;
      // Next reads the current step without a bounds check, so a script needs at least one.
      if (steps.empty()) return o.Fail("empty \"sequence\"");
    } else {
      auto s = ParseStep(o, collection, rule_keys);
      if (!s.ok()) return s.error();
      steps.push_back(std::move(s).value());
    }
    // Held by pointer because its mutex makes a Script immovable, while the rules that own it are
    // moved into vectors.
    return std::make_unique<Script>(std::move(steps));
  }

 private:
  kit::Result<BsonPtr> ReadReply(const std::string& name) {
    // Relative names are resolved against base_dir_, the scenario's own directory when it comes
    // through LoadScenario, and not against the working directory.
    std::string path = name.starts_with("/") ? name : base_dir_ + "/" + name;
    auto text = ReadFile(path);
    if (!text.ok()) return text.error();
    auto doc = ScenarioBson(*text, "reply");
    if (!doc.ok()) return kit::Error(path + ": " + doc.error().message());
    return doc;
  }

  std::string base_dir_;
};

}  // namespace

kit::Result<std::unique_ptr<Scenario>> ParseScenario(std::string_view json, const std::string& base_dir) {
  auto doc = ScenarioBson(json, "scenario");
  if (!doc.ok()) return doc.error();
  Obj root(doc->get(), "scenario");
  if (kit::Error err = root.OnlyKeys({"description", "profile", "auth", "users", "commands", "collections", "fault"});
      err) {
    return err;
  }
  auto sc = std::make_unique<Scenario>();
  Loader loader(base_dir);

  auto description = root.String("description", "");
  if (!description.ok()) return description.error();
  sc->description = *description;

  auto profile_doc = root.Sub("profile", false);
  if (!profile_doc.ok()) return profile_doc.error();
  if (!*profile_doc) return root.Fail("missing \"profile\"");
  auto profile = ParseProfile(Obj(profile_doc->get(), "scenario.profile"));
  if (!profile.ok()) return profile.error();
  sc->profile = *profile;

  kit::Error err = EachObject(root, "users", [&](const Obj& o) -> kit::Error {
    if (kit::Error bad = o.OnlyKeys({"user", "db", "pwd", "roles", "mechanisms"}); bad) return bad;
    UserSpec u;
    auto user = o.String("user");
    auto db = o.String("db", "admin");
    auto pwd = o.String("pwd");
    auto roles = o.Sub("roles", true);
    auto mechs = o.Strings("mechanisms");
    for (const kit::Error& e : {user.error(), db.error(), pwd.error(), roles.error(), mechs.error()}) {
      if (e) return e;
    }
    u.user = *user;
    u.db = *db;
    u.pwd = *pwd;
    // A user without "roles" gets an empty document, so the field is not null for want of the key.
    u.roles = *roles ? std::move(roles).value() : NewBson();
    for (const std::string& m : *mechs) {
      auto mech = scram::ParseMech(m);
      if (!mech.ok()) return o.Fail(mech.error().message());
      u.mechs.push_back(*mech);
    }
    sc->users.push_back(std::move(u));
    return {};
  });
  if (err) return err;
  // Read after the users because its default depends on them: listing any user turns
  // authentication on unless "auth" says otherwise.
  auto auth = root.Bool("auth", !sc->users.empty());
  if (!auth.ok()) return auth.error();
  sc->auth = *auth;

  // Unknown keys of a command rule are caught by ParseScript, which knows whether step fields may
  // stand beside the rule's own.
  err = EachObject(root, "commands", [&](const Obj& o) -> kit::Error {
    CommandRule rule;
    auto name = o.String("name");
    auto db = o.String("db", "admin");
    auto match = o.Sub("match", false);
    for (const kit::Error& e : {name.error(), db.error(), match.error()}) {
      if (e) return e;
    }
    rule.name = *name;
    rule.db = *db;
    rule.match = std::move(match).value();
    if (rule.match) {
      // Matching the filter against itself brings out, at load, a filter the comparison cannot
      // handle. Left until later it would go unnoticed, as FindCommand skips a rule whose
      // comparison fails.
      auto probe = MatchesEquality(rule.match.get(), rule.match.get());
      if (!probe.ok()) return o.Fail("match: " + probe.error().message());
    }
    auto script = loader.ParseScript(o, false);
    if (!script.ok()) return script.error();
    rule.script = std::move(script).value();
    sc->commands.push_back(std::move(rule));
    return {};
  });
  if (err) return err;

  err = EachObject(root, "collections", [&](const Obj& o) -> kit::Error {
    CollectionRule rule;
    auto ns = o.String("ns");
    if (!ns.ok()) return ns.error();
    if (ns->find('.') == std::string::npos) return o.Fail("\"ns\" must be \"<db>.<collection>\"");
    rule.ns = *ns;
    auto script = loader.ParseScript(o, true);
    if (!script.ok()) return script.error();
    rule.script = std::move(script).value();
    sc->collections.push_back(std::move(rule));
    return {};
  });
  if (err) return err;

  auto fault = root.Sub("fault", false);
  if (!fault.ok()) return fault.error();
  // Without a "fault" section the scenario keeps the default Fault.
  if (*fault) {
    Obj f(fault->get(), "scenario.fault");
    if (kit::Error bad = f.OnlyKeys({"mode", "command"}); bad) return bad;
    auto mode = f.String("mode");
    auto command = f.String("command", "");
    if (!mode.ok()) return mode.error();
    if (!command.ok()) return command.error();
    auto parsed = ParseFaultMode(*mode);
    if (!parsed.ok()) return f.Fail(parsed.error().message());
    sc->fault = Fault{*parsed, *command};
  }
  return sc;
}

kit::Result<std::unique_ptr<Scenario>> LoadScenario(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  // The directory part becomes the base for reply files: "s/a.json" gives "s" and "a.json" gives
  // ".". For "/a.json" it is empty, and ReadReply's added slash turns a reply name into a path
  // under the root.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  auto sc = ParseScenario(*text, dir);
  if (!sc.ok()) return kit::Error(path + ": " + sc.error().message());
  return sc;
}

// Names are matched exactly, case included. A new mode needs its own comparison here and a mention
// in the list of the error message.
kit::Result<FaultMode> ParseFaultMode(std::string_view text) {
  if (text == "none") return FaultMode::kNone;
  if (text == "refuse") return FaultMode::kRefuse;
  if (text == "silent") return FaultMode::kSilent;
  if (text == "close-mid-reply") return FaultMode::kCloseMidReply;
  return kit::Error("unknown fault mode \"" + std::string(text) + "\" (none, refuse, silent, close-mid-reply)");
}

}  // namespace bm::testing::mongo_server
