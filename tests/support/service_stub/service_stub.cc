// The HTTP side is parsed here rather than by an HTTP server library: the
// client sends a body with every GET, which the library available on Debian
// drops, and replies must be scriptable down to the byte.
#include "service_stub/service_stub.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "service_stub/loopback.h"

namespace bm::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts of what may be a
    // signed char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> Find(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status without an entry, such as 418, still gets a reason phrase.
    default: return "Status";
  }
}

// A plain or TLS byte stream over one accepted socket.
class Stream {
 public:
  // Without a context ssl_ stays null and bytes go straight to the socket. With one, the handshake
  // blocks here, on the connection's own thread, and a failure shows only through ok().
  Stream(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Stream() {
    if (ssl_) {
      // A close notice may be sent only after a completed handshake. The descriptor stays open,
      // since the Listener closes it.
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool ok() const { return ok_; }
  // Reads some bytes into `buf`; false on close or error.
  bool ReadMore(std::string& buf) {
    char tmp[16384];
    int n;
    if (ssl_) {
      n = SSL_read(ssl_, tmp, sizeof tmp);
    } else {
      n = static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    }
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool Write(std::string_view data) {
    if (!ssl_) return detail::WriteAll(fd_, data);
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const { return Find(headers, name); }

// State shared by the test thread and the connection threads. mu guards rules, other, requests,
// released and stopping; options, ca and ctx are set before the listener starts and are then read
// without the lock.
struct ServiceStub::Impl {
  Options options;
  std::unique_ptr<TestCA> ca;
  SSL_CTX* ctx = nullptr;
  mutable std::mutex mu;
  // Has two kinds of waiters, WaitForRequests and held replies, so each change notifies all of
  // them.
  mutable std::condition_variable cv;
  // Keyed by method and path, without the query.
  std::map<std::pair<std::string, std::string>, StubReply> rules;
  StubReply other;
  std::vector<RecordedRequest> requests;
  uint64_t released = 0;  // generation of ReleaseHeld
  bool stopping = false;
  std::unique_ptr<detail::Listener> listener;

  void Serve(int fd);
  bool ReadRequest(Stream& s, std::string& buf, RecordedRequest& req);
  std::string Render(const RecordedRequest& req, const StubReply& reply);
};

// Parses one request out of `buf`, reading more as needed. Bytes beyond the request stay in `buf`
// for the next call, which keep-alive connections depend on. False means a closed connection, an
// oversized head or a bad request line; a malformed length throws from stoul, and Serve catches
// it.
bool ServiceStub::Impl::ReadRequest(Stream& s, std::string& buf, RecordedRequest& req) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1u << 20) || !s.ReadMore(buf)) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The first and last spaces bound the target: in "GET /api/v2/hosts?x=1 HTTP/1.1" they are at 3
  // and 21, so the target is the 17 characters between, split into path "/api/v2/hosts" and query
  // "x=1". A line with a single space is rejected.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  // A head without a line break is a request line alone, so the header loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string h = head.substr(pos, next - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.push_back({h.substr(0, colon), value});
    }
    pos = next + 2;
  }
  std::string body;
  // Chunked framing is tested first, so it wins over a Content-Length.
  if (auto te = Find(req.headers, "Transfer-Encoding"); te && EqualFold(*te, "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos) {
        if (!s.ReadMore(buf)) return false;
      }
      // Sizes are hexadecimal: "1a" means 26 bytes. stoul stops at the first character that is not
      // a digit, so a chunk extension after ";" is ignored.
      size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
      buf.erase(0, le + 2);
      // The 2 covers the line break after the chunk data. For the last chunk, of size 0, it takes
      // the blank line that ends the body.
      while (buf.size() < size + 2) {
        if (!s.ReadMore(buf)) return false;
      }
      body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (auto cl = Find(req.headers, "Content-Length")) {
    size_t n = std::stoul(*cl);
    while (buf.size() < n) {
      if (!s.ReadMore(buf)) return false;
    }
    body = buf.substr(0, n);
    buf.erase(0, n);
  }
  // Taken after the chunk framing is removed but before decompression.
  req.wire_body_size = body.size();
  auto ce = Find(req.headers, "Content-Encoding");
  if (ce && EqualFold(*ce, "gzip")) {
    // A body that claims gzip but does not decompress is recorded as it came, with body_was_gzip
    // left false.
    if (auto plain = Gunzip(body)) {
      req.body = std::move(*plain);
      req.body_was_gzip = true;
      return true;
    }
  }
  req.body = std::move(body);
  return true;
}

// Builds the full reply bytes. Compression comes before the framing, so that the declared length
// or chunk size is that of the bytes sent.
std::string ServiceStub::Impl::Render(const RecordedRequest& req, const StubReply& reply) {
  if (reply.raw) return *reply.raw;
  std::string body = reply.body;
  std::vector<HeaderField> headers;
  if (!reply.content_type.empty()) headers.push_back({"Content-Type", reply.content_type});
  auto accept = req.Header("Accept-Encoding");
  if (reply.gzip && !body.empty() && accept && accept->find("gzip") != std::string::npos) {
    body = Gzip(body);
    headers.push_back({"Content-Encoding", "gzip"});
  }
  for (const auto& h : reply.headers) headers.push_back(h);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  // A HEAD reply carries the headers a GET would get, Content-Length included, but no body bytes.
  bool head = req.method == "HEAD";
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!head) {
      // An empty body writes no chunk of its own, because a chunk of size 0 is already the end
      // marker.
      if (!body.empty()) {
        char size[32];
        auto [p, ec] = std::to_chars(size, size + sizeof size, body.size(), 16);
        out += std::string(size, p) + "\r\n" + body + "\r\n";
      }
      out += "0\r\n\r\n";
    }
  } else {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!head) out += body;
  }
  return out;
}

