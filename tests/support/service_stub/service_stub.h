// Loopback stand-ins for tests that talk to the service: an HTTPS (or plain
// HTTP) server that records every request and answers from a table, a SOCKS5
// server that logs the bytes it receives, and an HTTP CONNECT proxy. All bind
// 127.0.0.1 on a free port and stop (joining their threads) when destroyed.
//
//   bm::testing::ServiceStub stub;                      // HTTPS, test CA made now
//   stub.On("POST", "/api/v2/events", {.status = 200, .body = "{}"});
//   ... point the client at stub.BaseURL() + "/api", trust stub.ca_pem() ...
//   auto reqs = stub.Requests();                         // method, path, query, headers, gunzipped body
//
// Thread-safe: the table and the records may be used from the test thread
// while the server threads answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait_until.h"

namespace bm::testing {

std::string Gzip(std::string_view data);
// nullopt when `data` is not a valid gzip stream.
std::optional<std::string> Gunzip(std::string_view data);

// A certification authority made at test time (EC P-256), and leaf
// certificates it signs. Files it writes live in a temporary directory removed
// with it.
class TestCA {
 public:
  explicit TestCA(std::string common_name = "bm test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  struct Leaf {
    std::string cert_pem;
    std::string key_pem;
  };
  // A server certificate for DNS names and IP addresses (e.g. "localhost",
  // "127.0.0.1", "service.invalid").
  Leaf Issue(const std::vector<std::string>& names) const;
  const std::string& cert_pem() const { return cert_pem_; }
  // The CA certificate as a PEM file (written on first use).
  const std::string& cert_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
  mutable std::string cert_file_;
  mutable std::string dir_;
};

struct HeaderField {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // raw, without "?"
  std::vector<HeaderField> headers;
  std::string body;        // gunzipped when Content-Encoding was gzip
  size_t wire_body_size = 0;  // bytes on the wire
  bool body_was_gzip = false;  // Content-Encoding gzip and the bytes were valid gzip

  // First value of a header (case-insensitive); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// One scripted answer.
struct StubReply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::vector<HeaderField> headers = {};
  // Compress the body when the client accepts gzip (as a real service does).
  bool gzip = true;
  // Send the body chunked, without a declared length.
  bool chunked = false;
  // When set, these bytes are written as the whole reply (status line and all).
  std::optional<std::string> raw = std::nullopt;
  // Hold the reply until ReleaseHeld() or the stub stops.
  bool hold = false;
};

class ServiceStub {
 public:
  struct Options {
    bool tls = true;
    // Names the certificate is valid for.
    std::vector<std::string> names = {"localhost", "127.0.0.1"};
  };
  ServiceStub();
  explicit ServiceStub(Options options);
  ~ServiceStub();
  ServiceStub(const ServiceStub&) = delete;
  ServiceStub& operator=(const ServiceStub&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" (or with `host` in place of the address).
  std::string BaseURL(std::string_view host = "127.0.0.1") const;
  const TestCA& ca() const;
  const std::string& ca_pem() const { return ca().cert_pem(); }

  // Answers requests of `method` to `path` (without query) with `reply`; a
  // later rule for the same method and path replaces the earlier one.
  void On(std::string method, std::string path, StubReply reply);
  // The answer when no rule matches (status 200, empty body by default).
  void OnOther(StubReply reply);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits (real time) until at least n requests arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = kPatience) const;
  void ClearRequests();
  void ReleaseHeld();
  // Connections accepted so far (keep-alive shows as fewer connections than requests).
  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SOCKS5 server. Replies per its script; after a successful CONNECT it
// relays to the destination (through Map, else the address as given).
class Socks5Stub {
 public:
  struct Options {
    // Credentials it accepts with method 2; empty user: it picks method 0.
    std::string user = {};
    std::string password = {};
    // Method byte to answer the greeting with, instead of choosing.
    std::optional<uint8_t> force_method = std::nullopt;
    uint8_t reply_code = 0;
    // Bound address in the CONNECT reply: type 1, 3 or 4 (or any other byte).
    uint8_t bound_type = 1;
    std::string bound_domain = {};
  };
  Socks5Stub();
  explicit Socks5Stub(Options options);
  ~Socks5Stub();

  int port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  // Destinations named `host:port` are connected to `to` ("127.0.0.1:n").
  void Map(std::string host_port, std::string to);
  // The handshake bytes each connection sent, up to and including its CONNECT
  // request (relayed payload excluded), in accept order.
  std::vector<std::string> Handshakes() const;
  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that serves CONNECT tunnels (and nothing else).
class ConnectProxyStub {
 public:
  ConnectProxyStub();
  ~ConnectProxyStub();
  int port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  void Map(std::string host_port, std::string to);
  // The request heads it received ("CONNECT host:443 HTTP/1.1\r\n...").
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::testing
