/*
 * Tries the addresses in order with a short-lived client and then stays inside the chosen sender
 * until that returns. The probe client is closed first, and the sender gets only the address, so
 * it makes its own connection.
 */
#include "common/aggregator/aggregator.h"

#include <chrono>

#include "kit/scope.h"
#include "log/log.h"

namespace bm::common::aggregator {

namespace {

namespace agg = core::aggregator;

constexpr kit::Duration kProbeRetry = std::chrono::milliseconds(300);
// Retries stop once more than this has passed since the first probe.
constexpr kit::Duration kProbeBudget = std::chrono::nanoseconds(3'999'999'999);

}  // namespace

void SendToAggregator(const std::vector<std::string>& addresses, bool binary, const std::string& agent_name,
                      SampleChan samples, ExitChan exited, const CheckinStart& checkin, kit::Clock& clock) {
  kit::ScopeExit checkin_exit([exit = checkin ? checkin("aggregator.SendToAggregator") : nullptr] {
    if (exit) exit();
  });
  // Taken once, outside the loop: an address reached after the budget is spent still gets one
  // probe, but no retry.
  const kit::MonoTime start = clock.Mono();
  for (const std::string& address : addresses) {
    kit::Error last;
    for (;;) {
      auto made = agg::NewClient("auto", address);
      if (made.ok()) {
        const agg::WriteResult probe = (*made)->Write({});
        (void)(*made)->Close();
        if (!probe.err) {
          log::Printf("Using aggregator URI %s", address);
          if (binary) {
            agg::SendToAggregatorBinbuf(samples, exited, address, agent_name, &agg::ProcessLogger(), clock);
          } else {
            agg::SendToAggregator(samples, exited, address, agent_name, &agg::ProcessLogger(), clock);
          }
          return;
        }
        last = probe.err;
      } else {
        last = made.error();
        if (agg::IsSocketTypeNotSupported(last)) break;
      }
      // With probes that fail instantly, the check passes at 3.9 s and stops at 4.2 s, after 15
      // probes.
      if (clock.Mono() - start > kProbeBudget) break;
      clock.Sleep(kProbeRetry);
    }
    log::Printf("Ignoring aggregator URI %s: %v", address, last);
  }
  // An empty address list ends here as well.
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace bm::common::aggregator
