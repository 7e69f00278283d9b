/*
 * Turns one captured query document into a server plan and then into JSON text. explainQuery
 * drives the steps in a fixed order: RebuildQuery extracts collection and conditions, the session
 * asks for the plan, CheckExplainReply sorts out failures, analyzePlan sets the bad-plan flag, and
 * getIndexes feeds ExplainJson. The index suggestion is computed from the planner's parsedQuery,
 * not from the captured document, so it sees the server's normalised operators. A query can be
 * refused before the server is contacted, and only those refusals can put its id on the blacklist.
 */
#include "bm-mongo-metrics/explain.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "bm-mongo-metrics/jsontext.h"
#include "bm-mongo-metrics/text.h"
#include "kit/fmt.h"
#include "kit/saturate.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

namespace {

using mongoclient::DocBuilder;
using mongoclient::Document;
using mongoclient::DocView;
using mongoclient::Type;
using mongoclient::Value;

// Server code of a refusal for lack of rights.
constexpr double kUnauthorizedCode = 13;

// Deeper than any plan or query a server writes; a walk stops there.
constexpr int kMaxDepth = 200;

// With no database named, the server's default one.
constexpr std::string_view kDefaultDatabase = "test";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

QueryRefusal Refuse(std::string line) { return QueryRefusal{std::move(line), false, true}; }

// A value as the debug lines show it.
std::string ValueText(const Value& v) {
  if (auto s = v.AsString()) return std::string(*s);
  Document one = DocBuilder().Append("v", v).Finish();
  std::string json = one.ToJson();
  // {"v": <value>}: the value alone.
  auto colon = json.find(':');
  if (colon == std::string::npos || json.size() < colon + 3) return json;
  return json.substr(colon + 2, json.size() - colon - 4);
}

// The first element named `key` whose value is a document.
std::optional<DocView> FirstDoc(DocView doc, std::string_view key) {
  // An element with the right key but a non-document value is skipped, so a later duplicate of the
  // key can still match.
  for (const auto& e : doc) {
    if (e.key != key) continue;
    if (auto d = e.value.AsDoc()) return d;
  }
  return std::nullopt;
}

// RebuildQuery needs this because its view points into a document local to that function. Bytes
// that do not parse give an empty Document, not an error.
Document Owned(DocView view) {
  auto d = Document::FromBytes(view.bytes());
  return d.ok() ? std::move(d).value() : Document();
}

// ---- plan analysis

struct PlanStages {
  bool index = false;
  bool collscan = false;
};

// Descends into every nested document and array rather than just known child fields, so a stage
// counts wherever it sits. The flags are only ever set, so visiting order does not matter.
void WalkPlan(const Value& v, PlanStages& seen, int depth) {
  if (depth > kMaxDepth) return;
  if (auto doc = v.AsDoc()) {
    if (auto stage = doc->Get("stage").AsString()) {
      if (*stage == "IXSCAN" || *stage == "AND_HASH" || *stage == "AND_SORTED") seen.index = true;
      if (*stage == "COLLSCAN") seen.collscan = true;
    }
    for (const auto& e : *doc) WalkPlan(e.value, seen, depth + 1);
  } else if (auto arr = v.AsArray()) {
    for (const auto& e : *arr) WalkPlan(e.value, seen, depth + 1);
  }
}

// ---- index suggestion

// A parsed query with the empty "$and" entries left out: maps keep their
// keys (the last of duplicates wins), arrays their order.
struct CondNode {
  enum Kind { kMap, kArray, kOther };
  Kind kind = kOther;
  std::map<std::string, CondNode> entries;
  std::vector<CondNode> items;
  bool empty() const { return entries.empty() && items.empty(); }
};

// Builds the tree that getPlanIndexRaw matches on. Scalars become kOther and lose their value,
// since only field names and operators affect the suggestion.
CondNode Simplify(const Value& v, int depth) {
  CondNode n;
  // Past the limit the node stays kOther, which getPlanIndexRaw does not mistake for an empty
  // condition.
  if (depth > kMaxDepth) return n;
  if (auto doc = v.AsDoc()) {
    n.kind = CondNode::kMap;
    for (const auto& e : *doc) {
      CondNode child = Simplify(e.value, depth + 1);
      // The kind test is needed because a scalar also has no entries or items; without it {"$and":
      // 5} would be dropped like {"$and": []}.
      if (e.key == "$and" && child.kind != CondNode::kOther && child.empty()) {
        // An earlier "$and" goes too, so the last duplicate wins even when it is the empty one.
        n.entries.erase(std::string(e.key));
        continue;
      }
      n.entries.insert_or_assign(std::string(e.key), std::move(child));
    }
  } else if (auto arr = v.AsArray()) {
    n.kind = CondNode::kArray;
    for (const auto& e : *arr) n.items.push_back(Simplify(e.value, depth + 1));
  }
  return n;
}

// Desirability runs from 3 (best) to 1; 0 marks an "_id" condition whose form earns no rank. In
// Props, nullopt means no index can be suggested, while an empty list means the condition names no
// field but does not stop others from doing so.
struct IndexProp {
  std::string field;
  int64_t desirability = 0;
};
using Props = std::optional<std::vector<IndexProp>>;

// These ranks must match the passes in getPlanIndex, which visits just 3, 2 and 1.
int64_t Desirability(std::string_view op) {
  if (op == "$eq") return 3;
  if (op == "$in") return 2;
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") return 1;
  return 0;
}

// Expects one entry per map, with several conditions joined under "$and". {"a": {"$gt": 5}} gives
// {a, 1}; {"$or": [...]} gives nullopt, as "$or" is no field with a ranked operator.
Props getPlanIndexRaw(const CondNode& m) {
  if (m.entries.empty()) return std::vector<IndexProp>{};
  if (m.entries.size() > 1) return std::nullopt;
  const auto& [k, value] = *m.entries.begin();
  // "_id" has an index of its own, so a condition on it never vetoes a suggestion, even with an
  // unranked operator.
  const Props fallback = k == "_id" ? Props(std::vector<IndexProp>{{"_id", 0}}) : std::nullopt;
  if (value.kind == CondNode::kMap && value.entries.size() == 1) {
    int64_t d = Desirability(value.entries.begin()->first);
    if (d < 1) return fallback;
    return std::vector<IndexProp>{{k, d}};
  }
  if (k == "$and" && value.kind == CondNode::kArray) {
    std::vector<IndexProp> all;
    for (const CondNode& item : value.items) {
      if (item.kind != CondNode::kMap) return std::nullopt;
      Props part = getPlanIndexRaw(item);
      // One part without a usable index discards the whole "$and", including fields already
      // gathered from its other parts.
      if (!part) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }
  // "$nor" adds no field, yet leaves the other parts of an enclosing "$and" usable.
  if (k == "$nor" && value.kind == CondNode::kArray) return std::vector<IndexProp>{};
  return fallback;
}

// ---- index descriptions

bool Truthy(const Value& v) {
  // Index options may be stored as booleans or as numbers, so both true and 1 count as set; other
  // types count as unset.
  if (auto b = v.AsBool()) return *b;
  return v.IsNumber() && v.DoubleOr() != 0;
}

// expireAfterSeconds in nanoseconds, held at the ends of the range.
int64_t ExpireAfterNanos(const Value& v) { return kit::SaturatingMul(v.Int64Or(), 1000000000); }

// Guards the casts in DescribeIndex: converting NaN, an infinity or an out-of-range double to
// int64_t is undefined. The limit 9.2e18 lies just below 2^63, about 9.223e18.
bool Whole(double d) {
  return std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18;
}

// {"a": 1, "b": -1, "c": "hashed"} gives "a", "-b" and "$hashed:c".
std::string KeyField(const DocView::Element& e) {
  std::string name(e.key);
  if (auto kind = e.value.AsString()) return "$" + std::string(*kind) + ":" + name;
  if (e.value.IsNumber() && e.value.DoubleOr() < 0) return "-" + name;
  return name;
}

// The name of a key field, direction and hashing aside.
std::string_view BareField(std::string_view f) {
  // Only the hashed prefix is removed, 8 characters long. Other kinds, such as "$text:", stay in
  // place, so those fields do not match a plain suggested name.
  if (f.starts_with("$hashed:")) f.remove_prefix(8);
  if (f.starts_with("-")) f.remove_prefix(1);
  return f;
}

void WriteIndex(JsonWriter& w, const IndexDescription& d) {
  w.Open('{');
  w.Key("Key");
  // An index without key fields is written as null, not as an empty array.
  if (d.Key.empty()) {
    w.Null();
  } else {
    w.Strings(d.Key);
  }
  w.Key("Unique").Bool(d.Unique);
  w.Key("DropDups").Bool(d.DropDups);
  w.Key("Background").Bool(d.Background);
  w.Key("Sparse").Bool(d.Sparse);
  w.Key("ExpireAfter").Int(d.ExpireAfter);
  w.Key("Name").String(d.Name);
  w.Key("Min").Int(d.Min);
  w.Key("Max").Int(d.Max);
  w.Key("Minf").Double(d.Minf);
  w.Key("Maxf").Double(d.Maxf);
  w.Key("BucketSize").Double(d.BucketSize);
  w.Key("Bits").Int(d.Bits);
  w.Key("DefaultLanguage").String(d.DefaultLanguage);
  w.Key("LanguageOverride").String(d.LanguageOverride);
  w.Key("Weights");
  // Null says the index is not a text index; a text index without integer weights still gets an
  // empty object.
  if (d.Weights) {
    w.Open('{');
    for (const auto& [field, weight] : *d.Weights) w.Key(field).Int(weight);
    w.Close('}');
  } else {
    w.Null();
  }
  w.Key("Collation").Null();
  w.Close('}');
}

// Fields {"a", "b"} on collection c give db.c.createIndex({a:1, b:1}). The final ":1" is added
// after the loop, so `fields` must not be empty; ExplainJson checks that first.
std::string Hint(std::string_view collection, const std::vector<std::string>& fields) {
  std::string hint = "db." + std::string(collection) + ".createIndex({";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) hint += ":1, ";
    hint += fields[i];
  }
  return hint + ":1})";
}

}  // namespace

