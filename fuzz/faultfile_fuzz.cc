// libFuzzer target for the decoder of fault files, which sibling agents (or
// anyone who can write the log directory) leave for this agent to read. An
// event it accepts must be written again and read back unchanged.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "afd/tracker/tracker.h"

namespace {

bool Same(const bm::api_client::Event& a, const bm::api_client::Event& b) {
  return a.start == b.start && a.uuid == b.uuid && a.host == b.host && a.type == b.type && a.category == b.category &&
         a.group == b.group && a.metric == b.metric && a.duration == b.duration && a.level == b.level &&
         a.score == b.score && a.digest == b.digest && a.message == b.message && a.meta == b.meta &&
         a.action == b.action && a.alert == b.alert && a.internal == b.internal && a.resolved == b.resolved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto event = bm::afd::tracker::DecodeFaultFile(bytes);
  if (!event) return 0;
  auto text = bm::api_client::EventToJson(*event);
  if (!text) std::abort();  // JSON holds no NaN, and infinities are bounded
  auto back = bm::afd::tracker::DecodeFaultFile(*text);
  if (!back) std::abort();
  // A number out of range reads as infinity and is written bounded.
  bool bounded = !std::isfinite(event->score) || !std::isfinite(event->duration);
  if (!bounded && !Same(*event, *back)) std::abort();
  return 0;
}
