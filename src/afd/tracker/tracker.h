// The fault files shared between the agents of one host. Several agents write
// their logs into one directory; when one of them detects a fault it drops a
// small file holding the fault event there, and every other agent picks such
// files up, passes the event on to its own fault watch and, a few seconds
// later, removes the file.
//
// The Tracker does both halves for this agent on the one-second ticker: a
// recorder that writes this agent's new fault events as files, and a reader
// that scans the directory for the files of its siblings (every name ending
// in ".fault" that does not contain this agent's name). A file is written
// under its name plus ".tmp" and then renamed, so a reader never sees it
// half written.
//
// Threads: Start runs the recorder and the reader in a task each. Only the
// reader touches FaultsSeen; only the recorder writes files; the other fields
// are set before Start and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace bm::afd::tracker {

using api_client::Event;
using core::polytick::Tick;

// A sibling's file is removed on the first tick more than this after we first saw it.
inline constexpr std::chrono::seconds kRemoveAfter{5};
// Fault files hold one small event; anything larger is not read.
inline constexpr size_t kMaxFaultFileSize = 64 * 1024;

// Decodes the content of a fault file (untrusted: a sibling, or anyone who
// can write the directory, wrote it).
[[nodiscard]] kit::Result<Event> DecodeFaultFile(std::string_view bytes);

// Built by the agent core and kept by shared_ptr: Start's tasks hold it.
struct Tracker : std::enable_shared_from_this<Tracker> {
  std::string NotifyDir;                   // where fault files live (log-dir)
  std::chrono::nanoseconds Interlude{0};   // fault-interlude: older faults are not passed on
  std::string FaultFileName;               // "<agent name>-%s.fault", filled with the event's uuid
  uint64_t Host = 0;                       // carried, not used here
  std::string AgentName;                   // names holding it are our own files
  // Siblings' files the reader has seen, with the tick of first sight.
  std::map<std::string, kit::WallTime> FaultsSeen;

  // Starts the recorder (check-in "tracker.recordFaults") on `record_sub`,
  // writing the events of `faults_to_send`, and the reader (check-in
  // "tracker.detectFaults") on `detect_sub`, queueing siblings' events on
  // `faults_received`; each is re-run after a panic (one a second for one
  // second at most). Returns at once. When either task ends it closes the
  // other's tick channel and releases its own subscription, so stopping the
  // ticker ends both.
  void Start(std::unique_ptr<core::polytick::Subscriber> record_sub,
             std::unique_ptr<core::polytick::Subscriber> detect_sub, kit::ChanPtr<Event> faults_to_send,
             kit::ChanPtr<Event> faults_received);
  // Closes the reader's tick channel, which ends both tasks. After Start only.
  void Stop();

  // The recorder's body: writes each event of `faults` as a fault file, unless
  // it started more than the interlude before the latest tick. Returns when
  // either channel is closed.
  void RecordFaults(kit::Chan<Tick>& ticks, kit::Chan<Event>& faults, checkin::State& state);
  // The reader's body: one directory scan per tick (the tick's time is "now"),
  // until `ticks` is closed. Events go to `faults` without waiting; one that
  // does not fit is read again on the next tick.
  void DetectFaults(kit::Chan<Tick>& ticks, kit::Chan<Event>& faults, checkin::State& state);

  // Where the fault file of the event with this uuid goes.
  std::string FaultPath(std::string_view uuid) const;

 private:
  void Record(const Event& event, const std::optional<kit::WallTime>& last_tick);
  void Scan(kit::WallTime now, kit::Chan<Event>& faults, checkin::State& state);
  // Reads and queues a sibling's file seen for the first time.
  void Acknowledge(const std::string& name, kit::WallTime now, kit::Chan<Event>& faults);

  std::shared_ptr<core::polytick::Subscriber> subs_;  // the reader's subscription
};

}  // namespace bm::afd::tracker