std::variant<RebuiltQuery, QueryRefusal> RebuildQuery(const ExplainRequest& r) {
  const std::string db = Lower(r.database);
  // This refusal has no log line and leaves the blacklist alone: it depends on the database, not
  // on the query id. Comparing in lower case catches "Admin" as well.
  if (db == "admin" || db == "config" || db == "local" || db == "system") return QueryRefusal{};
  if (r.raw_bson.empty()) return Refuse(kit::Sprintf("errBlacklisted: empty rawBson for %016x", r.query));
  auto decoded = Document::FromBytes(
      {reinterpret_cast<const uint8_t*>(r.raw_bson.data()), r.raw_bson.size()});
  if (!decoded.ok()) return QueryRefusal{"Unmarshal ERR: " + decoded.error().message(), true, true};
  DocView doc = decoded->view();
  if (doc.empty()) return Refuse(kit::Sprintf("errBlacklisted: empty bdoc for %016x", r.query));

  std::string collection(r.collection);
  std::optional<DocView> conditions;
  // The first key decides the form: "find" is a command carrying its own collection, "$query" a
  // wrapper around the conditions, and anything else is taken as a bare query document.
  const auto first = *doc.begin();
  if (first.key == "find") {
    auto name = first.value.AsString();
    if (!name) return Refuse(kit::Sprintf("errBlacklisted: invalid find %016x", r.query));
    collection = std::string(TrimSpace(*name));
    // Only the filter holds conditions; a find without one has none.
    conditions = FirstDoc(doc, "filter");
  } else {
    // The wrapper does not name a collection, so the request must supply one. This form is
    // accepted even when is_find is false.
    if (first.key == "$query" && !collection.empty()) {
      auto query = first.value.AsDoc();
      if (!query) {
        return Refuse(kit::Sprintf("errBlacklisted: %016x not a valid $query %v", r.query, ValueText(first.value)));
      }
      doc = *query;
    } else if (!r.is_find || collection.empty()) {
      return Refuse(kit::Sprintf("errBlacklisted: not a find %016x", r.query));
    }
    // Without a "filter" document, the whole query document serves as the conditions.
    conditions = FirstDoc(doc, "filter").value_or(doc);
  }
  if (collection.empty()) return Refuse(kit::Sprintf("errBlacklisted: no collection for %016x", r.query));
  if (!conditions || conditions->empty()) {
    return Refuse(kit::Sprintf("errBlacklisted: bdoc has no conditions for %016x", r.query));
  }
  return RebuiltQuery{std::move(collection), Owned(*conditions)};
}

