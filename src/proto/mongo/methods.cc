// The command table of the MongoDB digest and its extractors.
#include <array>
#include <unordered_map>

#include "kit/fmt.h"
#include "proto/mongo/digest.h"
#include "proto/mongo/text.h"

namespace bm::proto::mongo {

namespace {

using detail::TrimSpace;
using mongoclient::Type;

struct Entry {
  std::string_view name;
  mongoMethodDesc desc;
};

// In the order the table is built.
constexpr Entry kMethods[] = {
    {"aggregate", {.hasCollection = true}},
    {"count", {.hasCollection = true}},
    {"distinct", {.hasCollection = true}},
    {"group", {}},
    {"mapreduce", {.hasCollection = true}},
    {"geonear", {.hasCollection = true}},
    {"geosearch", {.hasCollection = true}},
    {"geowalk", {}},
    {"delete", {.hasCollection = true, .troublesomeField = "deletes"}},
    {"eval", {}},
    {"find", {.hasCollection = true, .itsAfind = true}},
    {"findandmodify", {.hasCollection = true, .itsAfind = true, .troublesomeField = "update"}},
    {"getlasterror", {}},
    {"getmore", {.hasCollection = true, .collExtractor = collExtractor_getMore}},
    {"getpreverror", {}},
    {"insert", {.hasCollection = true, .troublesomeField = "documents"}},
    {"parallelcollectionscan", {.hasCollection = true}},
    {"reseterror", {}},
    {"update", {.hasCollection = true, .troublesomeField = "updates"}},
    {"plancachelistfilters", {.hasCollection = true}},
    {"plancachesetfilter", {.hasCollection = true}},
    {"plancacheclearfilters", {.hasCollection = true}},
    {"plancachelistqueryshapes", {.hasCollection = true}},
    {"plancachelistplans", {.hasCollection = true}},
    {"plancacheclear", {.hasCollection = true}},
    {"logout", {}},
    {"authenticate", {.argsExtractor = argsExtractor_authenticate}},
    {"copydbgetnonce", {}},
    {"getnonce", {}},
    {"authschemaupgrade", {}},
    {"saslstart", {.argsExtractor = argsExtractor_saslstart}},
    {"saslcontinue", {}},
    {"copydbsaslstart", {}},
    {"createuser", {}},
    {"updateuser", {}},
    {"dropuser", {}},
    {"dropallusersfromdatabase", {}},
    {"grantrolestouser", {}},
    {"revokerolesfromuser", {}},
    {"usersinfo", {}},
    {"createrole", {}},
    {"updaterole", {}},
    {"droprole", {}},
    {"dropallrolesfromdatabase", {}},
    {"grantprivilegestorole", {}},
    {"revokeprivilegesfromrole", {}},
    {"grantrolestorole", {}},
    {"revokerolesfromrole", {}},
    {"rolesinfo", {}},
    {"invalidateusercache", {}},
    {"replsetfreeze", {}},
    {"replsetgetstatus", {.ignoreWarnings = true}},
    {"replsetinitiate", {}},
    {"replsetmaintenance", {}},
    {"replsetreconfig", {}},
    {"replsetstepdown", {}},
    {"replsetsyncfrom", {}},
    {"resync", {}},
    {"applyops", {}},
    {"ismaster", {}},
    {"replsetgetconfig", {}},
    {"flushrouterconfig", {}},
    {"addshard", {}},
    {"balancerstart", {}},
    {"balancerstatus", {}},
    {"balancerstop", {}},
    {"cleanuporphaned", {.hasCollection = true}},
    {"checkshardingindex", {}},
    {"enablesharding", {}},
    {"listshards", {}},
    {"removeshard", {}},
    {"getshardmap", {}},
    {"getshardversion", {}},
    {"mergechunks", {.hasCollection = true}},
    {"setshardversion", {}},
    {"shardcollection", {.hasCollection = true}},
    {"shardingstate", {}},
    {"unsetsharding", {}},
    {"split", {.hasCollection = true}},
    {"splitchunk", {}},
    {"splitvector", {}},
    {"mediankey", {}},
    {"movechunk", {.hasCollection = true}},
    {"moveprimary", {}},
    {"isdbgrid", {}},
    {"addshardtozone", {}},
    {"removeshardfromzone", {}},
    {"updatezonekeyrange", {}},
    {"renamecollection", {.hasCollection = true}},
    {"copydb", {}},
    {"dropdatabase", {}},
    {"listcollections", {}},
    {"drop", {.hasCollection = true}},
    {"create", {.hasCollection = true}},
    {"clone", {}},
    {"clonecollection", {.hasCollection = true}},
    {"clonecollectionascapped", {.hasCollection = true}},
    {"converttocapped", {.hasCollection = true}},
    {"filemd5", {}},
    {"createindexes", {.hasCollection = true}},
    {"listindexes", {.hasCollection = true}},
    {"dropindexes", {.hasCollection = true}},
    {"deleteindexes", {.hasCollection = true}},
    {"fsync", {}},
    {"clean", {}},
    {"connpoolsync", {}},
    {"connectionstatus", {}},
    {"compact", {.hasCollection = true}},
    {"collmod", {.hasCollection = true}},
    {"reindex", {.hasCollection = true}},
    {"setparameter", {}},
    {"getparameter", {}},
    {"repairdatabase", {}},
    {"repaircursor", {}},
    {"touch", {.hasCollection = true}},
    {"shutdown", {}},
    {"logrotate", {}},
    {"killop", {}},
    {"setfeaturecompatibilityversion", {}},
    {"explain", {}},
    {"listdatabases", {}},
    {"dbhash", {}},
    {"driveroidtest", {}},
    {"listcommands", {}},
    {"availablequeryoptions", {}},
    {"buildinfo", {}},
    {"collstats", {.hasCollection = true}},
    {"connpoolstats", {}},
    {"shardconnpoolstats", {}},
    {"dbstats", {}},
    {"cursorinfo", {}},
    {"datasize", {.hasCollection = true}},
    {"diaglogging", {}},
    {"getcmdlineopts", {}},
    {"netstat", {}},
    {"ping", {}},
    {"profile", {}},
    {"validate", {}},
    {"top", {}},
    {"indexstats", {.hasCollection = true}},
    {"whatsmyuri", {}},
    {"getlog", {}},
    {"hostinfo", {}},
    {"serverstatus", {}},
    {"features", {}},
    {"isself", {}},
    {"currentop", {}},
    {"getfreemonitoringstatus", {}},
    {"handshake", {}},
    {"recvchunkabort", {}},
    {"recvchunkcommit", {}},
    {"recvchunkstart", {}},
    {"recvchunkstatus", {}},
    {"replsetfresh", {}},
    {"mapreduce.shardedfinish", {}},
    {"transfermods", {}},
    {"replsetheartbeat", {}},
    {"replsetgetrbid", {}},
    {"migrateclone", {}},
    {"replsetelect", {}},
    {"writebacksqueued", {}},
    {"writebacklisten", {}},
    {"configsvrbalancerstatus", {}},
    {"testdistlockwithskew", {}},
    {"testdistlockwithsynccluster", {}},
    {"captrunc", {}},
    {"emptycapped", {}},
    {"godinsert", {}},
    {"hashbsonelement", {}},
    {"journallatencytest", {}},
    {"sleep", {}},
    {"replsettest", {}},
    {"forceerror", {}},
    {"skewclockcommand", {}},
    {"configurefailpoint", {}},
    {"logapplicationmessage", {}},
    {"replsetupdateposition", {}},
    {"appendoplognote", {}},
};

const std::unordered_map<std::string_view, const mongoMethodDesc*>& Table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, const mongoMethodDesc*>(std::size(kMethods));
    for (const Entry& e : kMethods) t->emplace(e.name, &e.desc);
    return t;
  }();
  return *table;
}

