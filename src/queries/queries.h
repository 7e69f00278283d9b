// The digest queue: the one road by which normalised query digests reach the
// service. Producers (the current-operations poller) hand it the digest of
// every operation they see, repeats included; the queue remembers the query
// ids it has taken in a bounded LRU set and drops repeats at once, and its
// sender task delivers the new ones to the service's bulk query operation
// once a tick, in batches whose size adapts to how well the service keeps up.
//
// Threads and locks: QueueQueryDigest and String from any thread; the set of
// known ids is guarded by the queue's mutex, held by producers across the
// look-up and the hand-over, and by the sender only while it forgets the
// ids of digests it drops. No call waits for the sender or for room.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api-client/api-client.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"
#include "kit/task.h"
#include "proto/utils/u64lru/u64lru.h"

namespace bm::queries {

using Query = api_client::Query;
using Tick = core::polytick::Tick;

enum class QueueStatus : uint8_t {
  kQueued = 1,
  kSkipped = 2,  // no id, no text, or the id was taken before
  kFull = 3,     // no room (or the queue is closed); a later sighting tries again
};

// The one service operation the queue needs. Called from the sender only.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::ApiResult BulkCreate(const std::vector<Query>& queries) = 0;
};

// ApiClient through the service client's queries service.
class ServiceClient final : public ApiClient {
 public:
  explicit ServiceClient(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::ApiResult BulkCreate(const std::vector<Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

// The largest set of known ids accepted (max-query-slots): every slot is
// allocated up front, about 50 bytes each, so this bounds it near 50 MB.
inline constexpr int64_t kMaxLruSize = 1000000;

class DigestQueue {
 public:
  // Waits for the sender, which ends with its ticks, or on the first tick
  // after Close.
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Queues a copy of `q` unless its id is 0, its digest empty or its id
  // already taken (the id then counts as recently seen). Never blocks.
  QueueStatus QueueQueryDigest(const Query& q);

  // Closes the hand-over queue. On its next tick the sender sends everything
  // it holds in one last request and ends (unless its ticks end first, which
  // discards what is pending). Later calls of QueueQueryDigest give kFull.
  void Close() { digests_->Close(); }

  // "queue[<size>]:<waiting> lru[<capacity>]:{<ids newest first>}".
  std::string String();

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(size_t, uint32_t, int64_t, std::shared_ptr<ApiClient>,
                                                     kit::Chan<Tick>&, std::function<void()>);
  DigestQueue(size_t queue_size, uint32_t lru_size, int64_t obfuscation, std::shared_ptr<ApiClient> api);

  void sendDigestsToAPI(kit::Chan<Tick>& ticks, std::function<void()> quit);
  // Sends the first `n` entries of `buffer` in one request; true on success.
  bool flushQueries(const std::vector<Query>& buffer, size_t n);

  const size_t queue_size_;
  const int64_t obfuscation_;
  const std::shared_ptr<ApiClient> api_;
  const kit::ChanPtr<Query> digests_;
  std::mutex dict_mu_;
  proto::utils::u64lru::Lru dict_;  // guarded by dict_mu_
  kit::Task sender_;
};

// Makes the queue (hand-over room for `queue_size` digests, `lru_size` known
// ids, 1 to kMaxLruSize; 0 throws kit::Panic("invalid list capacity")) and
// starts its sender as a plain task of its own on `ticks`. With an
// `obfuscation` of 2 or more the digests go out with their text cleared. When
// the sender ends, it runs `quit` (which must keep `ticks` valid until then,
// e.g. by owning the ticker subscription it releases) and then reports
// "Exited" under "SendDigestsToAPI".
std::shared_ptr<DigestQueue> NewDigestQueue(size_t queue_size, uint32_t lru_size, int64_t obfuscation,
                                            std::shared_ptr<ApiClient> api, kit::Chan<Tick>& ticks,
                                            std::function<void()> quit);

}  // namespace bm::queries