kit::Error CheckExplainReply(const Document& reply) {
  // Tested before 'ok', because a reply with execution statistics counts as unsupported even when
  // it reports success.
  if (!reply["executionStats"].absent()) return kit::Error(std::string(kErrExplainUnsupported));
  Value ok = reply["ok"];
  if (ok.absent()) return kit::Error("invalid response from explain(): no 'ok'");
  // An integer 'ok' is refused too; only a double is accepted.
  if (ok.type() != Type::kDouble) return kit::Error("invalid response from explain(): 'ok' NaN");
  if (ok.DoubleOr() != 0) return {};
  Value code = reply["code"];
  // The text is searched as well as the code, so "not authorized on db" counts even when no code
  // came with it.
  auto errmsg = reply["errmsg"].AsString();
  // Servers send the code as a 32-bit integer: any number equal to 13 counts.
  if ((code.IsNumber() && code.DoubleOr() == kUnauthorizedCode) ||
      (errmsg && Lower(*errmsg).find("authoriz") != std::string::npos)) {
    return kit::Error(std::string(kErrUnauthorized));
  }
  if (errmsg) return kit::Error("explain() failed: " + std::string(*errmsg));
  return kit::Error("invalid response from explain(): 'ok'=0");
}

bool analyzePlan(const Value& winning_plan) {
  PlanStages seen;
  WalkPlan(winning_plan, seen, 0);
  // A plan mixing both, such as one branch with COLLSCAN and another with IXSCAN, is not reported
  // as bad.
  return seen.collscan && !seen.index;
}

