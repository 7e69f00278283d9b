#include <algorithm>

#include "checkin/checkin.h"
#include "kit/fmt.h"
#include "kit/scope.h"
#include "log/log.h"
#include "queries/queries.h"

namespace bm::queries {

namespace {

constexpr size_t kFirstBatch = 64;

}  // namespace

DigestQueue::DigestQueue(size_t queue_size, uint32_t lru_size, int64_t obfuscation, std::shared_ptr<ApiClient> api)
    : queue_size_(queue_size),
      obfuscation_(obfuscation),
      api_(std::move(api)),
      digests_(kit::MakeChan<Query>(queue_size)),
      dict_(lru_size) {}

DigestQueue::~DigestQueue() { sender_.Join(); }

QueueStatus DigestQueue::QueueQueryDigest(const Query& q) {
  if (q.id == 0 || q.digest.empty()) return QueueStatus::kSkipped;
  std::lock_guard<std::mutex> g(dict_mu_);
  if (dict_.Refresh(q.id)) return QueueStatus::kSkipped;
  // Not remembered when there is no room, so that a later sighting tries again.
  if (!digests_->TrySend(q)) return QueueStatus::kFull;
  dict_.Push(q.id);
  return QueueStatus::kQueued;
}

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> g(dict_mu_);
  return kit::Sprintf("queue[%d]:%d lru[%d]:{%s}", queue_size_, digests_->Len(), dict_.Cap(), dict_.String());
}

bool DigestQueue::flushQueries(const std::vector<Query>& buffer, size_t n) {
  if (n == 0) return true;
  std::vector<Query> batch(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
  if (log::Level() >= log::DEBUG) {
    for (const Query& q : batch) log::Debugf("-> QueryAPI: %016x", q.id);
  }
  auto res = api_->BulkCreate(batch);
  if (res.error) {
    log::Warnf("error sending %d digests to the API: %v", n, res.error.message());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", n);
  return true;
}

void DigestQueue::sendDigestsToAPI(kit::Chan<Tick>& ticks, std::function<void()> quit) {
  auto state = checkin::Start("SendDigestsToAPI");
  checkin::ExitGuard exit(state);
  // On every way out, before the check-in guard (declared earlier) reports
  // "Exited".
  kit::ScopeExit quit_guard([&quit] {
    if (quit) quit();
  });

  std::vector<Query> buffer;
  buffer.reserve(queue_size_);
  size_t batch = kFirstBatch;
  int full_sends = 0;
  // Ticks ending (the ticker stopped) discard whatever is pending.
  while (ticks.Recv()) {
    bool closed = false;
    while (buffer.size() < queue_size_) {
      kit::RecvStatus status;
      auto q = digests_->TryRecv(&status);
      if (!q) {
        closed = status == kit::RecvStatus::kClosed;
        break;
      }
      if (obfuscation_ >= 2) q->digest.clear();
      buffer.push_back(std::move(*q));
    }
    if (closed) {
      flushQueries(buffer, buffer.size());
      return;
    }
    if (buffer.empty()) continue;

    size_t n = std::min(buffer.size(), batch);
    if (flushQueries(buffer, n)) {
      (void)state->Ok();
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
      // Grow only while the service keeps up and there is a backlog to use it.
      if (n == batch) {
        if (++full_sends >= 3 && buffer.size() > batch) {
          batch *= 2;
          full_sends = 0;
        }
      } else {
        full_sends = 0;
      }
      continue;
    }
    (void)state->Error("");
    if (batch > 1) batch /= 2;
    full_sends = 0;
    // A backlog past half the room is dropped rather than left to grow; its
    // ids are forgotten so that the next sighting queues them again.
    if (buffer.size() > queue_size_ / 2) {
      std::lock_guard<std::mutex> g(dict_mu_);
      for (const Query& q : buffer) dict_.Evict(q.id);
      buffer.clear();
    }
  }
}

std::shared_ptr<DigestQueue> NewDigestQueue(size_t queue_size, uint32_t lru_size, int64_t obfuscation,
                                            std::shared_ptr<ApiClient> api, kit::Chan<Tick>& ticks,
                                            std::function<void()> quit) {
  std::shared_ptr<DigestQueue> q(new DigestQueue(queue_size, lru_size, obfuscation, std::move(api)));
  // The queue outlives its sender: its destructor joins it.
  // A plain task: nothing supervises it, so its panic ends the process.
  q->sender_ = kit::Task(
      [q = q.get(), &ticks, quit = std::move(quit)]() mutable { q->sendDigestsToAPI(ticks, std::move(quit)); },
      kit::Task::Panics::EndProcess);
  return q;
}

}  // namespace bm::queries
