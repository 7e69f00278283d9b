/*
 * Opens the local link to the query agent, closes it at shutdown and moves query samples from it
 * into the sample queue. ConnectToSniffer gives back the link's two channels; CtsCloser holds them
 * so that another task can ask the link to stop and wait for its end. CollectQuerySamples serves
 * one connection until a read fails and shares no state with the closer.
 */
#include "metricagent/cts.h"

#include <filesystem>

#include "checkin/checkin.h"
#include "common/query_sample_stream.h"
#include "config/config.h"
#include "dbagent/dbagent.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "metricagent/metricagent.h"

namespace bm::metricagent {

void CtsCloser::Store(kit::ChanPtr<bool> exit_request, kit::ChanPtr<bool> exit_completed) {
  std::lock_guard<std::mutex> g(mu_);
  exit_request_ = std::move(exit_request);
  exit_completed_ = std::move(exit_completed);
}

void CtsCloser::Close() {
  // Copies, so that the wait below runs without the lock and cannot hold up Store.
  kit::ChanPtr<bool> request, completed;
  {
    std::lock_guard<std::mutex> g(mu_);
    request = exit_request_;
    completed = exit_completed_;
  }
  if (!request) return;
  request->Close();
  while (completed->Recv()) {
  }
}

common::AgentLink ConnectToSniffer(std::vector<common::CommFunc> handlers) {
  auto path = std::filesystem::path(RunDir) / kit::Sprintf("%s_%d", config::Global().Name, dbagent::HostId) / "ipc";
  common::LinkEnv env;
  env.start_task = [](std::function<void()> fn) { GoRobust(std::move(fn)); };
  env.checkin = [](const std::string& name, const std::string& status) { checkin::Update(name, status, ""); };
  return common::ConnectAgents(path.string(), "connectToSniffer", /*active=*/false, std::move(handlers), env);
}

void CollectQuerySamples(npipe::PipeConn& conn, kit::Chan<QuerySamplePtr>& samples, bool blocking) {
  constexpr const char* kName = "collectQuerySamples";
  checkin::NamedGuard exited(kName);
  common::RecordReader reader(conn);
  int64_t dropped = 0;
  for (;;) {
    auto sample = std::make_shared<api_client::QuerySample>();
    if (auto err = reader.Read(*sample)) {
      checkin::Update(kName, checkin::kError, "");
      log::Warnln("error reading sample:", err);
      return;
    }
    // Drops the record only after reading it, so the stream keeps moving while sampling is off.
    if (DisableSampling && !DynamicSampling().Get()) continue;
    bool queued = blocking ? samples.Send(std::move(sample)) : samples.TrySend(std::move(sample));
    if (queued) {
      checkin::Update(kName, checkin::kOK, "");
      if (dropped > 0) log::Println("collectQuerySamples: queued sample successfully after discarding", dropped);
      dropped = 0;
    } else {
      checkin::Update(kName, checkin::kError, "");
      // Warns once per run of failures: after three drops in a row, the next queued sample logs 3
      // and resets the count.
      if (dropped++ == 0) log::Warnln("collectQuerySamples: cannot queue sample");
    }
  }
}

}  // namespace bm::metricagent
