#include "sys/ps/ps.h"

#include <algorithm>

#include "xnet/xnet.h"

namespace bm::sys::ps {

namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

}  // namespace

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
    auto pieces = Split(text, "@(");
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].size() < 2 || pieces[1].back() != ')') {
      return std::nullopt;
    }
    b.ns = std::string(pieces[0]);
    list = pieces[1].substr(0, pieces[1].size() - 1);
  }
  for (std::string_view item : Split(list, ",")) {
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
  if (resolve) std::sort(b.bind.begin(), b.bind.end());
  return b;
}

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace bm::sys::ps
