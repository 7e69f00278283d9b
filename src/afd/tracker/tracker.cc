#include "afd/tracker/tracker.h"

#include <thread>

#include "checkin/checkin.h"
#include "robustly/robustly.h"

namespace bm::afd::tracker {

namespace {

using Sub = std::shared_ptr<core::polytick::Subscriber>;

void RecordFaults(core::polytick::Subscriber& sub, kit::Chan<api_client::Event>& faults) {
  auto state = checkin::Start("tracker.recordFaults");
  checkin::ExitGuard exit(state);
  auto& ticks = sub.C();
  while (ticks.Recv()) {
    while (faults.TryRecv()) {
    }
    (void)state->Ok();
  }
}

void DetectSiblingFaults(core::polytick::Subscriber& sub) {
  auto state = checkin::Start("tracker.detectFaults");
  checkin::ExitGuard exit(state);
  auto& ticks = sub.C();
  while (ticks.Recv()) (void)state->Ok();
}

}  // namespace

void Tracker::Start(std::unique_ptr<core::polytick::Subscriber> record_sub,
                    std::unique_ptr<core::polytick::Subscriber> detect_sub,
                    kit::ChanPtr<api_client::Event> faults_to_send, kit::ChanPtr<api_client::Event> /*faults_received*/) {
  Sub record(std::move(record_sub));
  Sub detect(std::move(detect_sub));
  std::thread([record, faults_to_send]() mutable {
    robustly::Run([&] { RecordFaults(*record, *faults_to_send); });
    record.reset();
  }).detach();
  std::thread([detect]() mutable {
    robustly::Run([&] { DetectSiblingFaults(*detect); });
    detect.reset();
  }).detach();
}

}  // namespace bm::afd::tracker
