#include "common/sendstuff/sendstuff.h"

#include <optional>

#include "kit/fmt.h"
#include "log/log.h"

namespace bm::common::sendstuff {
namespace {

constexpr int kMaxReschedules = 10;
constexpr size_t kListedLimit = 50;

}  // namespace

void SendVarsToAPI(kit::Chan<Vars>& vars, VariablesClient& client, uint64_t host, core::polytick::Ticker& ticker,
                   bool only_changes, checkin::Table& table, uint64_t seed) {
  std::shared_ptr<checkin::State> state = table.Start("SendVarsToAPI");
  checkin::ExitGuard exit(state);
  std::unique_ptr<core::polytick::Subscriber> sub = ticker.Subscribe(state->Name());
  sub->SetPeriod(0, 0);  // nothing pending: no ticks
  kit::Chan<core::polytick::Tick>& ticks = sub->C();

  std::mt19937_64 rng(seed);
  Vars last;
  Vars pending;
  int reschedules = 0;
  bool hammer_logged = false;
  bool vars_open = true;
  for (;;) {
    std::optional<Vars> batch;
    bool got_batch = false;
    std::optional<core::polytick::Tick> tick;
    kit::Select sel;
    if (vars_open) {
      sel.Recv<Vars>(vars, [&](std::optional<Vars> b) {
        got_batch = true;
        batch = std::move(b);
      });
    }
    sel.Recv<core::polytick::Tick>(ticks, [&](std::optional<core::polytick::Tick> t) { tick = t; });
    sel.Wait();

    if (got_batch) {
      if (!batch) {
        vars_open = false;
        if (pending.empty()) return;
        continue;
      }
      bool added = false;
      for (auto& [name, value] : *batch) {
        if (only_changes) {
          auto it = last.find(name);
          if ((it == last.end() ? std::string_view() : std::string_view(it->second)) == value) continue;
          last[name] = value;
        }
        pending[name] = value;
        added = true;
      }
      if (added && reschedules < kMaxReschedules) {
        if (reschedules == kMaxReschedules - 1 && !hammer_logged) {
          hammer_logged = true;
          if (pending.size() < kListedLimit) {
            log::Printf("SendVarsToAPI hammered by %v", pending);
          } else {
            log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
          }
        }
        int64_t r = static_cast<int64_t>(rng() % 600);
        sub->SetPeriod(r + 300, r + 295);  // the fifth tick, then every r+300
        reschedules++;
      }
      continue;
    }

    if (!tick) {
      if (!pending.empty()) log::Warnf("exiting SendVarsToAPI with %d unsent variables", pending.size());
      return;
    }
    if (!pending.empty()) {
      log::Printf("sending %d variables to API", pending.size());
      api_client::ApiResult res = client.ReportVariables(host, pending);
      if (res.error || (res.response && res.response->status_code != 200)) {
        (void)state->Error("");
        if (res.error) {
          log::Warnf("error sending variables: %v", res.error);
        } else {
          log::Warnf("error sending variables: %d %s", res.status_code(), res.response->status);
        }
        reschedules = 0;
        continue;
      }
    }
    sub->SetPeriod(0, 0);
    (void)state->Ok();
    pending.clear();
    reschedules = 0;
    if (!vars_open) return;
  }
}

}  // namespace bm::common::sendstuff
