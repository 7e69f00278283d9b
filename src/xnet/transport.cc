#include "xnet/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <zlib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "kit/fmt.h"
#include "log/log.h"

namespace bm::xnet {
namespace {

// Replies are read whole; anything larger is refused rather than held.
constexpr size_t kMaxReplyBody = 64u << 20;
// How often a running request looks at its cancellation and header deadline.
constexpr int kPollSliceMs = 100;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as request errors name the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string RequestURI(std::string_view url) {
  auto parsed = proxy::ParseURL(url);
  if (!parsed) return std::string(url);
  std::string uri = parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->raw_query.empty()) uri += "?" + parsed->raw_query;
  return uri;
}

// Gzip replies are decompressed here rather than by the library, which lets a
// truncated stream pass as a short body.
kit::Error Gunzip(std::string& body) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return kit::Error("reply body is not valid gzip: cannot start decompressor");
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxReplyBody) {
      inflateEnd(&z);
      return kit::Error(kit::Sprintf("reply body larger than %d bytes", kMaxReplyBody));
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
      inflateEnd(&z);
      return kit::Error("reply body is not valid gzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : "corrupt data";
      inflateEnd(&z);
      return kit::Error("reply body is not valid gzip: " + why);
    }
  }
  inflateEnd(&z);
  body = std::move(out);
  return {};
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- Transport ----

struct Transport::Impl {
  TransportConfig config;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }
};

