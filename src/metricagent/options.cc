// The framework's options, declared in one table.
#include <string>

#include "kit/fmt.h"
#include "metricagent/metricagent.h"

namespace bm::metricagent {

// These variables have their values before DeclareOptions runs. Most defaults stand both here and
// in the table below, so a change to one must be made in both places.
std::string CredentialsFile;
bool AggrBinProto = true;
int64_t SampleBatchSize = 0;
// Durations are held in nanoseconds whatever unit sets them, so 15 seconds is stored as
// 15000000000.
std::chrono::nanoseconds FaultDuration = std::chrono::seconds(15);
std::chrono::nanoseconds FaultInterlude = std::chrono::minutes(2);
double RobustRate = 1.0;
std::chrono::nanoseconds RobustTimeout = std::chrono::seconds(5);
// The addresses are given only here; the table row passes the list without a default. The socket
// path is a fixed string and does not follow a changed run-dir.
config::StringSlice AggrUri({std::string(kDefaultAggrSocket), std::string(kDefaultAggrUdp)});
std::string Binding;
std::string ProxyUri;
// Empty until the options are declared; the default address of the service stands only in the
// table.
std::string ApiUri;
bool OverrideOsCerts = false;
bool SkipCerts = false;
std::string ApiToken;
int64_t QueryObfuscation = 0;
// -1 lifts the limit, so code that compares lengths with this value must treat it apart.
int64_t MaxDigestLength = 2048;
std::string LogDir = "/var/log/brackenmoor/";
std::string LogType = "file";
// Zero turns rotation off; it does not mean an empty log.
int64_t LogMaxSize = 50;
// Zero keeps every old log, the opposite of keeping none.
int64_t LogMaxBackups = 5;
std::string Profiling;
bool FetchConfig = true;
std::string LockDir = "/var/lock/brackenmoor";
std::string PidDir = "/var/run";
// ConnectToSniffer builds the link's path from this: with the default, an agent named "a" on host
// 7 listens on "/var/run/brackenmoor/a_7/ipc". The query agent must use the same path to meet it.
std::string RunDir = "/var/run/brackenmoor";
std::chrono::nanoseconds EventResendPeriod = std::chrono::hours(1);
int64_t MaxQuerySlots = 20000;
std::string StripColumnsRegexp;
std::string StripColumnsRegexpInsert;
std::string StripColumnsRegexpSelect;
std::string StripColumnsRegexpUpdate;
int64_t TopTableLimit = 50;
int64_t TopSchemaLimit = 50;
// Outranks the text and comment options in the "default" attribute, and makes CollectQuerySamples
// drop what it reads unless DynamicSampling is on.
bool DisableSampling = false;
bool DynSampleText = false;
std::string QueryWhitelistPattern;
std::string QueryBlacklistPattern;
// Samples still flow with this set, and the "default" attribute becomes "metadata". Only then does
// sample-text-whitelist matter.
bool DisableSamplingText = false;
std::string SecurityGateway;
// Has three meanings: empty sets no restriction, "*" restricts samples to comments without
// compiling a pattern, and other text is a regular expression for the wanted part.
std::string QueryCommentPattern;
std::string SampleTextWhitelist;
config::StringSlice HostTags;

namespace {

// The sibling query agent's name: ours with "metrics" read as "query".
std::string QueryAgentName(std::string name) {
  // Replaces only the first match; 7 is the length of "metrics". "x-metrics" gives "x-query", and
  // a name without the word comes back unchanged.
  auto at = name.find("metrics");
  if (at != std::string::npos) name.replace(at, 7, "query");
  return name;
}

}  // namespace

// Reads cfg.Name for the help text of binding, so the agent must have set its name before this
// call.
void DeclareOptions(config::Config& cfg) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Options are hidden by name, so one renamed in the table must be renamed here too, or it would
  // no longer be matched.
  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
            "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
            "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway", "dry-run"});
  const config::Option options[] = {
      {"credentials-file", {&CredentialsFile, ""},
       "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host "
       "number, %t host type"},
      {"aggr-bin-proto", {&AggrBinProto, true}, "Use the binary protocol when sending to bm-aggregator"},
      {"sample-batch-size", {&SampleBatchSize, 0}, "DEPRECATED"},
      {"fault-duration", {&FaultDuration, seconds(15)}, "How long to gather extra data when there is a fault"},
      {"fault-interlude", {&FaultInterlude, minutes(2)}, "How long after a fault before triggering another"},
      {"robust-rate", {&RobustRate, 1.0}, "Maximum permitted panics per second"},
      {"robust-timeout", {&RobustTimeout, seconds(5)}, "Maximum permitted time for exceeding --robust-rate"},
      {"aggr-uri", {&AggrUri}, "The URI of the Brackenmoor bm-aggregator agent"},
      {"binding", {&Binding, ""}, "The bindings given to " + QueryAgentName(cfg.Name) + " for this host"},
      // A user:password@ part of these URLs is a secret like the token.
      {"proxy-uri", {&ProxyUri, ""}, "The URI for a http, https or socks5 proxy", config::kUrlCredentials},
      {"api-uri", {&ApiUri, std::string(api_client::kDefaultBaseURL)}, "The URI of the Brackenmoor API",
       config::kUrlCredentials},
      {"override-os-certs", {&OverrideOsCerts, false},
       "Use embedded CA certificates instead of the ones supplied by the OS"},
      {"skip-certs", {&SkipCerts, false},
       "Make TLS accept any certificate presented by the server and any host name in that certificate"},
      {"api-token", {&ApiToken, ""}, "The token to use for API communications", config::kSensitive},
      {"query-obfuscation", {&QueryObfuscation, 0}, kit::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2)},
      {"max-digest-length", {&MaxDigestLength, 2048}, "Max length of query text to be digested (-1=infinite)"},
      {"log-dir", {&LogDir, "/var/log/brackenmoor/"},
       "Directory where this program will write its log (for --log-type=file)"},
      {"log-type", {&LogType, "file"}, "Output type for logging (file|syslog|stderr)"},
      {"log-max-size", {&LogMaxSize, 50}, "Max. size (in MB) for the log; zero to disable rotation"},
      {"log-max-backups", {&LogMaxBackups, 5}, "Max. number of logs to keep (0=infinite)"},
      {"profiling", {&Profiling, ""}, "gperftools profiling: <type>/<interval>, e.g. cpu/30s"},
      {"fetch-config", {&FetchConfig, true}, "Fetch configuration from, and report it to, the API"},
      {"tag-delimiters", {&TagDelimiters},
       "A 2-character string representing the delimiters between name-value pairs and tags, respectively"},
      {"lock-dir", {&LockDir, "/var/lock/brackenmoor"}, "Directory where this program will write its lock file"},
      {"pid-dir", {&PidDir, "/var/run"}, "Directory where this program will write its PID file"},
      {"run-dir", {&RunDir, "/var/run/brackenmoor"}, "Base run directory for Brackenmoor's agents"},
      {"event-resend-period", {&EventResendPeriod, hours(1)}, "Duration to wait between resending common events"},
      {"max-query-slots", {&MaxQuerySlots, 20000}, "Max number of families to simultaneously track"},
      {"strip-columns-regexp", {&StripColumnsRegexp, ""},
       "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp"},
      {"strip-columns-regexp-insert", {&StripColumnsRegexpInsert, ""},
       "When digesting, strip columns from INSERT when query matches regexp"},
      {"strip-columns-regexp-select", {&StripColumnsRegexpSelect, ""},
       "When digesting, strip columns from SELECT when query matches regexp"},
      {"strip-columns-regexp-update", {&StripColumnsRegexpUpdate, ""},
       "When digesting, strip columns from UPDATE when query matches regexp"},
      {"top-table-limit", {&TopTableLimit, 50}, "Top-N limit for table/collection/column/index size metrics"},
      {"top-schema-limit", {&TopSchemaLimit, 50}, "Top-N limit for database/schema/keyspace size metrics"},
      {"disable-sampling", {&DisableSampling, false}, "Do not send samples of queries to Brackenmoor when sent"},
      {"dyn-sample-text", {&DynSampleText, false},
       "Allow dynamically enabling full query sampling when instructed by supervisor"},
      {"query-whitelist-pattern", {&QueryWhitelistPattern, ""},
       "Regular expression describing the queries that should be sampled. If not specified defaults to all "
       "queries. Operates independently of query-blacklist-pattern."},
      {"query-blacklist-pattern", {&QueryBlacklistPattern, ""},
       "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
       "queries. Operates independently of query-whitelist-pattern."},
      {"disable-sampling-text", {&DisableSamplingText, false}, "Disable sending query text with samples"},
      {"security-gateway", {&SecurityGateway, ""}, "Security Gateway URI", config::kUrlCredentials},
      {"query-comment-pattern", {&QueryCommentPattern, ""},
       "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
       "part of comment."},
      {"sample-text-whitelist", {&SampleTextWhitelist, ""},
       "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is "
       "set."},
      {"host-tags", {&HostTags}, "A comma-separated list of tags to be applied to the host."},
  };
  // Declares the whole table in one call. The rows point at variables of static lifetime, so those
  // pointers stay valid after this local array is gone.
  cfg.Declare(options);
}

}  // namespace bm::metricagent
