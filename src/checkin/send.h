// The check-in sender's service side: the one operation it calls, the agent's
// life-cycle events, and the schedule. See Table::Setup/Send/SendLoop in
// checkin.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api-client/api-client.h"
#include "checkin/checkin.h"
#include "core/ts/ts.h"
#include "eventreporter/eventreporter.h"
#include "kit/clock.h"

namespace bm::checkin {

// The one service operation of the check-in; called from any thread.
class Client {
 public:
  virtual ~Client() = default;
  virtual api_client::ApiResult CheckIn(uint64_t host, std::string_view agent,
                                        const api_client::AgentStatus& status) = 0;
};

// Client through the service client's agents service.
class ServiceClient final : public Client {
 public:
  explicit ServiceClient(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::ApiResult CheckIn(uint64_t host, std::string_view agent, const api_client::AgentStatus& status) override {
    return client_->Agents.CheckIn(host, agent, status);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

// The due second of the next check-in after one finished at `now`: within the
// minute that starts at `now` (when it is a whole minute) or at the next whole
// minute, at a second picked by the MD5 of that minute plus the host id's low
// 32 bits, so every agent of a host checks in at the same second, which moves
// from minute to minute.
core::ts::Ts NextDue(core::ts::Ts now, uint64_t host);

// "Agent Startup" with the message "<agent> starting version <version>";
// logs the outcome (the error itself is not logged).
void SendStartupEvent(eventreporter::EventClient& client, uint64_t host, std::string_view agent,
                      std::string_view version, kit::Clock& clock = kit::SystemClock());
// "Agent Shutdown" with `message`; logs "sending shutdown event" first and
// an error if there is one.
void SendShutdownEvent(eventreporter::EventClient& client, uint64_t host, std::string_view message,
                       kit::Clock& clock = kit::SystemClock());

}  // namespace bm::checkin