// Makes one pass per rank, best first, keeping query order within a rank. For a $gt, b $eq and c
// $in the result is b, c, a.
std::vector<std::string> getPlanIndex(const Value& parsed_query) {
  if (!parsed_query.AsDoc()) return {};
  Props props = getPlanIndexRaw(Simplify(parsed_query, 0));
  if (!props) return {};
  std::vector<std::string> out;
  std::set<std::string> taken;
  bool id_met = false;
  for (int64_t d : {3, 2, 1}) {
    for (const IndexProp& p : *props) {
      if (p.field == "_id") {
        id_met = true;
        // Equality on "_id" already pins down one document, so it replaces any fields collected
        // earlier in this pass.
        if (p.desirability == 3 && d == 3) return {"_id"};
      }
      // A field with several conditions is listed once, at its best rank: a with both $gt and $lt
      // appears a single time.
      if (p.desirability != d || taken.contains(p.field)) continue;
      taken.insert(p.field);
      out.push_back(p.field);
    }
  }
  // Covers queries where "_id" is the only candidate but its operator earned no rank.
  if (out.empty() && id_met) return {"_id"};
  return out;
}

IndexDescription DescribeIndex(DocView index) {
  IndexDescription d;
  d.Name = index["name"].StringOr();
  for (const auto& e : index["key"].AsDoc().value_or(DocView())) d.Key.push_back(KeyField(e));
  d.Unique = Truthy(index["unique"]);
  d.DropDups = Truthy(index["dropDups"]);
  d.Background = Truthy(index["background"]);
  d.Sparse = Truthy(index["sparse"]);
  d.ExpireAfter = ExpireAfterNanos(index["expireAfterSeconds"]);
  d.Minf = index["min"].DoubleOr();
  d.Maxf = index["max"].DoubleOr();
  // Both bounds must be whole; with min 0.5 and max 10, Min and Max both stay 0 and only Minf and
  // Maxf hold the values.
  if (Whole(d.Minf) && Whole(d.Maxf)) {
    d.Min = static_cast<int64_t>(d.Minf);
    d.Max = static_cast<int64_t>(d.Maxf);
  }
  d.BucketSize = index["bucketSize"].DoubleOr();
  d.Bits = index["bits"].Int64Or();
  d.DefaultLanguage = index["default_language"].StringOr();
  d.LanguageOverride = index["language_override"].StringOr();
  // For a text index the fields come from "weights", replacing everything read from the key
  // document above.
  if (index["textIndexVersion"].Int64Or() > 0) {
    d.Key.clear();
    d.Weights.emplace();
    for (const auto& e : index["weights"].AsDoc().value_or(DocView())) {
      d.Key.push_back("$text:" + std::string(e.key));
      // A weight of another type is left out of the map, though its field is still listed in Key.
      if (e.value.type() == Type::kInt32 || e.value.type() == Type::kInt64) {
        (*d.Weights)[std::string(e.key)] = e.value.Int64Or();
      }
    }
  }
  return d;
}

