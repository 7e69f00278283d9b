// The digest queue: normalised query digests on their way to the service.
//
// For now the queue keeps only its contract with the agent: its channel of
// pending digests, a sender task under the check-in name "SendDigestsToAPI"
// that takes its ticks and ends when the digest channel or its tick channel
// closes, releasing its subscription. Pending digests are dropped; batching
// and sending come with the module's own work.
#pragma once

#include <cstdint>
#include <memory>

#include "api-client/api-client.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"

namespace bm::queries {

class DigestQueue {
 public:
  // Adds a digest without waiting; false when the queue is full or closed.
  bool Add(api_client::Query q) { return digests_->TrySend(std::move(q)); }
  // Closes the digest channel; the sender then ends.
  void Close() { digests_->Close(); }
  kit::Chan<api_client::Query>& digestChan() { return *digests_; }

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(size_t, int64_t, int64_t, api_client::QueriesService*,
                                                     std::unique_ptr<core::polytick::Subscriber>);
  explicit DigestQueue(size_t size) : digests_(kit::MakeChan<api_client::Query>(size)) {}
  kit::ChanPtr<api_client::Query> digests_;
};

// Makes the queue with `queue_size` slots and starts its sender as a plain
// task on `ticks` (a subscription it releases when it ends). `api` must
// outlive the sender.
std::shared_ptr<DigestQueue> NewDigestQueue(size_t queue_size, int64_t lru_size, int64_t obfuscation,
                                            api_client::QueriesService* api,
                                            std::unique_ptr<core::polytick::Subscriber> ticks);

}  // namespace bm::queries
