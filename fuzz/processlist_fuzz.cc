// The current-operations poller on arbitrary replies: the bytes are taken as
// a currentOp reply when they hold one valid BSON document (as the client
// hands it over), decoded and classified. Every operation falls into exactly
// one of internal, inactive, active and unknown, and each digested one gives
// one digest whose id is that of its text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bm-mongo-metrics/processlist/processlist.h"
#include "core/ident/ident.h"
#include "log/log.h"

namespace pl = bm::bm_mongo_metrics::processlist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);  // unknown commands are logged by the digest
    return true;
  }();
  (void)quiet;
  auto reply = bm::mongoclient::Document::FromBytes(std::span(data, size));
  if (!reply.ok()) return 0;
  size_t digests = 0;
  pl::ProcesslistPoller poller({}, [&](const bm::api_client::Query& q) {
    if (q.digest.empty() || q.id != bm::core::ident::IDFromString(q.digest)) std::abort();
    digests++;
  });
  auto ops = pl::DecodeProcessList(reply->view());
  auto poll = poller.Poll(ops, bm::kit::WallTime{});
  if (poll.has_value() == ops.empty()) std::abort();
  if (!poll) return 0;
  auto value = [&](const char* name) { return poll->sample.Find(name).Value; };
  const double kinds = value("mongo.processlist.total_internal") + value("mongo.processlist.total_inactive") +
                       value("mongo.processlist.total_active") + value("mongo.processlist.total_unknown");
  if (kinds != value("mongo.processlist.total_inprog") || kinds != static_cast<double>(ops.size())) std::abort();
  if (value("mongo.processlist.total_active") != static_cast<double>(digests)) std::abort();
  return 0;
}
