// The agent's own options, declared before the framework's and the common
// ones. Written during start-up, read freely afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"

namespace bm::bm_mongo_metrics {

extern bool EnableCluster;
extern bool EnableProcesslist;
extern config::StringChoose EnableTablesize;  // "auto", "false", "true"
extern bool EnableReplset;
extern bool DisablePileupDetector;
extern bool SendFaults;
extern config::StringChoose DigestSort;   // none 0, polite 1, aggressive 2, everything 3
extern config::StringChoose DigestStrip;  // none 0, polite 1, aggressive 2
extern std::string DigestTags;
extern config::StringChoose EnableExplains;  // "auto", "true", "false"
extern std::chrono::nanoseconds GetDatabasesInt;
extern std::chrono::nanoseconds GetTablesInt;
extern int64_t MaxTablesPerRanking;
extern int64_t GetTablesPerInt;
extern int64_t GetTableDataPerInt;
extern std::chrono::nanoseconds TimeSizeAbort;
extern int64_t MaxDbConnsThreshold;
extern int64_t UpdateVariables;
extern std::chrono::nanoseconds LongRunningEventThreshold;

void DeclareOptions(config::Config& cfg);

}  // namespace bm::bm_mongo_metrics
