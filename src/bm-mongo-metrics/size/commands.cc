// The size pollers' three server commands.
#include <algorithm>
#include <array>

#include "bm-mongo-metrics/size/size.h"
#include "bm-mongo-metrics/text.h"
#include "kit/fmt.h"

namespace bm::bm_mongo_metrics::size {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The server's own databases, which hold no user data worth ranking.
bool IsSkippedDatabase(std::string_view trimmed) {
  // The empty entry drops names that were nothing but blanks before trimming. Matching is on the
  // lower-cased name, so Admin is skipped like admin.
  static constexpr std::array<std::string_view, 5> kSkipped = {"", "admin", "config", "local", "system"};
  const std::string lower = Lower(trimmed);
  return std::find(kSkipped.begin(), kSkipped.end(), lower) != kSkipped.end();
}

}  // namespace

kit::Result<std::vector<std::string>> DatabaseNamesFrom(const mongoclient::Document& reply) {
  auto databases = reply.Get("databases").AsArray();
  // A missing list is an error, not an empty result, so genDatabaseList logs it instead of
  // silently passing over a server with no databases.
  if (!databases) return kit::Error("listDatabases: reply without a list of databases", mongoclient::kBadReply);
  std::vector<std::string> names;
  for (const auto& e : *databases) {
    auto db = e.value.AsDoc();
    // An entry is kept unless it says it is empty; one without that field counts as holding data.
    if (!db || db->Get("empty").BoolOr(false)) continue;
    if (auto name = db->Get("name").AsString()) names.emplace_back(*name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

kit::Result<std::vector<std::string>> ListDatabaseNames(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("listDatabases", 1).Finish());
  copy.Close();
  if (!reply.ok()) return reply.error();
  return DatabaseNamesFrom(*reply);
}

kit::Result<DatabaseSet> DatabaseNames(const mongoclient::Session& session, action::TimerContext& timers) {
  auto timer = timers.Start("fetching database names");
  auto names = ListDatabaseNames(session);
  timer->Done();
  // Checked before the result, so a listing that overran yields kTookTooLong whether it succeeded
  // or failed. genDatabaseList ends on that code, while errors other than it and 13 only wait for
  // the next tick.
  if (timer->Exceeded()) return kit::Error("operation took too long", kTookTooLong);
  if (!names.ok()) return names.error();
  DatabaseSet out;
  for (const std::string& name : *names) {
    const std::string_view trimmed = TrimSpace(name);
    if (!IsSkippedDatabase(trimmed)) out.emplace(trimmed);
  }
  return out;
}

// Compares only the prefix, ignoring ASCII case: System.views matches, while a bare system without
// the dot is too short and does not.
bool IsSystemCollection(std::string_view name) {
  constexpr std::string_view kPrefix = "system.";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// On success the names come back sorted with the server's own collections included; genTableList
// removes those afterwards. Only the others count towards `most`.
kit::Result<std::vector<std::string>> CollectionNames(const mongoclient::Session& session, std::string_view database,
                                                      size_t most) {
  std::vector<std::string> names;
  size_t tracked = 0;  // names not of the server's own collections
  bool over = false;
  mongoclient::SessionCopy copy = session.Copy();
  kit::Error err = copy.EachCollection(database, [&](const mongoclient::Document& c) {
    auto name = c.Get("name").AsString();
    if (!name) return true;
    // The order of the test matters: a system name short-circuits before the increment. With
    // `most` at 2, two ordinary names pass and the third stops the listing before it is stored.
    if (!IsSystemCollection(*name) && ++tracked > most) {
      over = true;
      return false;
    }
    names.emplace_back(*name);
    return true;
  });
  copy.Close();
  // Looked at before err, so passing the cap is reported as kTooManyCollections whatever
  // EachCollection returns for a walk that was stopped.
  if (over) {
    return kit::Error(kit::Sprintf("listCollections on %s: more than %d collections", database, most),
                      kTooManyCollections);
  }
  if (err) return err;
  std::sort(names.begin(), names.end());
  return names;
}

// Absent fields become 0, and the ok field is carried along without being judged here.
CollectionStatsResponse CollectionStatsFrom(const mongoclient::Document& reply) {
  CollectionStatsResponse r;
  r.Ok = reply.Get("ok").Int64Or(0);
  r.Count = reply.Get("count").Int64Or(0);
  r.Size = reply.Get("size").Int64Or(0);
  r.AvgObjSize = reply.Get("avgObjSize").Int64Or(0);
  r.StorageSize = reply.Get("storageSize").Int64Or(0);
  r.IndexCount = reply.Get("nindexes").Int64Or(0);
  r.TotalIndexSize = reply.Get("totalIndexSize").Int64Or(0);
  return r;
}

kit::Result<CollectionStatsResponse> CollectionStats(const mongoclient::Session& session, std::string_view database,
                                                     std::string_view collection) {
  // An empty database name stands for the session's own database.
  const std::string db(database.empty() ? std::string_view(session.Database()) : database);
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.Run(db, mongoclient::DocBuilder().String("collStats", collection).Finish());
  copy.Close();
  if (!reply.ok()) return reply.error();
  return CollectionStatsFrom(*reply);
}

std::string DetailedError(const kit::Error& err) {
  return kit::Sprintf("%s{Code:%d, Message:%q}", mongoclient::KindName(err), err.code(), err.message());
}

}  // namespace bm::bm_mongo_metrics::size