std::array<std::string_view, std::size(kMethods)> Names() {
  std::array<std::string_view, std::size(kMethods)> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = kMethods[i].name;
  return out;
}

// Among duplicates the last one counts, as when the document is read as a map.
const Element* Last(const OrderedDoc& doc, std::string_view key) {
  for (auto it = doc.elems.rbegin(); it != doc.elems.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::string_view TypeOf(const Element& e) { return mongoclient::TypeName(e.value.type()); }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

kit::Result<std::string> PlainUser(std::string_view payload) {
  auto parts = Split(payload, '\0');
  bool ok = !parts[0].empty() && (parts.size() == 2 || (parts.size() == 3 && parts[0] == parts[1]));
  if (!ok) return kit::Error(kit::Sprintf("PLAIN with %d parts", parts.size()));
  return std::string(TrimSpace(parts[0]));
}

kit::Result<std::string> ScramSha1User(std::string_view payload) {
  auto parts = Split(payload, ',');
  bool ok = parts.size() == 4 && parts[0] == "n" && parts[1].empty() && parts[2].starts_with("n=") &&
            parts[3].starts_with("r=");
  if (!ok) return kit::Error(kit::Sprintf("SCRAM-SHA-1 with %d parts", parts.size()));
  return std::string(TrimSpace(parts[2].substr(2)));
}

}  // namespace

const mongoMethodDesc* FindMethod(std::string_view name) {
  const auto& t = Table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

std::span<const std::string_view> MethodNames() {
  static const auto names = Names();
  return names;
}

kit::Result<std::string> argsExtractor_authenticate(const OrderedDoc& doc) {
  const Element* user = Last(doc, "user");
  if (user == nullptr) return kit::Error("no user");
  if (user->value.type() != Type::kString) return kit::Error(kit::Sprintf("user type %s", TypeOf(*user)));
  return std::string(TrimSpace(*user->value.AsString()));
}

kit::Result<std::string> argsExtractor_saslstart(const OrderedDoc& doc) {
  const Element* mechanism = Last(doc, "mechanism");
  if (mechanism == nullptr) return kit::Error("no mechanism");
  if (mechanism->value.type() != Type::kString) {
    return kit::Error(kit::Sprintf("unsupported mechanism type %s", TypeOf(*mechanism)));
  }
  std::string_view mech = *mechanism->value.AsString();
  const Element* payload = Last(doc, "payload");
  if (payload == nullptr) return kit::Error(std::string(mech) + " with no payload");
  auto bin = payload->value.AsBinary();
  if (!bin) return kit::Error(kit::Sprintf("%s with payload type %s", mech, TypeOf(*payload)));
  std::string_view bytes(reinterpret_cast<const char*>(bin->second.data()), bin->second.size());
  if (mech == "PLAIN") return PlainUser(bytes);
  if (mech == "SCRAM-SHA-1") return ScramSha1User(bytes);
  return kit::Error("unsupported mechanism " + std::string(mech));
}

std::string collExtractor_getMore(OrderedDoc& doc) {
  for (auto it = doc.elems.begin(); it != doc.elems.end(); ++it) {
    if (it->key != "collection") continue;
    if (it->value.type() != Type::kString) return {};
    std::string name(TrimSpace(*it->value.AsString()));
    doc.elems.erase(it);
    return name;
  }
  return {};
}

const kit::Error& ErrNoPending() {
  static const kit::Error err("no pending");
  return err;
}

}  // namespace bm::proto::mongo
