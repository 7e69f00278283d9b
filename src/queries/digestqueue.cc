#include <thread>

#include "checkin/checkin.h"
#include "queries/queries.h"

namespace bm::queries {

std::shared_ptr<DigestQueue> NewDigestQueue(size_t queue_size, int64_t /*lru_size*/, int64_t /*obfuscation*/,
                                            api_client::QueriesService* /*api*/,
                                            std::unique_ptr<core::polytick::Subscriber> ticks) {
  std::shared_ptr<DigestQueue> q(new DigestQueue(queue_size));
  std::thread([digests = q->digests_, sub = std::shared_ptr<core::polytick::Subscriber>(std::move(ticks))] {
    auto state = checkin::Start("SendDigestsToAPI");
    checkin::ExitGuard exit(state);
    auto& tick = sub->C();
    for (;;) {
      bool open = true;
      kit::Select sel;
      sel.Recv<core::polytick::Tick>(tick, [&](std::optional<core::polytick::Tick> t) { open = t.has_value(); });
      sel.Recv<api_client::Query>(*digests, [&](std::optional<api_client::Query> d) { open = d.has_value(); });
      sel.Wait();
      if (!open) break;
      (void)state->Ok();
    }
    sub->Unsubscribe();
  }).detach();
  return q;
}

}  // namespace bm::queries
