// service-stand-in: the monitoring service's API on a loopback port (plain
// HTTP), for running the agent by hand. Prints every request it receives, one
// line each ("<method> <path and query> <body>", the body gunzipped), and
// answers as the service does for one host:
//
//   GET  /api/v2/hosts              the host <host-id>, its description one
//                                   the service generated ("MongoDB on ...")
//   PUT  /api/v2/hosts/<id>/cluster {"cluster": <a new id>}
//   anything else                   200 with an empty body
//
// Usage: service-stand-in [--host-id N]   (default 42)
// The first line of output is "listening on http://127.0.0.1:<port>"; give
// the agent -api-uri http://127.0.0.1:<port>/api. Runs until SIGINT or
// SIGTERM. Test support; no part of the agent.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "service_stub/service_stub.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// The body on one line: line breaks of pretty-printed JSON become blanks.
std::string OneLine(std::string body) {
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long host_id = 42;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--host-id") == 0 && i + 1 < argc) {
      char* end = nullptr;
      host_id = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || host_id == 0) {
        std::fprintf(stderr, "service-stand-in: bad --host-id %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: service-stand-in [--host-id N]\n");
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  bm::testing::ServiceStub stub(bm::testing::ServiceStub::Options{.tls = false});
  const std::string host = std::to_string(host_id);
  stub.On("GET", "/api/v2/hosts",
          {.body = R"({"data": [{"id": )" + host +
                   R"(, "name": "stand-in-host", "description": "MongoDB on stand-in-host"}]})"});
  // The host's replica set or cluster, then a cluster under that one.
  const unsigned long long first = host_id + 1000, second = host_id + 2000;
  stub.On("PUT", "/api/v2/hosts/" + host + "/cluster", {.body = "{\"cluster\": " + std::to_string(first) + "}"});
  stub.On("PUT", "/api/v2/hosts/" + std::to_string(first) + "/cluster",
          {.body = "{\"cluster\": " + std::to_string(second) + "}"});

  std::printf("listening on %s\n", stub.BaseURL().c_str());
  std::fflush(stdout);
  size_t printed = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto requests = stub.Requests();
    for (; printed < requests.size(); printed++) {
      const auto& r = requests[printed];
      std::string body = r.method == "GET" && r.body == "{}" ? "" : " " + OneLine(r.body);
      std::printf("%s %s%s\n", r.method.c_str(), r.target.c_str(), body.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
