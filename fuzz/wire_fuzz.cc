// The wire validators on arbitrary payloads. The first byte picks one of
// the opcode rules (and, from its high bit, the truncated flag); the rest is
// the payload, in a buffer of exactly its size so that a read past it is
// caught. Payloads shorter than the rule's minimum never reach a validator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.h"
#include "proto/mongo/wire.h"

namespace mongo = bm::proto::mongo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const mongo::mongoPayloadType*> rules = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    std::vector<const mongo::mongoPayloadType*> r;
    for (const auto& [side, ops] : mongo::opcodeTable()) {
      for (const auto& [op, rule] : ops) r.push_back(&rule);
    }
    return r;
  }();
  if (size < 1) return 0;
  const mongo::mongoPayloadType* rule = rules[(data[0] & 0x7f) % rules.size()];
  bool truncated = data[0] & 0x80;
  size_t n = size - 1;
  if (n < size_t(rule->minPayload)) return 0;
  auto payload = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
  if (n > 0) std::memcpy(payload.get(), data + 1, n);
  auto r = rule->validator({payload.get(), n}, truncated);
  if (!r.ok() && r.error().message().empty()) std::abort();
  return 0;
}
