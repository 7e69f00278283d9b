// The fault files shared between the agents of one host: a recorder that
// writes this agent's new faults, and a reader that passes on the faults its
// siblings wrote.
//
// For now both tasks keep only their contract with the agent: they take
// their ticks, report to their check-in states and end when their tick
// channel closes; the recorder drains the queue of new faults. Reading and
// writing the files comes with the module's own work.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"

namespace bm::afd::tracker {

struct Tracker {
  std::string NotifyDir;       // where fault files live (log-dir)
  std::chrono::nanoseconds Interlude{0};  // fault-interlude
  std::string FaultFileName;   // "<agent name>-%s.fault"
  uint64_t Host = 0;
  std::string AgentName;
  std::map<std::string, std::chrono::system_clock::time_point> FaultsSeen;

  // Starts the recorder (check-in "tracker.recordFaults", reading
  // `faults_to_send`) on `record_sub` and the reader (check-in
  // "tracker.detectFaults", writing `faults_received`) on `detect_sub`, each
  // supervised with one panic a second for one second, and returns at once.
  // Each task releases its subscription when it ends.
  void Start(std::unique_ptr<core::polytick::Subscriber> record_sub,
             std::unique_ptr<core::polytick::Subscriber> detect_sub,
             kit::ChanPtr<api_client::Event> faults_to_send, kit::ChanPtr<api_client::Event> faults_received);
};

}  // namespace bm::afd::tracker
