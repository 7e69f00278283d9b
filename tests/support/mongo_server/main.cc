// mongo-stand-in: runs the MongoDB wire-protocol stand-in from a scenario
// file until SIGINT or SIGTERM, so a person can point the agent or any
// MongoDB client at it. Prints the port it listens on (on 127.0.0.1) as the
// first line of standard output.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/mongo_server/mongo_server.h"

namespace ms = bm::testing::mongo_server;

namespace {

int Usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "mongo-stand-in: %s\n", why);
  std::fprintf(stderr,
               "usage: mongo-stand-in --scenario FILE [--port N] [--journal FILE|-]\n"
               "  --scenario FILE  the scenario to serve (see tests/support/mongo_server/README.md)\n"
               "  --port N         the port on 127.0.0.1 (default 0: any free port)\n"
               "  --journal FILE   append every received command to FILE as JSON lines (- for stdout)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  ms::Options options;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(nullptr);
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--scenario") {
      scenario = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return Usage(("bad port " + value).c_str());
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--journal") {
      options.journal_path = value;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (scenario.empty()) return Usage("--scenario is required");

  // Every thread the server starts inherits this mask, so the signals reach sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = ms::Server::Start(scenario, options);
  if (!server.ok()) {
    std::fprintf(stderr, "mongo-stand-in: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::fprintf(stderr, "mongo-stand-in: serving %s on %s\n", scenario.c_str(), (*server)->address().c_str());

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "mongo-stand-in: %s, stopping\n", strsignal(sig));
  (*server)->Stop();
  return 0;
}
