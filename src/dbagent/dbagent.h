// The options every database agent of the family shares, and ConfigInit,
// which declares them as the last layer, parses the whole option set once and
// acts on the result.
//
// The variables are process-wide, written by ConfigInit during start-up and
// only read afterwards (no locks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace bm::dbagent {

extern bool BuildVersion;    // build-version: print the build text and exit
extern bool License;         // license: print the licence notices and exit
extern bool HelpSecret;      // help-secret: print every option and exit
extern int64_t LogLevel;     // log-level, 0..7 after clamping
extern bool DisableTagging;  // the four disable-* options are accepted and have no effect here
extern bool DisableDbMetrics;
extern bool DisableUserMetrics;
extern bool DisableCallerMetrics;
extern uint64_t HostId;  // host-id, never 0 once ConfigInit returns
extern bool DigestMetrics;
extern int64_t MaxSampleSlots;
extern bool DryRun;
extern double MaxAvgDigestRate;
extern bool EnableCardinalityMetrics;
extern int64_t MaxCardinalitySlots;
extern double SampleInterval;
extern double SampleMinFamilyTime;
extern int64_t SampleRateLimit;
extern int64_t MaxSampleLength;
extern int64_t MaxImportantSampleLength;
extern std::string QueryLog;

// Declares the common options on `cfg` (the agent's and the framework's own
// are declared before), parses every source, and then, in this order: acts
// on version, help-json, help (inside Parse), help-secret, license and
// build-version (each prints to standard output and exits 0); sets the log
// level; requires a host id. A parse error or a missing host id ends the
// process with a fatal log line (status 1). `build` is what build-version prints.
void ConfigInit(config::Config& cfg, std::string_view build);

// The licence notices that -license prints (without the final line break).
const char* LicenseText();

}  // namespace bm::dbagent
