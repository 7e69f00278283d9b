// The framework start-up, step by step in its fixed order.
#include <malloc.h>
#include <re2/re2.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "action/action.h"
#include "checkin/send.h"
#include "common/fatal.h"
#include "config/config.h"
#include "core/digest/digest.h"
#include "dbagent/dbagent.h"
#include "eventreporter/eventreporter.h"
#include "kit/exit.h"
#include "kit/fmt.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "log/log.h"
#include "metricagent/metricagent.h"
#include "options/options.h"
#include "prof/prof.h"
#include "queries/queries.h"
#include "sys/locking/locking.h"
#include "sys/ps/ps.h"
#include "xnet/netsetup.h"

namespace bm::metricagent {

namespace {

// Read when ConfigInit expands the credentials file name, so SetHostType has to be called before
// it.
std::string host_type;
signals::ShutdownHook shutdown_hook;
// Null until ConfigInit has parsed the options and has a token; ApiClient() hands out this same
// pointer.
std::shared_ptr<api_client::Client> api_client_;
robustly::RunOptions robust_options;
// Built up in steps by ConfigInit: comment pattern, gateway, then filter. Policy() returns a
// reference to it, so it is complete only once ConfigInit has returned.
SamplePolicy policy;

// Exit codes of the start-up.
constexpr int kExitNoToken = 3;
constexpr int kExitBadProxy = 4;
constexpr int kExitLocked = 5;
constexpr int kExitNoRemoteConfig = 7;

// Needs the parsed options and the host id, since both go into the file or syslog name: program
// "agent" on host 7 logs to "agent_7.log". An unknown type or a destination that can't be set up
// is fatal.
void ChooseLogDestination(const config::Config& cfg) {
  kit::Error err;
  if (LogType == "file") {
    auto path = std::filesystem::path(LogDir) / kit::Sprintf("%s_%d.log", cfg.Name, dbagent::HostId);
    log::logfile::Options o;
    // The option counts decimal megabytes: 100 becomes 100,000,000 bytes.
    o.MaxSize = LogMaxSize * 1000000;
    o.MaxBackups = static_cast<int>(LogMaxBackups);
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    err = log::UseLogfile(path.string(), o);
  } else if (LogType == "stderr") {
    // Already there.
  } else if (LogType == "syslog") {
    err = log::UseSyslog(kit::Sprintf("%s_%d", cfg.Name, dbagent::HostId));
  } else {
    log::Fatal("illegal value for --log-type:", LogType);
  }
  if (err) log::Fatal(err);
}

// Sends each option's value together with its source and its sensitive flag. A failure is only a
// warning, because the agent can run without the report.
void ReportConfig(config::Config& cfg) {
  std::map<std::string, api_client::ConfigElem> report;
  for (const auto& [name, o] : cfg.CurrentConfig()) {
    report[name] = api_client::ConfigElem{o.Value, o.Source, o.Sensitive};
  }
  auto r = api_client_->Agents.ReportConfig(dbagent::HostId, cfg.Name, report);
  if (r.error) log::Warnf("can't report config to API: %s", r.error);
}

// Entries must be separated by exactly a comma and one space. The first entry that doesn't parse
// ends the work, but the ids before it stay set.
void FillSampleTextWhitelist() {
  if (SampleTextWhitelist.empty()) return;
  std::string_view rest = SampleTextWhitelist;
  for (;;) {
    auto at = rest.find(", ");
    // For "12, 34" the separator is at 2, so "12" is parsed and 4 characters are dropped, leaving
    // "34". In the last round `at` is npos and substr takes all that is left.
    auto id = ParseQueryID(rest.substr(0, at));
    if (!id.ok()) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error());
      return;
    }
    SampleTextWhitelistIds().Set(*id, true);
    if (at == std::string_view::npos) return;
    rest.remove_prefix(at + 2);
  }
}

// Text that ParseBindings doesn't accept is left as it was. A binding with a namespace is fatal,
// and the rest is replaced by the form GetBinds returns.
void NormaliseBinding() {
  if (Binding.empty()) return;
  auto b = sys::ps::ParseBindings(Binding, false);
  if (!b) return;
  if (!b->ns.empty()) log::Fatalln("invalid binding namespace", Binding);
  Binding = b->GetBinds();
}

// The general expression is set first, without a statement kind and even when empty. After that
// only the kinds with an expression of their own get another call.
void SetColumnStripping() {
  if (auto err = core::digest::SetColumnStripRegexp(StripColumnsRegexp)) {
    log::Fatalf("Invalid strip-columns-regexp regexp %q : %v", StripColumnsRegexp, err);
  }
  const struct {
    const std::string& value;
    const char* kind;
  } per_kind[] = {
      {StripColumnsRegexpInsert, "insert"},
      {StripColumnsRegexpSelect, "select"},
      {StripColumnsRegexpUpdate, "update"},
  };
  for (const auto& k : per_kind) {
    if (k.value.empty()) continue;
    if (auto err = core::digest::SetColumnStripRegexp(k.value, {k.kind})) {
      log::Fatalf("Invalid strip-columns-regexp-%s regexp %q : %v", k.kind, k.value, err);
    }
  }
}

