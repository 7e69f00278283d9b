/*
 * Turns an errno value into an Error that keeps the number as code.
 */
#include <cstring>

#include "kit/error.h"

namespace bm::kit {

Error ErrnoError(const std::string& context, int err) {
  std::string msg = context.empty() ? std::string(std::strerror(err)) : context + ": " + std::strerror(err);
  return Error(std::move(msg), err);
}

}  // namespace bm::kit
