// Binding lists: the addresses a database server listens on, optionally
// inside a named network namespace ("ns@(a,b)"). Plain data; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::sys::ps {

struct Bindings {
  std::vector<std::string> bind;  // bind strings: "a.b.c.d:port" or "[ipv6]:port"
  std::string ns;                 // network namespace; empty when none was given

  // The addresses joined with ","; empty for none.
  std::string GetBinds() const;
  // GetBinds(), or "ns@(" + GetBinds() + ")" with a namespace.
  std::string String() const;
};

// Parses "a,b" or "ns@(a,b)". Each item is normalised to a bind string;
// with `resolve` a host name gives every address it resolves to and the
// result is sorted, else only literal addresses are taken and the input
// order is kept. None when the form is bad, any item is invalid, or no
// address results.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Switches to the default network namespace and returns the operation that
// switches back. Namespaces are not switched on this platform: both do nothing.
std::function<void()> SetDefaultNetNamespace();

}  // namespace bm::sys::ps
