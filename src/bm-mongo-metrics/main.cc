// The agent's main task. Start-up grows here step by step: identity and
// options first; the framework start-up, the workers and the connection to
// the server follow once their modules exist.
#include <exception>

#include "common/fatal.h"
#include "config/config.h"
#include "dbagent/dbagent.h"
#include "kit/exit.h"

namespace {

namespace config = bm::config;

constexpr const char* kAgentName = "bm-mongo-metrics";
constexpr const char* kAgentVersion = "1.7.919";
constexpr const char* kConfigFiles = "/etc/brackenmoor/bm-mongo-metrics.conf,/etc/brackenmoor/global.conf";
constexpr const char* kEnvPrefix = "BM";
// What -build-version prints; this build carries no description.
constexpr const char* kBuildText = "";

void Identify(config::Config& cfg, int argc, char** argv) {
  cfg.Name = kAgentName;
  cfg.Version = kAgentVersion;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix = "";
  cfg.Args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  cfg.Init();
}

// Declares every option and parses them once; print-and-exit options and a
// missing host id end the process in here.
void ConfigInit(config::Config& cfg) {
  // The agent's own options and then the framework's are declared here,
  // before the common ones, once their modules exist.
  bm::dbagent::ConfigInit(cfg, kBuildText);
}

// The main task's steps, in start-up order.
void Run(int argc, char** argv) {
  config::Config& cfg = config::Global();
  Identify(cfg, argc, argv);
  ConfigInit(cfg);
}

}  // namespace

int main(int argc, char** argv) {
  // A panic of another thread ends the process through the terminate
  // handler; one of the main task through CatchPanic (status 125).
  bm::kit::InstallTerminateHandler();
  try {
    Run(argc, argv);
  } catch (...) {
    bm::common::CatchPanic(std::current_exception());
  }
  bm::kit::Exit(0);
}
