/*
 * Holds the agent's option values as globals and ties them to their option names, defaults and
 * help texts. DeclareOptions has to run before the framework parses the configuration, because the
 * parsed values are written through the pointers registered there. Until then the globals hold the
 * initial values given here.
 */
#include "bm-mongo-metrics/options.h"

namespace bm::bm_mongo_metrics {

// These initial values repeat the defaults in the table of DeclareOptions, so a changed default
// has to be changed in both places.
bool EnableCluster = true;
bool EnableProcesslist = true;
config::StringChoose EnableTablesize = config::StringChoose::New("auto", {"false", "true"});
bool EnableReplset = true;
bool DisablePileupDetector = true;
bool SendFaults = true;
// These two stay without choices until DeclareOptions assigns them, so their levels mean nothing
// before that call.
config::StringChoose DigestSort;
config::StringChoose DigestStrip;
std::string DigestTags;
config::StringChoose EnableExplains = config::StringChoose::New("auto", {"true", "false"});
// The start-up code makes a ticker from each of these two intervals and ends the agent with a
// fatal message when a ticker refuses its period.
std::chrono::nanoseconds GetDatabasesInt = std::chrono::seconds(5);
std::chrono::nanoseconds GetTablesInt = std::chrono::seconds(5);
int64_t MaxTablesPerRanking = 0;
int64_t GetTablesPerInt = 100;
int64_t GetTableDataPerInt = 1;
std::chrono::nanoseconds TimeSizeAbort = std::chrono::seconds(1);
int64_t MaxDbConnsThreshold = 95;
int64_t UpdateVariables = 15;
std::chrono::nanoseconds LongRunningEventThreshold{0};

void DeclareOptions(config::Config& cfg) {
  using std::chrono::seconds;
  // The numbers are the levels that start-up reads with Int() and hands to the digest code, so
  // "aggressive" arrives there as 2. Both objects are assigned before Declare, so the choices are
  // in place when the options are registered.
  DigestSort = config::StringChoose::FromMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}},
                                             "aggressive");
  DigestStrip = config::StringChoose::FromMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  // Options are hidden by name, so a renamed option must be renamed both here and in the table
  // below.
  cfg.Hide({"enable-cluster", "disable-pileup-detector", "send-faults", "enable-processlist", "max-tables-per-ranking",
            "digest-tags"});
  // An entry is the option name, the variable it fills with its default, and the help text. The
  // StringChoose entries give no default because the object already carries its own.
  const config::Option options[] = {
      {"enable-cluster", {&EnableCluster, true}, "Aggregate metrics from Replica Set nodes to a virtual host"},
      {"enable-processlist", {&EnableProcesslist, true}, "Enable polling for currently running queries"},
      {"enable-tablesize", {&EnableTablesize}, "Enable polling for table and index sizes"},
      {"enable-replset", {&EnableReplset, true}, "Enable tracking of replica set status, including state and delay"},
      {"disable-pileup-detector", {&DisablePileupDetector, true}, "Disable pile-up fault detector"},
      {"send-faults", {&SendFaults, true}, "Send events to the API when we detect a new fault."},
      {"digest-sort", {&DigestSort},
       "What to sort; polite sorts highly variable fields of insert/update, and aggresive all field of "
       "find/insert/update"},
      {"digest-strip", {&DigestStrip},
       "What to digest down to '?'; polite strips 2nd level of highly variable fields of insert/update, and "
       "aggressive all levels"},
      {"digest-tags", {&DigestTags, ""}, "UNUSED"},
      {"enable-explains", {&EnableExplains}, "Enable explain() of sample queries"},
      {"get-databases-int", {&GetDatabasesInt, seconds(5)},
       "Time to wait between updates to the list of tracked databases"},
      {"get-tables-int", {&GetTablesInt, seconds(5)}, "Time to wait between updates to the list of tracked tables"},
      {"max-tables-per-ranking", {&MaxTablesPerRanking, 0}, "DEPRECATED"},
      {"get-tables-per-int", {&GetTablesPerInt, 100}, "Max number of database table list updates per interval."},
      {"get-table-data-per-int", {&GetTableDataPerInt, 1}, "Max number of table data updates per interval."},
      {"time-size-abort", {&TimeSizeAbort, seconds(1)},
       "Max execution time for an individual query before aborting polling for size metrics"},
      {"max-db-conns-threshold", {&MaxDbConnsThreshold, 95},
       "Percent threshold for db connections event detector. Defaults to 95"},
      {"update-variables", {&UpdateVariables, 15}, "How frequently to capture update variables in seconds."},
      {"long-running-event-threshold", {&LongRunningEventThreshold, std::chrono::nanoseconds(0)},
       "The threshold time for triggering events on long running queries. Defaults to 0 which means disabled"},
  };
  cfg.Declare(options);
}

}  // namespace bm::bm_mongo_metrics