// Order counts: {"a", "b"} is served by {"-a", "$hashed:b", "c"} but not by {"b", "a"}. An empty
// suggestion matches nothing.
bool cmpIndexes(const std::vector<std::string>& suggestion, const std::vector<std::string>& key) {
  if (suggestion.empty() || key.size() < suggestion.size()) return false;
  for (size_t i = 0; i < suggestion.size(); ++i) {
    if (BareField(suggestion[i]) != BareField(key[i])) return false;
  }
  return true;
}

IndexCheck getIndexes(const Value& parsed_query, const IndexLister& list) {
  IndexCheck c;
  c.suggestion = getPlanIndex(parsed_query);
  // The "_id" index is assumed to exist, so this holds even when listing fails.
  c.exists = c.suggestion == std::vector<std::string>{"_id"};
  auto docs = list();
  // A failed listing is not passed on as an error; `listed` stays false, which keeps ExplainJson
  // from hinting at an index that may already exist.
  if (!docs.ok() || docs->empty()) return c;
  c.listed = true;
  for (const Document& doc : *docs) {
    c.indexes.push_back(DescribeIndex(doc.view()));
    if (cmpIndexes(c.suggestion, c.indexes.back().Key)) c.exists = true;
  }
  std::stable_sort(c.indexes.begin(), c.indexes.end(),
                   [](const IndexDescription& a, const IndexDescription& b) { return a.Name < b.Name; });
  return c;
}

kit::Result<std::string> ExplainJson(DocView planner, std::string_view collection, const IndexCheck& indexes,
                                     bool bad_plan) {
  Value version = planner["plannerVersion"];
  // A version of any other type than 32-bit integer is written as 0, giving "mongo/json/0".
  const int64_t planner_version = version.type() == Type::kInt32 ? version.Int64Or() : 0;
  // A hint needs all four: a suggestion, no index serving it, a listing to prove that, and a plan
  // that scans the collection.
  const bool hint = !indexes.suggestion.empty() && !indexes.exists && indexes.listed && bad_plan;

  JsonWriter w;
  w.Open('{');
  w.Key("Explain").Any(planner["winningPlan"]);
  if (hint) {
    w.Key("ExplainHints").Open('{');
    w.Key("Hints").Strings({Hint(collection, indexes.suggestion)});
    w.Key("Version").Int(1);
    w.Close('}');
  }
  w.Key("ExplainType").String(kit::Sprintf("mongo/json/%d", planner_version));
  w.Key("ExplainWarnings").Open('[').Close(']');

  // "Internal", its keys in byte order.
  const char* const kCopied[] = {"indexFilterSet", "namespace", "parsedQuery", "plannerVersion"};
  bool any_copied = std::any_of(std::begin(kCopied), std::end(kCopied),
                                [&](const char* k) { return !planner[k].absent(); });
  if (!indexes.indexes.empty() || any_copied || !indexes.suggestion.empty()) {
    w.Key("Internal").Open('{');
    if (!indexes.indexes.empty()) {
      w.Key("Indexes").Open('[');
      for (const auto& d : indexes.indexes) WriteIndex(w, d);
      w.Close(']');
    }
    for (const char* k : kCopied) {
      if (!planner[k].absent()) w.Key(k).Any(planner[k]);
    }
    // Written even when no hint is given, so a good plan still shows its suggestion.
    if (!indexes.suggestion.empty()) {
      w.Key("suggestedIndex").Strings(indexes.suggestion);
      w.Key("suggestedIndexExists").Bool(indexes.exists);
    }
    w.Close('}');
  }
  w.Close('}');
  return w.Finish();
}

