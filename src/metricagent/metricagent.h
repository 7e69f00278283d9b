// The metric-agent framework: the options every metrics agent for one
// database server shares, the start-up that brings the process up in a fixed
// order (ConfigInit), the starter of supervised tasks, the framework's
// features and the hand-off of outgoing samples to the aggregator.
//
// The agent fills in its identity on config::Global(), sets its host type and
// shutdown hook, declares its own options and calls ConfigInit once from its
// main task. The option variables and the module state below are written
// during ConfigInit, before any worker starts, and only read afterwards
// (no locks), except where a type says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api-client/api-client.h"
#include "common/atomicbool.h"
#include "config/config.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/digest/digest.h"
#include "features/features.h"
#include "kit/error.h"
#include "queryagent/filter/pattern/pattern.h"
#include "robustly/robustly.h"
#include "security-gateway/client/client.h"
#include "signals/signals.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace bm::metricagent {

// The framework's options, in the order ConfigInit declares them.
extern std::string CredentialsFile;  // credentials-file; "%h" and "%t" expanded by ConfigInit
extern bool AggrBinProto;            // aggr-bin-proto
extern int64_t SampleBatchSize;      // sample-batch-size (read by nothing)
extern std::chrono::nanoseconds FaultDuration;   // fault-duration
extern std::chrono::nanoseconds FaultInterlude;  // fault-interlude
extern double RobustRate;                        // robust-rate
extern std::chrono::nanoseconds RobustTimeout;   // robust-timeout
extern config::StringSlice AggrUri;              // aggr-uri
extern std::string Binding;          // binding; normalised by ConfigInit when it parses
extern std::string ProxyUri;         // proxy-uri
extern std::string ApiUri;           // api-uri
extern bool OverrideOsCerts;         // override-os-certs
extern bool SkipCerts;               // skip-certs
extern std::string ApiToken;         // api-token (a secret)
extern int64_t QueryObfuscation;     // query-obfuscation
extern int64_t MaxDigestLength;      // max-digest-length
extern std::string LogDir;           // log-dir
extern std::string LogType;          // log-type
extern int64_t LogMaxSize;           // log-max-size, in decimal megabytes
extern int64_t LogMaxBackups;        // log-max-backups
extern std::string Profiling;        // profiling
extern bool FetchConfig;             // fetch-config
inline core::digest::DelimitersFlag& TagDelimiters = core::digest::TagDelimiters;  // tag-delimiters
extern std::string LockDir;          // lock-dir
extern std::string PidDir;           // pid-dir (read by nothing)
extern std::string RunDir;           // run-dir
extern std::chrono::nanoseconds EventResendPeriod;  // event-resend-period
extern int64_t MaxQuerySlots;        // max-query-slots
extern std::string StripColumnsRegexp;        // strip-columns-regexp
extern std::string StripColumnsRegexpInsert;  // strip-columns-regexp-insert
extern std::string StripColumnsRegexpSelect;  // strip-columns-regexp-select
extern std::string StripColumnsRegexpUpdate;  // strip-columns-regexp-update
extern int64_t TopTableLimit;        // top-table-limit
extern int64_t TopSchemaLimit;       // top-schema-limit
extern bool DisableSampling;         // disable-sampling
extern bool DynSampleText;           // dyn-sample-text; always off once ConfigInit has run
extern std::string QueryWhitelistPattern;  // query-whitelist-pattern
extern std::string QueryBlacklistPattern;  // query-blacklist-pattern
extern bool DisableSamplingText;     // disable-sampling-text
extern std::string SecurityGateway;  // security-gateway
extern std::string QueryCommentPattern;  // query-comment-pattern
extern std::string SampleTextWhitelist;  // sample-text-whitelist
extern config::StringSlice HostTags;     // host-tags

// The default aggregator addresses: a local socket under the default run
// directory (refused by this build's sender, which moves on), then UDP.
inline constexpr std::string_view kDefaultAggrSocket = "/var/run/brackenmoor/bm-aggregator/bm-aggregator.sock";
inline constexpr std::string_view kDefaultAggrUdp = "127.0.0.1:8034";

// Declares the framework's options on `cfg`, hiding the framework's hidden
// ones and marking api-token a secret (ConfigInit's steps 3 and 4).
void DeclareOptions(config::Config& cfg);

