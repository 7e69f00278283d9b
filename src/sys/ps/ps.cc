/*
 * Turns a comma-separated address list, bare or wrapped in a namespace, into Bindings and back
 * into text. ParseBindings strips the wrapper first, then passes each item to xnet, and one bad
 * item rejects the whole text.
 */
#include "sys/ps/ps.h"

#include <algorithm>

#include "xnet/xnet.h"

namespace bm::sys::ps {

std::string Bindings::GetBinds() const {
  std::string out;
  for (size_t i = 0; i < bind.size(); i++) {
    if (i > 0) out += ',';
    out += bind[i];
  }
  return out;
}

std::string Bindings::String() const {
  if (ns.empty()) return GetBinds();
  return ns + "@(" + GetBinds() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings b;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    // Exactly one "@(": a non-empty namespace before it, "<list>)" after it.
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) return std::nullopt;
    std::string_view ns = text.substr(0, at), rest = text.substr(at + 2);
    // The size check refuses an empty list: "ns@()" leaves only ")" here.
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    b.ns = std::string(ns);
    list = rest.substr(0, rest.size() - 1);
  }
  // Runs at least once, so an empty list yields one empty item, which is refused like the gap in
  // "a,,b". The last item sets end to npos, which stops the loop.
  for (size_t start = 0, end = 0; end != std::string_view::npos; start = end + 1) {
    end = list.find(',', start);
    std::string_view item = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (resolve) {
      std::vector<std::string> addrs = xnet::GetOrResolveBindStr(item);
      if (addrs.empty()) return std::nullopt;
      b.bind.insert(b.bind.end(), addrs.begin(), addrs.end());
    } else {
      std::string addr = xnet::GetBindStr(item);
      if (addr.empty()) return std::nullopt;
      b.bind.push_back(std::move(addr));
    }
  }
  if (b.bind.empty()) return std::nullopt;
  // The resolver's order may change between calls; sorting makes equal address sets compare equal.
  // Duplicates from different items are kept.
  if (resolve) std::sort(b.bind.begin(), b.bind.end());
  return b;
}

std::function<void()> SetDefaultNetNamespace() {
  // A callable that does nothing, not an empty std::function, which would throw when called.
  return [] {};
}

}  // namespace bm::sys::ps