// The flag and the pointer together tell three cases apart: no option gives false and null, "*"
// gives true and null, and an expression gives true and a compiled pattern. Code that uses the
// pattern must therefore test the pointer, not just the flag.
void SetCommentPattern() {
  policy.comment_pattern_set = !QueryCommentPattern.empty();
  if (QueryCommentPattern.empty() || QueryCommentPattern == "*") return;
  // Quiet stops RE2 from logging the error itself; the fatal message below reports it.
  auto re = std::make_shared<re2::RE2>(QueryCommentPattern, re2::RE2::Quiet);
  if (!re->ok()) log::Fatalf("Invalid query-comment-pattern regexp %q : %v", QueryCommentPattern, re->error());
  policy.comment_pattern = std::move(re);
}

// Does more than log: the last branch also creates the gateway client. The order of the tests
// matters, since disabled sampling or disabled text leaves `policy.gateway` unset even when a
// gateway is configured.
void LogSamplePolicy() {
  if (DisableSampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (DisableSamplingText) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!SecurityGateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at", config::MaskUrlCredentials(SecurityGateway));
    security_gateway::client::SetBaseURL(SecurityGateway);
    policy.gateway = security_gateway::client::NewClient("");
  }
}

// All tags are checked before anything is sent, so one bad tag is fatal and no partial list
// reaches the API. Trouble on the API side only gives a warning.
void SendHostTags() {
  const auto& tags = HostTags.Items();
  if (tags.empty()) return;
  for (const auto& t : tags) {
    if (!ValidHostTag(t)) log::Fatalf("Invalid host-tags value %s", tags);
  }
  log::Println("Host tagged as:", tags);
  api_client::HostProperties props;
  props.tags = tags;
  auto r = api_client_->Hosts.ModifyProperties(dbagent::HostId, props);
  if (r.error) {
    log::Warnln("can't update host-tags variable:", r.error);
  } else if (r.status_code() != 200) {
    log::Warnln("can't update host-tags: http status code", r.status_code());
  } else {
    log::Println("updated host-tags with value:", tags);
  }
}

// The CPU this process runs on from now on: the one it is on, when allowed.
void PinToOneProcessor() {
  // If the allowed set can't be read, the function returns early and leaves both the affinity and
  // the allocator as they were.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    cpu = -1;
    // Falls back to the lowest allowed CPU: with 2 and 5 allowed while running on 7, it picks 2.
    for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i) {
      if (CPU_ISSET(i, &allowed)) cpu = i;
    }
  }
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Applies to the calling thread, and threads inherit it when they are created, so this has to
  // happen before any other thread starts.
  sched_setaffinity(0, sizeof one, &one);
  // One processor runs one thread at a time, so the allocator's per-thread
  // arenas would only hold memory: a few dozen tasks each got one, a
  // megabyte or more of private pages in all.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

void SetHostType(std::string type) { host_type = std::move(type); }
const std::string& HostType() { return host_type; }
// ConfigInit copies the hook into its signal task, so a hook set after that has no effect.
void SetShutdownHook(signals::ShutdownHook hook) { shutdown_hook = std::move(hook); }
const std::shared_ptr<api_client::Client>& ApiClient() { return api_client_; }
const SamplePolicy& Policy() { return policy; }
// Returns a copy; a caller that asks before ConfigInit has filled the options gets the defaults.
robustly::RunOptions RobustOptions() { return robust_options; }

// Has to run before ConfigInit, which starts tasks and counts on the process being pinned by then.
void PrepareProcess() {
  core::signals::TakeStandardSignals();
  PinToOneProcessor();
}