void PutNoIndexMetrics(core::telemetry::Sample& sample, uint64_t query) {
  // The id is padded to 16 hex digits: 42 gives host.queries.q.000000000000002a.no_index.tput.
  sample.Put(kit::Sprintf("host.queries.q.%016x.no_index.tput", query), 1, core::telemetry::kGauge);
  sample.Put("host.totals.queries.no_index.tput", 1, core::telemetry::kCount);
}

kit::Result<ExplainResult> explainQuery(mongoclient::SessionCopy& session, const ExplainRequest& r,
                                        ExplainBlacklist& blacklist) {
  auto rebuilt = RebuildQuery(r);
  if (auto* refusal = std::get_if<QueryRefusal>(&rebuilt)) {
    if (refusal->warn) {
      log::Warnln(refusal->log_line);
    } else if (!refusal->log_line.empty()) {
      log::Debugln(refusal->log_line);
    }
    if (refusal->blacklist) blacklist.Update(r.query);
    // Callers get the same error for each refusal, whether or not the id was added to the
    // blacklist.
    return kit::Error(std::string(kErrBlacklisted));
  }
  const RebuiltQuery& query = std::get<RebuiltQuery>(rebuilt);
  // An empty name passes the database check in RebuildQuery and is replaced only here.
  const std::string db = r.database.empty() ? std::string(kDefaultDatabase) : std::string(r.database);
  auto reply = session.Explain(db, query.collection, &query.conditions);
  if (!reply.ok()) return reply.error();
  if (kit::Error err = CheckExplainReply(*reply)) {
    if (IsExplainError(err, kErrExplainUnsupported)) log::Println("explain(queryPlanner) unsupported; explains disabled");
    return err;
  }
  // `planner` and `winning` are read out of `reply`, which must stay alive until the JSON is
  // written.
  auto planner = reply->Get("queryPlanner").AsDoc();
  auto winning = planner ? planner->Get("winningPlan").AsDoc() : std::nullopt;
  if (!planner || planner->empty() || !winning || winning->empty()) {
    // The level is tested first so that the reply is not turned into JSON for a line nobody logs.
    if (log::Level() >= log::DEBUG) {
      log::Debug(log::Lines("unexpected explain() result:\ndatabase=%s\ncollection=%s\nquery=%s\nresult=%s", db,
                            query.collection, r.text, reply->ToJson()));
    }
    // The error matches that of a refusal, but the blacklist is not updated here.
    return kit::Error(std::string(kErrBlacklisted));
  }
  const bool bad = analyzePlan(planner->Get("winningPlan"));
  // Returning before getIndexes saves the index listing, a further request to the server.
  if (r.no_json) return ExplainResult{"", bad};
  IndexCheck indexes = getIndexes(planner->Get("parsedQuery"),
                                  [&] { return session.ListIndexes(db, query.collection); });
  auto json = ExplainJson(*planner, query.collection, indexes, bad);
  if (!json.ok()) return json.error();
  return ExplainResult{std::move(json).value(), bad};
}

}  // namespace bm::bm_mongo_metrics
