/*
 * Polls a MongoDB server and flattens what it learns into string variables. On each due tick the
 * poller runs doGetVariables, which sends admin commands through the checker, decodes the replies
 * into records and has the records write themselves into maps. Build info and options go to the
 * host map, which is sent on the channel after each successful pass. Replica set status and config
 * are gathered only when the server reports itself as primary, and go to a service with just the
 * values that changed. The checker's replicationEnabled flag and the last reported values carry
 * over from pass to pass.
 */
#include "bm-mongo-metrics/variables.h"

#include <string_view>

#include "bm-mongo-metrics/jsontext.h"
#include "bm-mongo-metrics/options.h"
#include "common/errlogger.h"
#include "core/polytick/polytick.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "metricagent/metricagent.h"
#include "xnet/lookup.h"
#include "xnet/proxy/conn.h"

namespace bm::bm_mongo_metrics {

namespace {

using mongoclient::DocBuilder;
using mongoclient::Document;
using mongoclient::DocView;
using mongoclient::Type;
using mongoclient::Value;

// Server code: replication is not enabled on this server.
constexpr int kNoReplicationEnabled = 76;

// Gives the record a document of its own, since the readers return records after the reply they
// were decoded from is gone. A value that is no document and bytes that FromBytes refuses both
// come back as nullopt.
std::optional<Document> OwnedDoc(const Value& v) {
  auto doc = v.AsDoc();
  if (!doc) return std::nullopt;
  auto owned = Document::FromBytes(doc->bytes());
  if (!owned.ok()) return std::nullopt;
  return std::move(owned).value();
}

// ---- Decoding

std::vector<ReplSetStatusMember> StatusMembers(DocView members) {
  // Elements that are not documents are skipped, so the result can be shorter than the array. A
  // field that is absent or of another type takes its accessor's fallback and does not fail the
  // member.
  std::vector<ReplSetStatusMember> out;
  for (const auto& e : members) {
    auto m = e.value.AsDoc();
    if (!m) continue;
    ReplSetStatusMember r;
    r.ID = m->Get("_id").Int64Or();
    r.Name = m->Get("name").StringOr();
    r.Health = m->Get("health").Int64Or();
    r.State = m->Get("state").Int64Or();
    r.StateStr = m->Get("stateStr").StringOr();
    r.Uptime = m->Get("uptime").Int64Or();
    r.Self = m->Get("self").BoolOr();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ReplSetConfigMember> ConfigMembers(DocView members) {
  std::vector<ReplSetConfigMember> out;
  for (const auto& e : members) {
    auto m = e.value.AsDoc();
    if (!m) continue;
    ReplSetConfigMember r;
    r.ID = m->Get("_id").Int64Or();
    r.Host = m->Get("host").StringOr();
    r.ArbiterOnly = m->Get("arbiterOnly").BoolOr();
    r.BuildIndexes = m->Get("buildIndexes").BoolOr();
    r.Hidden = m->Get("hidden").BoolOr();
    r.Priority = m->Get("priority").Int64Or();
    // Stays nullopt when the member has no tags document, which keeps "no tags" apart from an
    // empty document.
    r.Tags = OwnedDoc(m->Get("tags"));
    r.SlaveDelay = m->Get("slaveDelay").Int64Or();
    r.Votes = m->Get("votes").Int64Or();
    out.push_back(std::move(r));
  }
  return out;
}

// Runs {<command>: 1} on "admin"; a reply whose "ok" is not 1 is an error.
kit::Result<Document> RunChecked(mongoclient::SessionCopy& session, std::string_view command) {
  auto reply = session.RunAdmin(DocBuilder().Int32(command, 1).Finish());
  if (!reply.ok()) return reply.error();
  // This error is built from text alone. A server code, such as the one doGetVariables compares
  // with kNoReplicationEnabled, reaches callers through the RunAdmin error returned above.
  if (!(*reply)["ok"].IsOne()) {
    return kit::Error(kit::Sprintf("error running %s, ok=%d", command, (*reply)["ok"].Int64Or(0)));
  }
  return reply;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

// The JSON text of a replica-set record under `name`; one that could not be
// written is left out with a warning.
void PutJson(Vars& vars, const char* name, const kit::Result<std::string>& json, const char* record) {
  if (json.ok()) {
    vars[name] = *json;
  } else {
    log::Warnf("error marshaling replica set %s: %v", record, json.error().message());
  }
}

// Self's name and whether its address has a name; true when self is the
// primary.
bool LoadSelf(const ReplSetStatus& status, Vars& host, const NameResolver& resolver) {
  // With no member flagged as self, neither host variable is written and the result is false,
  // which makes doGetVariables skip the replica set part.
  bool primary = false;
  if (!status.Members) return false;
  for (const ReplSetStatusMember& m : *status.Members) {
    if (!m.Self) continue;
    host["self_name"] = m.Name;
    // Written before the lookups so that both early exits below leave "false" in place; only a
    // lookup that yields a name overwrites it.
    host["can_resolve_hostname"] = "false";
    // State 1 is PRIMARY in MongoDB. It is taken before the address is parsed, so a failed parse
    // or lookup does not change the result.
    primary = m.State == 1;
    auto hp = xnet::proxy::SplitHostPort(m.Name);
    if (!hp.ok()) {
      log::Debugf("error parsing member.Name: %s", hp.error().message());
      continue;
    }
    auto names = resolver.reverse(hp->host);
    if (!names.ok()) {
      log::Debugf("error looking up member.Name (%s): %s", hp->host, names.error().message());
      continue;
    }
    if (!names->empty()) host["can_resolve_hostname"] = "true";
  }
  return primary;
}

}  // namespace

// ---- Records into variables

void BuildInfo::LoadToMap(Vars& vars) const {
  vars["version"] = Version;
  vars["git_version"] = GitVersion;
  vars["open_ssl_version"] = OpenSSLVersion;
  vars["sys_info"] = SysInfo;
  vars["loader_flags"] = LoaderFlags;
  vars["compiler_flags"] = CompilerFlags;
  vars["allocator"] = Allocator;
  vars["javascript_engine"] = JavascriptEngine;
  vars["bits"] = std::to_string(Bits);
  vars["debug"] = BoolText(Debug);
  vars["max_bson_object_size"] = std::to_string(MaxBsonObjectSize);
}

void CmdLineOpts::LoadToMap(Vars& vars) const {
  // An Argv of "mongod", "--port", "27017" gives opts_cmdline_count "3" and opts_cmdline_0 to
  // opts_cmdline_2. The parsed form is flattened beside it: {net: {port: 27017}} becomes
  // opts_parsed_net_port "27017".
  vars["opts_cmdline_count"] = std::to_string(Argv.size());
  for (size_t i = 0; i < Argv.size(); ++i) vars[kit::Sprintf("opts_cmdline_%d", i)] = Argv[i];
  addOptions(Parsed.AsValue(), "opts_parsed", vars);
}

std::string FormatOptionDouble(double v) { return kit::FormatFloatShortest(v, 6); }

// Walks the value depth first, joining keys and indexes to the name with underscores. Returns how
// many variables were written at or below this name; the array case needs that number to tell
// whether it holds anything worth counting.
int addOptions(const Value& value, const std::string& name, Vars& vars) {
  switch (value.type()) {
    case Type::kDocument: {
      int n = 0;
      for (const auto& e : value.AsDoc().value_or(DocView())) {
        n += addOptions(e.value, name + "_" + std::string(e.key), vars);
      }
      return n;
    }
    case Type::kArray: {
      int n = 0;
      size_t len = 0;
      for (const auto& e : value.AsArray().value_or(DocView())) {
        // The index advances for elements that write nothing too, so names match array positions.
        // ["a", null, "b"] under x writes x_0, x_2 and x_count "3", and returns 3: two values plus
        // the count.
        n += addOptions(e.value, kit::Sprintf("%s_%d", name, len++), vars);
      }
      // An array without a usable value, such as [] or [null], gets no _count either. Returning 0
      // lets an enclosing array treat it as empty as well.
      if (n == 0) return 0;
      vars[name + "_count"] = std::to_string(len);
      return n + 1;
    }
    case Type::kString:
    case Type::kSymbol: vars[name] = value.StringOr(); return 1;
    case Type::kBool: vars[name] = BoolText(value.BoolOr()); return 1;
    case Type::kInt32:
    case Type::kInt64: vars[name] = std::to_string(value.Int64Or()); return 1;
    case Type::kTimestamp: {
      auto ts = *value.AsTimestamp();
      // Seconds fill the high 32 bits and the increment the low ones: t=1, i=5 prints 4294967301.
      // The widening has to come before the shift, or the seconds would be shifted out of a 32-bit
      // value.
      vars[name] = std::to_string(static_cast<int64_t>((static_cast<uint64_t>(ts.t) << 32) | ts.i));
      return 1;
    }
    case Type::kDouble: vars[name] = FormatOptionDouble(value.DoubleOr()); return 1;
    case Type::kObjectId: vars[name] = "ObjectIdHex(\"" + ObjectIdHex(value) + "\")"; return 1;
    default:
      // Dates by rule; nulls and binary, code, regular expressions and the
      // like have no text an operator would read as an option value.
      return 0;
  }
}

// Date and each member's Uptime are decoded but not written here. Both move between polls, so
// adding them would make repl_set_status differ on each pass and ReportReplSet would send it every
// time.
kit::Result<std::string> ReplSetStatus::ToJson() const {
  JsonWriter w;
  w.Open('{');
  w.Key("set").String(Set);
  w.Key("myState").Int(MyState);
  w.Key("term").Int(Term);
  w.Key("heartbeatIntervalMillis").Int(HeartbeatIntervalMillis);
  // The callback writes into the same writer, so its keys land inside the member object being
  // built. Changes are later detected by comparing the whole text, so reordering or renaming keys
  // counts as a change.
  w.Key("members").Objects(Members, [&w](const ReplSetStatusMember& m) {
    w.Key("_id").Int(m.ID);
    w.Key("name").String(m.Name);
    w.Key("health").Int(m.Health);
    w.Key("state").Int(m.State);
    w.Key("stateStr").String(m.StateStr);
    w.Key("self").Bool(m.Self);
  });
  w.Key("ok").Int(Ok);
  w.Close('}');
  return w.Finish();
}

void ReplSetStatus::LoadToMap(Vars& vars) const {
  PutJson(vars, "repl_set_status", ToJson(), "status");
  // ReportReplSet looks the cluster up by this name and sends nothing when the key is missing.
  vars["repl_set_name"] = Set;
}

kit::Result<std::string> ReplSetConfig::ToJson() const {
  JsonWriter w;
  w.Open('{');
  w.Key("_id").String(ID);
  w.Key("version").Int(Version);
  w.Key("protocolVersion").Int(ProtocolVersion);
  w.Key("writeConcernMajorityJournalDefault").Bool(WriteConcernMajorityJournalDefault);
  w.Key("configsvr").Bool(Configsvr);
  w.Key("members").Objects(Members, [&w](const ReplSetConfigMember& m) {
    w.Key("_id").Int(m.ID);
    w.Key("host").String(m.Host);
    w.Key("arbiterOnly").Bool(m.ArbiterOnly);
    w.Key("buildIndexes").Bool(m.BuildIndexes);
    w.Key("hidden").Bool(m.Hidden);
    w.Key("priority").Int(m.Priority);
    w.Key("tags").OptionalDoc(m.Tags);
    w.Key("slaveDelay").Int(m.SlaveDelay);
    w.Key("votes").Int(m.Votes);
  });
  const ReplSetSettings& s = Settings;
  // Spelled with a capital, unlike the "settings" key that ReplSetConfigFrom reads from the
  // server. Renaming it would alter the reported text.
  w.Key("Settings").Open('{');
  w.Key("chainingAllowed").Bool(s.ChainingAllowed);
  w.Key("heartbeatIntervalMillis").Int(s.HeartbeatIntervalMillis);
  w.Key("heartbeatTimeoutSecs").Int(s.HeartbeatTimeoutSecs);
  w.Key("electionTimeoutMillis").Int(s.ElectionTimeoutMillis);
  w.Key("catchUpTimeoutMillis").Int(s.CatchUpTimeoutMillis);
  w.Key("getLastErrorModes").OptionalDoc(s.GetLastErrorModes);
  w.Key("getLastErrorDefaults").OptionalDoc(s.GetLastErrorDefaults);
  w.Key("replicaSetId").String(s.ReplicaSetId);
  w.Close('}');
  w.Close('}');
  return w.Finish();
}

NameResolver SystemResolver() {
  // The braces fill by position: address to names first, then host to canonical name.
  return {[](const std::string& a) { return xnet::LookupAddr(a); },
          [](const std::string& h) { return xnet::LookupCNAME(h); }};
}

kit::Result<bool> isCNAME(const std::string& host, const NameResolver& resolver) {
  // An address cannot be an alias, so it is answered without a lookup.
  if (xnet::IsIPAddress(host)) return false;
  auto canonical = resolver.canonical(host);
  if (!canonical.ok()) return canonical.error();
  // DNS answers may end in the root dot. Without stripping it, "db.example.com." would differ from
  // "db.example.com" and a plain host would count as an alias.
  std::string_view c = *canonical;
  while (!c.empty() && c.back() == '.') c.remove_suffix(1);
  return c != host;
}

void LoadConfigToMap(const ReplSetConfig& config, Vars& vars, const NameResolver& resolver) {
  // The count and the JSON are written even when the config has no member list; only the alias
  // checks need one.
  vars["repl_set_members_count"] = std::to_string(config.Members ? config.Members->size() : 0);
  PutJson(vars, "repl_set_config", config.ToJson(), "config");
  if (!config.Members) return;
  for (const ReplSetConfigMember& m : *config.Members) {
    auto hp = xnet::proxy::SplitHostPort(m.Host);
    if (!hp.ok()) {
      log::Warnf("error parsing member.Host: %s", hp.error().message());
      continue;
    }
    auto alias = isCNAME(hp->host, resolver);
    if (!alias.ok()) {
      log::Debugf("error checking if cname: %s", alias.error().message());
      continue;
    }
    // Named after the member's own _id, not its place in the array: _id 3 gives
    // repl_set_member_3_is_cname wherever it is listed. A member whose host could not be parsed or
    // looked up has no such key, so absence means unknown, not "false".
    vars[kit::Sprintf("repl_set_member_%d_is_cname", m.ID)] = BoolText(*alias);
  }
}

// ---- Replies into records

BuildInfo BuildInfoFrom(const Document& d) {
  // Decoding cannot fail: missing fields take fallbacks. Whether the command succeeded must be
  // settled before, as RunChecked does.
  BuildInfo b;
  b.Version = d["version"].StringOr();
  b.GitVersion = d["gitVersion"].StringOr();
  b.OpenSSLVersion = d["OpenSSLVersion"].StringOr();
  b.SysInfo = d["sysInfo"].StringOr();
  b.LoaderFlags = d["loaderFlags"].StringOr();
  b.CompilerFlags = d["compilerFlags"].StringOr();
  b.Allocator = d["allocator"].StringOr();
  if (auto arr = d["versionArray"].AsArray()) {
    for (const auto& e : *arr) b.VersionArray.push_back(e.value.Int64Or());
  }
  b.JavascriptEngine = d["javascriptEngine"].StringOr();
  b.Bits = d["bits"].Int64Or();
  b.Debug = d["debug"].BoolOr();
  b.MaxBsonObjectSize = d["maxBsonObjectSize"].Int64Or();
  b.Ok = d["ok"].Int64Or();
  return b;
}

CmdLineOpts CmdLineOptsFrom(const Document& d) {
  CmdLineOpts o;
  if (auto argv = d["argv"].AsArray()) {
    for (const auto& e : *argv) o.Argv.push_back(e.value.StringOr());
  }
  if (auto parsed = OwnedDoc(d["parsed"])) o.Parsed = std::move(*parsed);
  o.Ok = d["ok"].Int64Or();
  return o;
}

ReplSetStatus ReplSetStatusFrom(const Document& d) {
  ReplSetStatus s;
  s.Set = d["set"].StringOr();
  s.Date = d["date"].AsDateTime().value_or(0);
  s.MyState = d["myState"].Int64Or();
  s.Term = d["term"].Int64Or();
  s.HeartbeatIntervalMillis = d["heartbeatIntervalMillis"].Int64Or();
  // Left unset when the reply has no member array; LoadSelf then reports "not primary".
  if (auto members = d["members"].AsArray()) s.Members = StatusMembers(*members);
  s.Ok = d["ok"].Int64Or();
  return s;
}

// Takes a view because the config is nested in the reply under "config". Subdocuments are turned
// into owned ones, so the record does not depend on that reply.
ReplSetConfig ReplSetConfigFrom(DocView c) {
  ReplSetConfig r;
  r.ID = c.Get("_id").StringOr();
  r.Version = c.Get("version").Int64Or();
  r.ProtocolVersion = c.Get("protocolVersion").Int64Or();
  r.WriteConcernMajorityJournalDefault = c.Get("writeConcernMajorityJournalDefault").BoolOr();
  r.Configsvr = c.Get("configsvr").BoolOr();
  if (auto members = c.Get("members").AsArray()) r.Members = ConfigMembers(*members);
  if (auto s = c.Get("settings").AsDoc()) {
    ReplSetSettings& t = r.Settings;
    t.ChainingAllowed = s->Get("chainingAllowed").BoolOr();
    t.HeartbeatIntervalMillis = s->Get("heartbeatIntervalMillis").Int64Or();
    t.HeartbeatTimeoutSecs = s->Get("heartbeatTimeoutSecs").Int64Or();
    t.ElectionTimeoutMillis = s->Get("electionTimeoutMillis").Int64Or();
    t.CatchUpTimeoutMillis = s->Get("catchUpTimeoutMillis").Int64Or();
    t.GetLastErrorModes = OwnedDoc(s->Get("getLastErrorModes"));
    t.GetLastErrorDefaults = OwnedDoc(s->Get("getLastErrorDefaults"));
    t.ReplicaSetId = ObjectIdHex(s->Get("replicaSetId"));
  }
  return r;
}

// ---- Readers

kit::Result<BuildInfo> ReadBuildInfo(mongoclient::SessionCopy& session) {
  auto reply = RunChecked(session, "buildInfo");
  if (!reply.ok()) return reply.error();
  return BuildInfoFrom(*reply);
}

kit::Result<CmdLineOpts> ReadOptions(mongoclient::SessionCopy& session) {
  auto reply = RunChecked(session, "getCmdLineOpts");
  if (!reply.ok()) return reply.error();
  return CmdLineOptsFrom(*reply);
}

kit::Result<ReplSetConfig> ReadReplSetConfig(mongoclient::SessionCopy& session) {
  auto reply = RunChecked(session, "replSetGetConfig");
  if (!reply.ok()) return reply.error();
  auto config = (*reply)["config"].AsDoc();
  // A successful reply without a config document yields a default record, not an error.
  return config ? ReplSetConfigFrom(*config) : ReplSetConfig();
}

kit::Result<ReplSetStatus> ReadReplSetStatus(mongoclient::SessionCopy& session) {
  auto reply = RunChecked(session, "replSetGetStatus");
  if (!reply.ok()) return reply.error();
  return ReplSetStatusFrom(*reply);
}

// ---- The poller

kit::Result<VariablesPass> doGetVariables(VariableChecker& checker, mongoclient::SessionCopy& session,
                                          bool enable_replset, const NameResolver& resolver) {
  // Build info and options are both required: if either fails, the pass yields no variables at
  // all.
  auto build = checker.readBuildInfo(session);
  if (!build.ok()) return kit::Error("build info: " + build.error().message(), build.error().code());
  auto options = checker.readOptions(session);
  if (!options.ok()) {
    log::Warnln("options:", options.error().message());
    return options.error();
  }
  VariablesPass pass;
  build->LoadToMap(pass.host);
  options->LoadToMap(pass.host);
  // Returns a host-only pass; replset stays unset, which tells Run there is nothing to report.
  if (!checker.replicationEnabled || !enable_replset) return pass;

  auto status = checker.readReplSetStatus(session);
  if (!status.ok()) {
    // Code 76 is a lasting answer, not a failure. Clearing the flag in the caller's checker spares
    // later passes the command, and this pass still delivers its host variables. Any other error
    // fails the whole pass, host variables included.
    if (status.error().code() == kNoReplicationEnabled) {
      log::Printf("disabling replica set checks: %s", status.error().message());
      checker.replicationEnabled = false;
      return pass;
    }
    return kit::Error("replSetStatus: " + status.error().message(), status.error().code());
  }
  // A non-primary stops here with self_name and can_resolve_hostname already in the host map,
  // leaving the set's variables to the member that is primary.
  if (!LoadSelf(*status, pass.host, resolver)) return pass;

  Vars& replset = pass.replset.emplace();
  status->LoadToMap(replset);
  // A failed config read costs only the config variables; the status already loaded is still
  // returned.
  auto config = checker.readReplSetConfig(session);
  if (!config.ok()) {
    log::Warnln("replSetConfig:", config.error().message());
  } else {
    LoadConfigToMap(*config, replset, resolver);
  }
  return pass;
}

bool VariablesDue(int64_t second, int64_t every, bool first) {
  // 0 would divide by zero, and -1 overflows the remainder of the lowest
  // second: both mean every tick, as 1 does.
  if (first || every == 0 || every == 1 || every == -1) return true;
  // Due seconds are multiples on the wall clock, not counted from the start: with every=300,
  // second 600 is due and 601 is not.
  return second % every == 0;
}

namespace {

class VariablesPoller {
 public:
  VariablesPoller(const mongoclient::Session& session, ClusterRole role, const VariablesSettings& settings)
      : settings_(settings),
        session_(session.Copy()),
        errors_("error fetching variables:", std::chrono::seconds(300), /*sticky=*/true) {
    // Other roles start with the flag off, and nothing here turns it on, so they never ask for
    // replica set status.
    checker_.replicationEnabled = role == kRoleMongod || role == kRoleConfigServer;
  }

  void Run(kit::Chan<Vars>& vars, kit::Chan<kit::WallTime>& ticks) {
    bool first = true;
    while (auto tick = ticks.Recv()) {
      int64_t second = std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count();
      if (!VariablesDue(second, settings_.every, first)) continue;
      auto pass = doGetVariables(checker_, session_, settings_.enable_replset, settings_.resolver);
      // Cleared after the first attempt whether or not it succeeded, so a failed first pass waits
      // for the next due second.
      first = false;
      errors_.Update(pass.ok() ? kit::Error() : pass.error());
      if (!pass.ok()) {
        session_.Refresh();
        continue;
      }
      // A stalled consumer must not keep the poller from its shutdown.
      if (!core::polytick::SendOrLeave(vars, std::move(pass->host), ticks)) return;
      // Only the host map was moved out above; replset is a separate map and still intact.
      if (pass->replset) ReportReplSet(*pass->replset);
    }
  }

 private:
  void ReportReplSet(const Vars& replset) {
    if (replset.empty()) return;
    auto name = replset.find("repl_set_name");
    if (name == replset.end()) return;
    auto id = settings_.clusters->GetID(name->second);
    // Without an ID for the name nothing is sent and sent_ stays as it was, so the next pass
    // offers the same variables again.
    if (!id) return;
    Vars changed;
    // Only new or different values are collected. A key that was sent earlier but is absent now is
    // not reported as removed.
    for (const auto& [k, v] : replset) {
      auto last = sent_.find(k);
      if (last == sent_.end() || last->second != v) changed[k] = v;
    }
    if (changed.empty()) return;
    auto res = settings_.service->ReportVariables(*id, changed);
    if (!res.ok()) {
      log::Warnf("error setting replset vars: %s", res.error.message());
      // Leaving before sent_ is updated makes the next pass find the same differences and try
      // again.
      return;
    }
    log::Printf("Sending %d variables for replica set %s (ID %d)", changed.size(), name->second, *id);
    for (auto& [k, v] : changed) sent_[k] = std::move(v);
  }

  // Held by reference, so the settings must outlive the poller.
  const VariablesSettings& settings_;
  mongoclient::SessionCopy session_;
  VariableChecker checker_;
  common::ErrLogger errors_;
  Vars sent_;  // the replica set's variables as last reported
};

}  // namespace

void RunVariablesPoller(kit::Chan<Vars>& vars, const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks,
                        ClusterRole role, const VariablesSettings& settings) {
  // The poller lives until Run returns. A further call starts with an empty sent_ and reports the
  // full set again.
  VariablesPoller(session, role, settings).Run(vars, ticks);
}

void getVariables(kit::Chan<Vars>& vars, const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks,
                  ClusterRole role) {
  // The settings point to this local client, which is sound because RunVariablesPoller does not
  // return before its loop has ended.
  common::sendstuff::ServiceClient service(metricagent::ApiClient());
  VariablesSettings settings{UpdateVariables, EnableReplset, &ClusterNames(), &service, SystemResolver()};
  RunVariablesPoller(vars, session, ticks, role, settings);
}

}  // namespace bm::bm_mongo_metrics