namespace {

// Everything one exchange needs inside the library's callbacks.
struct Exchange {
  Transport::Impl* transport = nullptr;
  CancelContext* cancel = nullptr;
  std::string target;  // host:port of the request URL
  bool via_proxy = false;
  kit::Error dial_error;
  bool got_status = false;
  HttpResponse response;
  bool body_too_big = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block (interim replies).
    ex->got_status = true;
    ex->response.headers = Headers();
    std::string_view rest = TrimSpace(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(sp + 1));
    ex->response.status = std::string(rest);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    ex->response.status_code = code;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
    ex->response.headers.Add(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->response.body.size() + len > kMaxReplyBody) {
    ex->body_too_big = true;
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

std::string SockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
  }
  return proxy::JoinHostPort(ip, std::to_string(port));
}

// Both dial hooks: the connection is made here and handed over connected.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const TransportConfig& cfg = ex->transport->config;
  kit::Result<Conn> conn = kit::Error("no dial");
  if (ex->via_proxy) {
    // The library resolved the HTTP proxy's name; this is one of its addresses.
    conn = Dial(ex->cancel, "tcp", SockaddrText(&address->addr), cfg.settings.connect_timeout);
  } else if (cfg.proxy == TransportConfig::Proxy::kDialer) {
    conn = cfg.dialer->Dial("tcp", ex->target);
  } else {
    conn = Dial(ex->cancel, "tcp", ex->target, cfg.settings.connect_timeout);
  }
  if (!conn) {
    ex->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  return conn->Release();
}

int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

void ApplyTls(CURL* e, const TransportConfig& cfg) {
  if (cfg.skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (cfg.use_builtin_roots) {
    // Only the carried bundle: no file, no directory of the system.
    curl_blob blob{const_cast<char*>(cfg.roots_pem.data()), cfg.roots_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  } else if (!cfg.settings.system_roots_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, cfg.settings.system_roots_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, cfg.settings.system_roots_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

}  // namespace

Transport::Transport(TransportConfig config) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->config = std::move(config);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Transport::~Transport() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const TransportConfig& Transport::config() const { return impl_->config; }

HttpResult Transport::RoundTrip(const HttpRequest& request, kit::Clock& clock, CancelContext* cancel) {
  const TransportConfig& cfg = impl_->config;
  const std::string op = OpName(request.method);
  auto fail = [&](const std::string& why) {
    return kit::Error(kit::Sprintf("%s %q: %s", op, proxy::RedactURL(request.url), why));
  };

  auto url = proxy::ParseURL(request.url);
  if (!url) return {std::nullopt, url.error()};
  if (url->scheme != "http" && url->scheme != "https") {
    return {std::nullopt, fail(kit::Sprintf("unsupported protocol scheme %q", url->scheme))};
  }
  if (url->host.empty()) return {std::nullopt, fail("no Host in request URL")};

  Exchange ex;
  ex.transport = impl_.get();
  ex.cancel = cancel;
  std::string port = url->Port();
  if (port.empty()) port = url->scheme == "https" ? "443" : "80";
  ex.target = proxy::JoinHostPort(url->Hostname(), port);

  std::optional<std::string> proxy_url;
  if (cfg.proxy == TransportConfig::Proxy::kFixed) proxy_url = cfg.proxy_url;
  if (cfg.proxy == TransportConfig::Proxy::kEnvironment) proxy_url = cfg.env.ProxyFor(*url);
  ex.via_proxy = proxy_url.has_value();

  CURL* e = curl_easy_init();
  if (!e) return {std::nullopt, fail("cannot create a request handle")};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(e, curl_easy_cleanup);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg.settings.idle_conn_timeout).count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         cfg.settings.connect_timeout + cfg.settings.tls_handshake_timeout)
                                         .count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSockopt);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies are chosen here only; the library must not read the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_url ? proxy_url->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_slist* connect_to = nullptr;
  if (!ex.via_proxy) {
    // Our dialers resolve (or leave resolving to the SOCKS server); the
    // library is given a placeholder address it never connects to.
    connect_to = curl_slist_append(nullptr, "::127.0.0.1:");
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_guard(connect_to, curl_slist_free_all);
  ApplyTls(e, cfg);

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : request.headers.fields()) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (!request.headers.Has("Accept")) hdrs = curl_slist_append(hdrs, "Accept:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs_guard(hdrs, curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  CURLM* m = curl_multi_init();
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(m, curl_multi_cleanup);
  curl_multi_add_handle(m, e);

  const size_t body_size = request.body ? request.body->size() : 0;
  // Runs from when the request has been sent in full.
  std::shared_ptr<kit::Timer> header_timer;
  bool cancelled = false, header_timeout = false;
  int running = 1;
  for (;;) {
    curl_multi_perform(m, &running);
    if (running == 0) break;
    if (cancel && cancel->Done()) {
      cancelled = true;
      break;
    }
    if (!ex.got_status) {
      if (!header_timer) {
        curl_off_t sent = 0, pre = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0 && static_cast<size_t>(sent) >= body_size) {
          header_timer = clock.NewTimer(cfg.settings.response_header_timeout);
        }
      } else if (header_timer->C().TryRecv()) {
        header_timeout = true;
        break;
      }
    }
    curl_multi_poll(m, nullptr, 0, kPollSliceMs, nullptr);
  }
  if (header_timer) header_timer->Stop();
  if (!cancelled && cancel && cancel->Done() && running == 0 && ex.dial_error) cancelled = true;

  CURLcode code = CURLE_OK;
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  if (cancelled) {
    // Cancellation goes through the transport's hook, which logs it.
    const std::string uri = RequestURI(request.url);
    kit::MonoTime noted = clock.Mono();
    log::Warnf("Cancelling request with uri %q", uri);
    curl_multi_remove_handle(m, e);
    log::Warnf("Request with uri %q successfully cancelled after %v", uri, clock.Mono() - noted);
    return {std::nullopt, fail("net/http: request canceled")};
  }
  curl_multi_remove_handle(m, e);
  if (header_timeout) return {std::nullopt, fail("net/http: timeout awaiting response headers")};

  HttpResult result;
  kit::Error body_error;
  if (ex.got_status && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
    HttpResponse& r = ex.response;
    if (EqualFold(r.headers.Get("Content-Encoding"), "gzip")) {
      if (code == CURLE_OK && request.method != "HEAD" && !r.body.empty()) body_error = Gunzip(r.body);
      r.headers.Del("Content-Encoding");
      r.headers.Del("Content-Length");
      r.content_length = -1;
      r.uncompressed = true;
    } else if (r.headers.Has("Content-Length")) {
      std::string cl = r.headers.Get("Content-Length");
      int64_t v = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      r.content_length = ec == std::errc() && p == cl.data() + cl.size() ? v : -1;
    }
    result.response = std::move(r);
  }
  if (code != CURLE_OK) {
    std::string why;
    if (ex.dial_error) {
      why = ex.dial_error.message();
    } else if (ex.body_too_big) {
      why = kit::Sprintf("reply body larger than %d bytes", kMaxReplyBody);
    } else {
      why = errbuf[0] ? errbuf : curl_easy_strerror(code);
    }
    result.error = fail(why);
  } else if (body_error) {
    result.error = fail(body_error.message());
  }
  return result;
}

}  // namespace bm::xnet