// Answers requests on one connection until the peer closes, a read or write fails, the stub stops,
// or the exchange calls for a close.
void ServiceStub::Impl::Serve(int fd) {
  Stream stream(fd, ctx);
  if (!stream.ok()) return;
  std::string buf;
  for (;;) {
    RecordedRequest req;
    try {
      if (!ReadRequest(stream, buf, req)) return;
    } catch (const std::exception&) {  // malformed framing: drop the connection
      return;
    }
    StubReply reply;
    {
      std::unique_lock lock(mu);
      auto it = rules.find({req.method, req.path});
      // HEAD falls back to the GET rule for the same path; Render then leaves the body out.
      if (it == rules.end() && req.method == "HEAD") it = rules.find({"GET", req.path});
      // Copied, so that On can replace the rule while this reply is held or written without the
      // lock.
      reply = it != rules.end() ? it->second : other;
      // Recorded before the reply is held or sent: a client that has its answer finds the request
      // in Requests(), and WaitForRequests can see a request that is still held.
      requests.push_back(req);
      cv.notify_all();
      if (reply.hold) {
        // Waits for a change of generation rather than a flag, so one release frees just the
        // replies held at that moment. A reply held at 0 goes out when released becomes 1; one
        // held after that waits for 2.
        uint64_t gen = released;
        cv.wait(lock, [&] { return stopping || released != gen; });
        if (stopping) return;
      }
    }
    if (!stream.Write(Render(req, reply))) return;
    auto conn = req.Header("Connection");
    // Raw bytes need not declare a length, so closing the connection marks their end.
    if (reply.raw || (conn && EqualFold(*conn, "close"))) return;
  }
}

ServiceStub::ServiceStub() : ServiceStub(Options{}) {}

ServiceStub::ServiceStub(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Made even without TLS, because ca() dereferences it either way.
  impl_->ca = std::make_unique<TestCA>();
  if (impl_->options.tls) {
    TestCA::Leaf leaf = impl_->ca->Issue(impl_->options.names);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads the PEM text in place, so `leaf` must outlive it.
    BIO* cb = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so both are freed below.
    bool ok = SSL_CTX_use_certificate(impl_->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) throw std::runtime_error("service stand-in: cannot load its certificate");
  }
  // Comes last, because connections can be served as soon as the listener exists, and Serve reads
  // ctx without a lock.
  impl_->listener = std::make_unique<detail::Listener>([this](int fd) { impl_->Serve(fd); });
}

ServiceStub::~ServiceStub() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before the listener stops: a thread holding a reply waits on cv, which a socket shutdown
    // does not wake, so joining it would hang.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->listener->Stop();
  // Freed only after the join, when no connection thread can still use it.
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

int ServiceStub::port() const { return impl_->listener->port(); }

std::string ServiceStub::BaseURL(std::string_view host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

const TestCA& ServiceStub::ca() const { return *impl_->ca; }

// Applies to requests looked up from now on; a reply already held keeps its old content.
void ServiceStub::On(std::string method, std::string path, StubReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->rules[{std::move(method), std::move(path)}] = std::move(reply);
}

void ServiceStub::OnOther(StubReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->other = std::move(reply);
}

std::vector<RecordedRequest> ServiceStub::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t ServiceStub::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool ServiceStub::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts the requests now in the list, so those before a ClearRequests do not count. Returns at
  // once when enough are already there.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void ServiceStub::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Has no effect on later requests: with nothing held, the next held reply still waits for another
// call.
void ServiceStub::ReleaseHeld() {
  std::lock_guard lock(impl_->mu);
  ++impl_->released;
  impl_->cv.notify_all();
}

// Counted at accept, so connections whose TLS handshake fails are included, and ClearRequests does
// not reset it.
size_t ServiceStub::ConnectionCount() const { return impl_->listener->accepted(); }

}  // namespace bm::testing