// Runs once at start-up, and the order is part of its contract: options are parsed before anything
// reads them, remote values are merged before they are used, and the log is set up before the lock
// and the background tasks. Bad settings end the start-up instead of returning an error.
void ConfigInit(std::string_view build) {
  config::Config& cfg = config::Global();
  // Seed the process-wide generator.
  std::srand(static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // The name goes into the log file, the lock, the check-ins and the config requests, so it must
  // be set before the call.
  if (cfg.Name.empty()) throw kit::Panic("Config not set");
  DeclareOptions(cfg);
  // Common options and the one parse.
  dbagent::ConfigInit(cfg, build);
  if (ApiToken.empty()) common::Fatalln(kExitNoToken, "api-token flag required.");
  // One processor: PrepareProcess saw to it before the first thread started.
  api_client::SetBaseURL(ApiUri);
  api_client_ = api_client::NewClient(ApiToken);
  if (auto err = xnet::NetSetup(ProxyUri, OverrideOsCerts, SkipCerts)) {
    common::Fatalln(kExitBadProxy, "bad proxy:", err);
  }
  // The service fills only what no local source set; it never decides dyn-sample-text.
  if (FetchConfig) {
    // Fetched this early so that the sample lengths, dry-run, log and lock settings below already
    // see the merged values. Once fetching is enabled, a failure ends the process.
    auto r = api_client_->Agents.GetConfig(dbagent::HostId, cfg.Name);
    if (r.error) common::Fatalln(kExitNoRemoteConfig, "failed to get config from the API:", r.error);
    // The merge may overwrite the option, so its local value is kept aside and put back.
    bool dyn = DynSampleText;
    cfg.SetMultipleWithSource(config::kSourceApi, r.value);
    DynSampleText = dyn;
  }
  // Both limits go in and come out together, and the results replace the options, so later readers
  // see only the bounded values.
  auto lengths = BoundSampleLengths({dbagent::MaxSampleLength, dbagent::MaxImportantSampleLength});
  dbagent::MaxSampleLength = lengths.max;
  dbagent::MaxImportantSampleLength = lengths.important;
  api_client_->SetReadOnly(dbagent::DryRun);
  action::Setup(std::make_shared<eventreporter::ServiceClient>(api_client_), dbagent::HostId);
  ChooseLogDestination(cfg);
  // A configured SOURCE level writes DEBUG lines without their location.
  log::SetLevel(log::Level());
  api_client_->SetLog(log::Logger{});
  // The lock name joins program and host id, so different programs, or agents for different hosts,
  // can share one lock directory.
  if (!options::IsSupervisorChild()) {
    if (auto err = sys::locking::LockProcess(LockDir, kit::Sprintf("%s_%d", cfg.Name, dbagent::HostId))) {
      // Written straight to stderr, so it shows even when the log goes to a file or syslog.
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(stderr);
      kit::Exit(kExitLocked);
    }
  }
  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", cfg.Name, cfg.Version,
              dbagent::HostId, Binding, AggrUri.Items(), config::MaskUrlCredentials(ApiUri));
  if (DynSampleText) {
    DynSampleText = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }
  {
    signals::Termination t;
    t.program = cfg.Name;
    t.version = cfg.Version;
    // Everything in `t` is a copy or a shared pointer, because the task it is moved into outlives
    // this block.
    t.hook = shutdown_hook;
    t.send_event = [events = std::make_shared<eventreporter::ServiceClient>(api_client_),
                    host = dbagent::HostId](const std::string& message) {
      checkin::SendShutdownEvent(*events, host, message);
    };
    kit::Go([t = std::move(t)] { signals::HandleStandardSignals(t); });
  }
  if (FetchConfig) ReportConfig(cfg);
  if (!Profiling.empty()) {
    // Captured by value for the same reason: profiling may still run after ConfigInit has
    // returned.
    kit::Go([client = std::make_shared<prof::ServiceClient>(api_client_), host = dbagent::HostId, name = cfg.Name,
             option = Profiling] { log::Println(prof::Profile(*client, host, name, option)); });
  }
  // Has to come before Send, which is given only the host id; name, version, build and client are
  // handed over here.
  checkin::Setup(cfg.Name, cfg.Version, build, std::make_shared<checkin::ServiceClient>(api_client_));
  checkin::Send(dbagent::HostId);
  {
    eventreporter::ServiceClient events(api_client_);
    checkin::SendStartupEvent(events, dbagent::HostId, cfg.Name, cfg.Version);
  }
  robust_options.RateLimit = RobustRate;
  robust_options.Timeout = RobustTimeout;
  robust_options.RetryDelay = kit::Duration(0);
  robust_options.PrintStack = true;
  robust_options.Logger = [](const log::Lines& report) { log::Warnln(report); };
  // A negative robust-timeout would keep every supervised task from running.
  if (auto err = robustly::CheckOptions(robust_options)) log::Fatalln("invalid robust-timeout:", err);
  // Every slot of the digest queue's id set is allocated at once.
  if (static_cast<uint64_t>(MaxQuerySlots) > static_cast<uint64_t>(queries::kMaxLruSize)) {
    // A negative number turns into a huge one in the unsigned comparison, so it is refused here as
    // well.
    log::Fatalf("invalid max-query-slots %d: the largest value accepted is %d", MaxQuerySlots, queries::kMaxLruSize);
  }
  FillSampleTextWhitelist();
  NormaliseBinding();
  core::digest::SetMaxQueryLength(MaxDigestLength);
  SetColumnStripping();
  SetCommentPattern();
  LogSamplePolicy();
  auto filter = queryagent::filter::pattern::New(QueryWhitelistPattern, QueryBlacklistPattern);
  if (!filter.ok()) log::Fatalln(filter.error());
  policy.filter = *filter;
  // Uses the host id and the host type, and is done before the connection code copies the path
  // into its environment.
  if (!CredentialsFile.empty()) CredentialsFile = ExpandCredentialsFile(CredentialsFile, dbagent::HostId, host_type);
  SendHostTags();
}

}  // namespace bm::metricagent
