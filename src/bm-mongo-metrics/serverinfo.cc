/*
 * Polls the server's profiling settings on a tick channel and queues the slow-operation threshold.
 * Each attempt ends in one of three ways: the threshold is queued, the command proves unsupported
 * and the loop ends, or the failure is reported and the next scheduled run tries again. Closing
 * the tick channel also ends the loop.
 */
#include "bm-mongo-metrics/serverinfo.h"

#include <cstdlib>

#include "log/log.h"

namespace bm::bm_mongo_metrics {

namespace {

// Server codes of a server without the profile command.
constexpr int kCommandNotFound = 59;
constexpr int kNoSuchCommandLegacy = 13390;

// The command reads the settings without changing them.
const mongoclient::Document& ProfileCommand() {
  static const mongoclient::Document cmd = mongoclient::DocBuilder().Int64("profile", -1).Finish();
  return cmd;
}

ProfilingStatus DecodeProfilingStatus(const mongoclient::Document& reply) {
  return ProfilingStatus{.SlowOpThresholdMs = reply["slowms"].Int64Or(),
                         .ProfilingLevel = reply["was"].Int64Or(),
                         .Ok = reply["ok"].Int64Or()};
}

bool ProfileUnsupported(const kit::Error& err) {
  // Positive codes are the server's own answer.
  if (err.code() <= 0) return false;
  return err.code() == kCommandNotFound || err.code() == kNoSuchCommandLegacy ||
         err.message().starts_with("no such cmd:");
}

}  // namespace

uint32_t DrawServerInfoPause() { return static_cast<uint32_t>(std::rand() % 61); }

void sendServerInfo(const mongoclient::Session& session, kit::Chan<common::MetricAgentData>& server_info,
                    kit::Chan<kit::WallTime>& ticks, checkin::State& state, const std::function<uint32_t()>& draw) {
  mongoclient::SessionCopy copy = session.Copy();
  int64_t countdown = 0;
  while (ticks.Recv()) {
    // With a draw of 0 the countdown starts at 30, the next 29 ticks bring it down to 1, and the
    // 30th runs the command again. Starting from 0 makes the first tick run at once.
    if (countdown - 1 > 0) {
      --countdown;
      continue;
    }
    countdown = 30 + draw();
    auto reply = copy.RunAdmin(ProfileCommand());
    kit::Error err = reply.error();
    if (reply.ok()) {
      ProfilingStatus status = DecodeProfilingStatus(*reply);
      if (status.Ok == 1 && status.SlowOpThresholdMs >= 1) {
        (void)state.Ok();
        (void)server_info.TrySend(common::MetricAgentData{common::kMetricAgentVariable, "slowOpThresholdMs",
                                                          std::to_string(status.SlowOpThresholdMs)});
        continue;
      }
    } else if (ProfileUnsupported(err)) {
      log::Println("sendServerInfo: profile unsupported; exiting");
      (void)state.Ok();
      return;
    }
    // Also reached by a reply that arrived with ok other than 1 or a threshold below 1, so a
    // reading of 0 counts as a failure.
    log::Warnln("sendServerInfo: profile failed:", err);
    (void)state.Error("");
    copy.Refresh();
  }
}

}  // namespace bm::bm_mongo_metrics
