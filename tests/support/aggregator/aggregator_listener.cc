// aggregator-listener: stands in for the aggregator on a loopback UDP port and
// prints every record it receives, one line per point:
//
//   <ts> host=<id> <type> <name> <value>
//
// The first line of output is "listening on 127.0.0.1:<port>". A datagram
// that is no valid record is printed as such (an empty one is the sender's
// probe). Runs until SIGINT or SIGTERM. Test support; no part of the agent.
#include <csignal>
#include <cstdio>
#include <string>

#include "aggregator/records.h"
#include "kit/fmt.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Control bytes of a name shown as escapes, so one record stays one line.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += bm::kit::Sprintf("\\x%02x", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

int main() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  bm::testsupport::UdpListener listener;
  std::printf("listening on %s\n", listener.Address().c_str());
  std::fflush(stdout);
  while (!g_stop) {
    auto datagram = listener.Recv(std::chrono::milliseconds(200));
    if (!datagram) continue;
    if (datagram->empty()) {
      std::printf("probe (empty datagram)\n");
    } else if (auto record = bm::testsupport::ParseRecord(*datagram); !record.ok()) {
      std::printf("bad record of %zu bytes: %s\n", datagram->size(), record.error().message().c_str());
    } else {
      for (const auto& o : record->obs) {
        std::printf("%u host=%llu %c %s %s\n", record->ts, static_cast<unsigned long long>(record->host),
                    static_cast<char>(o.type), Printable(o.name).c_str(),
                    bm::kit::FormatFloatShortest(o.value).c_str());
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
