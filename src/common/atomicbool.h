// A flag that any task may read and set without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace bm::common {

class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : word_(initial ? 1 : 0) {}
  bool Get() const { return word_.load() != 0; }
  // Stores v and gives the previous value.
  bool Set(bool v) { return word_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> word_;
};

}  // namespace bm::common
