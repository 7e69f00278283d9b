/*
 * Holds the shared options with their defaults and runs the start-up sequence that fills them.
 * ConfigInit ties each variable to an option name in a table, hands the table to the configuration
 * object and parses once; the steps after the parse rely on the variables being filled. The
 * options that print and exit come before the log level and the host id check, so they work
 * without a host id.
 */
#include "dbagent/dbagent.h"

#include <algorithm>
#include <cstdio>

#include "kit/exit.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::dbagent {

bool BuildVersion = false;
bool License = false;
bool HelpSecret = false;
int64_t LogLevel = log::INFO;
bool DisableTagging = false;
bool DisableDbMetrics = false;
bool DisableUserMetrics = false;
bool DisableCallerMetrics = false;
uint64_t HostId = 0;
bool DigestMetrics = true;
int64_t MaxSampleSlots = 7500;
bool DryRun = false;
double MaxAvgDigestRate = 10.0;
bool EnableCardinalityMetrics = false;
int64_t MaxCardinalitySlots = 0;
double SampleInterval = 360.0;
double SampleMinFamilyTime = 1.0;
int64_t SampleRateLimit = 120;
int64_t MaxSampleLength = 4096;
int64_t MaxImportantSampleLength = 16384;
std::string QueryLog;

namespace {

// Writing by length puts the text out as it is: percent signs are not read as a format and a null
// byte does not end it.
[[noreturn]] void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  kit::Exit(0);
}

}  // namespace

void ConfigInit(config::Config& cfg, std::string_view build) {
  using config::kHidden;
  // Each row holds the name, the variable with its default, the help text and, for some, the
  // hidden flag. The defaults repeat the initialisers above, so a changed default has to be
  // changed in both places.
  const config::Option options[] = {
      {"build-version", {&BuildVersion, false}, "Print the packages and versions in this build", kHidden},
      {"license", {&License, false}, "Print the usage terms of this program", kHidden},
      {"help-secret", {&HelpSecret, false}, "Print all configuration options", kHidden},
      {"log-level",
       {&LogLevel, log::INFO},
       kit::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(0), log::LevelName(1), log::LevelName(6))},
      {"disable-tagging", {&DisableTagging, false}, "Disable query comment tagging feature", kHidden},
      {"disable-db-metrics", {&DisableDbMetrics, false}, "Disable per-DB metrics for queries", kHidden},
      {"disable-user-metrics", {&DisableUserMetrics, false}, "Disable per-user metrics for queries", kHidden},
      {"disable-caller-metrics", {&DisableCallerMetrics, false}, "Disable per-host metrics for queries", kHidden},
      {"host-id", {&HostId, 0}, "Perform work related to this host ID"},
      {"digest-metrics",
       {&DigestMetrics, true},
       "Digest numbers in database/schema/keyspace/table/collection/column/index names"},
      {"max-sample-slots", {&MaxSampleSlots, 7500}, "Max number of families to simultaneously keep sample data for"},
      {"dry-run", {&DryRun, false}, "If enabled, writes to the API are muted", kHidden},
      {"max-avg-digest-rate", {&MaxAvgDigestRate, 10.0}, "Maximum number of digests to send on average"},
      {"enable-cardinality-metrics", {&EnableCardinalityMetrics, false}, "DEPRECATED", kHidden},
      {"max-cardinality-slots", {&MaxCardinalitySlots, 0}, "DEPRECATED", kHidden},
      {"sample-interval", {&SampleInterval, 360.0}, "Number of seconds between mandatory sampling (per family)"},
      {"sample-min-family-time",
       {&SampleMinFamilyTime, 1.0},
       "Minimum total family time in seconds to consider for sampling"},
      {"sample-rate-limit", {&SampleRateLimit, 120}, "Minimum seconds between samples"},
      {"max-sample-length", {&MaxSampleLength, 4096}, "Max length [truncation] for queries to be sampled"},
      {"max-important-sample-length",
       {&MaxImportantSampleLength, 16384},
       "Max length [truncation] for important queries to be sampled"},
      {"query-log",
       {&QueryLog, ""},
       "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty."},
  };
  cfg.Declare(options);

  if (auto err = cfg.Parse()) log::Fatal(err);

  // Each of these calls ends the process, so the first option set wins: with license and
  // build-version both given, only the licence text is printed.
  if (HelpSecret) PrintAndExit(cfg.UsageText(true));
  if (License) PrintAndExit(std::string(LicenseText()) + "\n");
  if (BuildVersion) PrintAndExit(std::string(build) + "\n");

  // The clamp works on the 64-bit value before it is narrowed to int, so a huge number ends at
  // log::SOURCE instead of wrapping to some other level.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(LogLevel, log::DISABLED, log::SOURCE)));
  // Zero is also the default, so an option left out and an explicit 0 are treated alike.
  if (HostId == 0) log::Fatalln("host-id flag required.");
}

}  // namespace bm::dbagent
