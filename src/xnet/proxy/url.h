// A small URL reader for proxy settings and API addresses, and the masking of
// the user information a URL may carry (proxy passwords must never reach a
// log line or the service in the clear).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace bm::xnet::proxy {

struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment]; `scheme` is
// lower-cased, `host` keeps its port ("h:1080", "[::1]:80") as written.
// A text without "scheme:" parses as a relative reference (empty scheme, the
// whole text as path).
struct URL {
  std::string scheme;
  std::optional<Userinfo> user;
  std::string host;
  std::string path;
  std::string raw_query;
  std::string fragment;

  // Host without port and brackets; the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // The URL again, with the user information replaced by "secret".
  std::string Redacted() const;
};

// Errors never repeat the user information: "parse \"socks5://secret@h:x\":
// invalid port \":x\" after host".
[[nodiscard]] kit::Result<URL> ParseURL(std::string_view text);

// The text with the user information of a "scheme://user:pass@host..." form
// replaced by "secret"; any other text unchanged. Works on texts that do not
// parse as well, so that error lines can use it.
std::string RedactURL(std::string_view text);

}  // namespace bm::xnet::proxy
