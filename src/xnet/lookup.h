// Name lookups through the system resolver (the hosts file, then DNS, as the
// machine is set up). Each call blocks for as long as the resolver takes; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace bm::xnet {

// True for an IPv4 or IPv6 address in text form (no brackets, no zone).
bool IsIPAddress(std::string_view text);

// The names an address is known by (reverse lookup). Only a name is an
// answer: an address without one is an error, and so is a text that is no
// address ("unrecognized address").
[[nodiscard]] kit::Result<std::vector<std::string>> LookupAddr(std::string_view address);

// The canonical name of a host name, as the resolver gives it (a trailing
// dot may be present when DNS answered).
[[nodiscard]] kit::Result<std::string> LookupCNAME(std::string_view host);

}  // namespace bm::xnet
