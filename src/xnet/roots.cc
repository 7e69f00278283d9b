// The public root certificates carried inside the binary, used instead of the
// system's store when the agent is told to (hosts with a missing or stale store).
#include <cstddef>
#include <string_view>

#include "xnet/netsetup.h"

// Bytes of the bundle named by BM_CA_BUNDLE at build time, with a terminating NUL.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global bm_xnet_roots_begin\n"
    "bm_xnet_roots_begin:\n"
    ".incbin \"" BM_CA_BUNDLE "\"\n"
    ".global bm_xnet_roots_end\n"
    "bm_xnet_roots_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char bm_xnet_roots_begin[];
extern "C" const char bm_xnet_roots_end[];

namespace bm::xnet {

std::string_view BuiltinRootsPem() {
  return std::string_view(bm_xnet_roots_begin, static_cast<size_t>(bm_xnet_roots_end - bm_xnet_roots_begin));
}

}  // namespace bm::xnet