// The kind of database server, for the "%t" of credentials-file. Set by the
// agent before ConfigInit.
void SetHostType(std::string type);
const std::string& HostType();

// The agent's ordered shutdown, handed to the termination handler that
// ConfigInit starts. Set by the agent before ConfigInit.
void SetShutdownHook(signals::ShutdownHook hook);

// First thing in main, before any thread exists: blocks the termination
// signals (the termination handler takes them on its own thread), ignores
// SIGPIPE, and keeps the whole process on one processor (so its tasks
// interleave instead of running in parallel, as they are meant to) and its
// allocations in one arena.
void PrepareProcess();

// The framework start-up; ends the process on every configuration error
// (exit codes 3 token, 4 proxy, 7 remote configuration, 5 lock, 1 otherwise).
// `build` is what build-version prints and what the check-in takes its sha from.
void ConfigInit(std::string_view build);

// The service client made by ConfigInit.
const std::shared_ptr<api_client::Client>& ApiClient();

// Starts `fn` in a task of its own under the supervised re-run with the
// options robust-rate and robust-timeout. Use after ConfigInit.
void GoRobust(std::function<void()> fn);
// Starts the aggregator sender as a supervised task on the aggr-uri
// addresses with aggr-bin-proto. It drains `samples` until the queue is
// closed, then puts 1 into `exited` (which the caller emptied before).
void SendToAggregator(const std::string& agent_name, kit::ChanPtr<core::telemetry::Sample> samples,
                      kit::ChanPtr<int> exited);
// The options every supervised task runs with (filled by ConfigInit).
robustly::RunOptions RobustOptions();

// The set of query ids whose sample text may be kept while sample text is
// off. Any thread; a read-write lock inside.
class QueryIdWhitelist {
 public:
  void Set(uint64_t id, bool allowed);
  // False for an id never set.
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, bool> ids_;
};

// The query-sample policy that ConfigInit derives from the options; read by
// the sample pipeline.
struct SamplePolicy {
  bool comment_pattern_set = false;                // query-comment-pattern not empty
  std::shared_ptr<const re2::RE2> comment_pattern;  // none for "" or "*"
  queryagent::filter::pattern::PatternFilter filter;
  // Set only while samples with text go to a gateway.
  std::shared_ptr<security_gateway::client::Client> gateway;
};
const SamplePolicy& Policy();
QueryIdWhitelist& SampleTextWhitelistIds();
// Never switched on in this system; read by the sample pipeline.
common::AtomicBool& DynamicSampling();

// Registers "DB Connection" (Initializing) and "Query Samples" (Disabled or
// Initializing, with the attributes "default", "dyn" and "sdv") and, with a
// ticker, starts their publisher on the subscription "FeatureSendLoop" as a
// supervised task. Once, after ConfigInit.
void InitFeatures(const std::shared_ptr<core::polytick::Ticker>& ticker);
// The two features made by InitFeatures (null before).
const std::shared_ptr<features::Feature>& DbFeature();
const std::shared_ptr<features::Feature>& SamplesFeature();

// The metric-name component of a database, collection or index name: trimmed,
// scrubbed, digits digested while digest-metrics is on, "_" when empty.
std::string ObjectNameToMetricComponent(std::string_view name);

// One entry of sample-text-whitelist: 16 characters are hexadecimal; else a
// non-zero decimal number; else hexadecimal.
[[nodiscard]] kit::Result<uint64_t> ParseQueryID(std::string_view text);

// Derived settings of ConfigInit, as functions of the options so that they
// can be checked on their own.
inline constexpr int64_t kMaxSampleLengthLimit = 63488;
struct SampleLengths {
  int64_t max = 0;
  int64_t important = 0;
};
// Each outside 1..63488 becomes 63488; then `important` is raised to `max`.
SampleLengths BoundSampleLengths(SampleLengths in);
// "%h" becomes the host id, then "%t" the host type.
std::string ExpandCredentialsFile(std::string_view name, uint64_t host_id, std::string_view host_type);
// The host-tags rule: every tag of "[0-9A-Za-z#_,-]+".
bool ValidHostTag(std::string_view tag);

}  // namespace bm::metricagent
