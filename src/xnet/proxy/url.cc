#include "xnet/proxy/url.h"

#include <cctype>

#include "kit/fmt.h"

namespace bm::xnet::proxy {
namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of user information; nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Index just past "scheme://" and the end of the authority, or npos.
struct AuthoritySpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
};
AuthoritySpan FindAuthority(std::string_view text) {
  AuthoritySpan span;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return span;
  span.begin = sep + 3;
  span.end = text.find_first_of("/?#", span.begin);
  if (span.end == std::string_view::npos) span.end = text.size();
  return span;
}

}  // namespace

std::string RedactURL(std::string_view text) {
  AuthoritySpan span = FindAuthority(text);
  if (span.begin == std::string_view::npos) return std::string(text);
  std::string_view authority = text.substr(span.begin, span.end - span.begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, span.begin));
  out += "secret";
  out += text.substr(span.begin + at);
  return out;
}

std::string URL::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  size_t from = 0;
  if (!host.empty() && host[0] == '[') {
    from = host.find(']');
    if (from == std::string::npos) return "";
  }
  size_t colon = host.find(':', from);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::string URL::Redacted() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || user) {
    out += "//";
    if (user) out += "secret@";
    out += host;
  }
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

kit::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return kit::Error(kit::Sprintf("parse %q: %s", RedactURL(text), why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // Scheme: letters first, up to the first ':' (a ':' after a '/' is no scheme).
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return fail("missing protocol scheme");
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) ok = ok && IsSchemeChar(rest[i], i == 0);
    if (ok) {
      for (size_t i = 0; i < colon; ++i) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
      rest = rest.substr(colon + 1);
    } else if (!IsSchemeChar(rest[0], true)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      Userinfo ui;
      size_t sep = info.find(':');
      auto name = Unescape(info.substr(0, sep));
      if (!name) return fail("invalid userinfo");
      ui.username = *name;
      if (sep != std::string_view::npos) {
        auto pass = Unescape(info.substr(sep + 1));
        if (!pass) return fail("invalid userinfo");
        ui.password = *pass;
        ui.has_password = true;
      }
      u.user = std::move(ui);
    }
    // The port, when there is one, is digits only.
    std::string_view port_part;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':') {
        return fail(kit::Sprintf("invalid port %q after host", port_part));
      }
    } else {
      size_t pc = authority.rfind(':');
      if (pc != std::string_view::npos) port_part = authority.substr(pc);
    }
    for (size_t i = 1; i < port_part.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(port_part[i]))) {
        return fail(kit::Sprintf("invalid port %q after host", port_part));
      }
    }
    for (char c : authority) {
      if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`') {
        return fail(kit::Sprintf("invalid character %q in host name", std::string(1, c)));
      }
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace bm::xnet::proxy
