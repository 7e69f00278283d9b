// The agent's main task: names the agent, builds the queues, tickers and
// shutdown tokens, runs the framework start-up, starts every worker that
// needs no database, then waits for the connection loop to deliver a session.
#include <sys/mman.h>
#include <unistd.h>

#include <exception>

#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/capture.h"
#include "bm-mongo-metrics/connected.h"
#include "bm-mongo-metrics/driver.h"
#include "bm-mongo-metrics/options.h"
#include "bm-mongo-metrics/workers.h"
#include "common/fatal.h"
#include "config/config.h"
#include "core/stats/sketch/lastseen/lastseen.h"
#include "dbagent/dbagent.h"
#include "kit/exit.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "metricagent/connect.h"
#include "metricagent/metricagent.h"
#include "proto/mongo/digestlevel/digestlevel.h"

namespace {

namespace config = bm::config;
namespace metricagent = bm::metricagent;
namespace mm = bm::bm_mongo_metrics;
using namespace std::chrono_literals;

constexpr const char* kAgentName = "bm-mongo-metrics";
constexpr const char* kAgentVersion = "1.7.919";
constexpr const char* kConfigFiles = "/etc/brackenmoor/bm-mongo-metrics.conf,/etc/brackenmoor/global.conf";
constexpr const char* kEnvPrefix = "BM";
// What -build-version prints; this build carries no description.
constexpr const char* kBuildText = "";

// The connection loop with the MongoDB driver and no default credentials:
// a session once credentials work, none once the agent's cancel channel has
// been closed.
metricagent::Session connectToDB(mm::Agent& agent) {
  mm::Driver driver;
  return metricagent::ConnectToDB(driver, nullptr, *agent.cancel_connect, agent.first_checkin).session;
}

void Identify(config::Config& cfg, int argc, char** argv) {
  cfg.Name = kAgentName;
  cfg.Version = kAgentVersion;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix = "";
  cfg.Args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  cfg.Init();
}

// Declares every option, parses them once and brings the framework up; then
// derives the agent's own settings.
void ConfigInit(config::Config& cfg) {
  mm::DeclareOptions(cfg);
  metricagent::ConfigInit(kBuildText);
  bm::proto::mongo::digestlevel::SetLevels(mm::DigestSort.Int(), mm::DigestStrip.Int());
  if (metricagent::Policy().comment_pattern_set) metricagent::DisableSamplingText = true;
  // The explain stage's id sets are sized by it when they are made.
  const uint64_t max_slots = bm::core::stats::sketch::lastseen::kMaxKeys;
  if (bm::dbagent::MaxSampleSlots < 0 || static_cast<uint64_t>(bm::dbagent::MaxSampleSlots) > max_slots) {
    bm::log::Fatalf("invalid max-sample-slots %d: the accepted range is 0 to %d", bm::dbagent::MaxSampleSlots,
                    max_slots);
  }
  if (metricagent::DisableSampling && !metricagent::DynSampleText) (void)mm::EnableExplains.Set("false");
}

// The framework's features and the agent's own two.
void InitFeatures(mm::Agent& agent) {
  using bm::features::ServiceState;
  metricagent::InitFeatures(agent.one_sec);
  agent.explain_feature = bm::features::Register("Explain Query Samples", "Explain query samples");
  agent.explain_feature->SetState(mm::EnableExplains.Is("false") ? ServiceState::Disabled : ServiceState::Initializing);
  agent.processlist_feature = bm::features::Register("DB Processlist", "Processlist");
  agent.processlist_feature->SetState(mm::EnableProcesslist ? ServiceState::Initializing : ServiceState::Disabled);
}

std::shared_ptr<mm::Ticker> MakeTicker(const char* option, bm::kit::Duration period) {
  auto t = mm::Ticker::New(period, 1s);
  if (!t.ok()) bm::log::Fatalf("invalid %s %v: %v", option, period, t.error());
  return *t;
}

[[noreturn]] void Park() {
  auto never = bm::kit::MakeChan<bm::kit::Unit>(0);
  for (;;) never->Recv();
}

void Run(int argc, char** argv) {
  metricagent::SetHostType("mongo");
  auto agent = std::make_shared<mm::Agent>();
  agent->one_sec = MakeTicker("one-second ticker", 1s);
  metricagent::SetShutdownHook(
      [agent](const bm::signals::Signal&, bm::signals::Progress& progress) { return mm::Shutdown(agent, progress); });

  config::Config& cfg = config::Global();
  Identify(cfg, argc, argv);
  ConfigInit(cfg);

  agent->gen_databases.Store(MakeTicker("get-databases-int", mm::GetDatabasesInt));
  agent->gen_tables.Store(MakeTicker("get-tables-int", mm::GetTablesInt));
  // A shutdown under way starts nothing more, and no connection loop; the
  // workers' start checks for it before each worker, and closes in place of
  // a stage it does not start what the shutdown would wait for.
  if (!agent->stopping.Get()) {
    InitFeatures(*agent);
    mm::StartCapture(*agent);
  }
  mm::StartWorkersBeforeConnect(agent);

  auto session = mm::ConnectUnlessStopping(*agent, [&] { return connectToDB(*agent); });
  // Without a session the shutdown under way ends the process.
  if (!session) Park();
  mm::StartWorkersAfterConnect(agent, session);
  Park();
}

// The MongoDB client library, initialised when the program loads, keeps its
// counters in a shared-memory file named after the process id, which only its
// own clean-up removes; the agent ends through _exit, so the file would stay
// behind, and a later process given the same id would find it taken. The
// mapping stays valid once the name is gone.
void ReleaseDriverCounterFile() { shm_unlink(bm::kit::Sprintf("/mongoc-%d", getpid()).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread: every thread inherits the signal mask and the
  // processor.
  metricagent::PrepareProcess();
  ReleaseDriverCounterFile();
  // A panic of the main task ends the process through CatchPanic (the FATAL
  // "PANIC:" line, status 125). One of a plain task, which nothing
  // supervises, reaches the terminate handler: the same FATAL line, then the
  // value and stack on standard error and status 2, as an uncaught panic.
  bm::common::InstallPanicExit();
  try {
    Run(argc, argv);
  } catch (...) {
    bm::common::CatchPanic(std::current_exception());
  }
  bm::kit::Exit(0);
}
