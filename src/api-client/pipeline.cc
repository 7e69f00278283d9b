/*
 * Turns one API call into one HTTP exchange and folds the outcome into a reply, an error, or both.
 * MakeRequest answers dry-run writes itself; otherwise it builds the body, then URL and headers,
 * and checks method and URL before sending. After the send, the first error found is kept:
 * transport, then status, then decoding. Only exchanges that reach the transport are counted,
 * under the mutex that GetStats also takes.
 */
#include "api-client/pipeline.h"

#include <zlib.h>

#include <cctype>

#include "kit/fmt.h"
#include "xnet/proxy/url.h"

namespace bm::api_client {
namespace {

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Bytes are read as unsigned so that isalnum gets a valid argument and the shift below gives
    // an index of 0 to 15; "/" (0x2F) becomes "%2F".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The traffic counters' key: the first path segment, "_" for other forms.
std::string FirstSegment(std::string_view path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  std::string_view rest = path.substr(1);
  // Without a second slash, find gives npos and substr takes the whole rest. "/hosts/12" gives
  // "hosts"; "//x" gives an empty segment and so "_".
  std::string_view seg = rest.substr(0, rest.find('/'));
  return seg.empty() ? "_" : std::string(seg);
}

bool IsToken(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

kit::Result<std::string> GzipBytes(std::string_view data, int level) {
  z_stream z{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return kit::Error(kit::Sprintf("gzip: invalid compression level: %d", level));
  }
  // Sized to the worst case, so that the single Z_FINISH call below has room to complete.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // total_out must be read before deflateEnd; the state is then released whether or not
  // compression succeeded.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return kit::Error("gzip: compression failed");
  return out;
}

std::string BuildQueryString(const Params& params) {
  if (params.empty()) return "";
  std::string out = "?";
  for (const auto& [k, v] : params) {
    // A length of 1 means only the "?" is there, so the first pair gets no separator: {a: "x y",
    // b: "1"} gives "?a=x+y&b=1".
    if (out.size() > 1) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Pipeline::Pipeline(Profile profile, std::string token, std::function<std::string()> base_url, xnet::HttpClient http)
    : profile_(std::move(profile)), token_(std::move(token)), base_url_(std::move(base_url)), http_(std::move(http)) {
  headers_.Add("Accept", "application/json");
  headers_.Add("Cache-Control", "no-cache, no-store");
  headers_.Add("Pragma", "no-cache");
  headers_.Add("Authorization", "Bearer " + token_);
  headers_.Add("User-Agent", profile_.user_agent);
}

ApiResult Pipeline::MakeRequest(std::string_view method, std::string_view path, const Params& params,
                                const std::optional<std::string>& json_body, const Decoder& decode) {
  // Dry-run: writes are answered here and go nowhere.
  if (profile_.counts && read_only_ && method != "GET" && method != "HEAD") {
    // The caller sees success with no error, but its decoder is not run and the counters do not
    // move.
    ApiResponse made_up;
    made_up.status_code = 200;
    made_up.status = "200 OK";
    made_up.dry_run = true;
    return {made_up, {}};
  }

  xnet::HttpRequest req;
  req.method = std::string(method);
  bool compressed = false;
  uint64_t body_size = 0;
  if (json_body) {
    if (gzip_enabled_) {
      auto gz = GzipBytes(*json_body, compression_level_);
      if (!gz) return {std::nullopt, gz.error()};
      req.body = std::move(*gz);
      compressed = true;
    } else {
      req.body = *json_body + "\n";
    }
    // Size as sent: after compression, or with the added newline. The error text and the traffic
    // counters both use it.
    body_size = req.body->size();
  }

  // No separator is put between version path and path, so `path` brings its own leading slash:
  // "v2" and "/hosts" give "v2/hosts".
  req.url = kit::Sprintf("%s/%s%s%s", base_url_(), profile_.version_path, path, BuildQueryString(params));
  if (!IsToken(method)) return {std::nullopt, kit::Error(kit::Sprintf("net/http: invalid method %q", method))};
  if (auto u = xnet::proxy::ParseURL(req.url); !u) return {std::nullopt, u.error()};

  // Copied into the request because concurrent calls share headers_; the per-request headers added
  // next must not pile up there.
  for (const auto& [k, v] : headers_.fields()) req.headers.Add(k, v);
  req.headers.Add("Content-Type", "application/json");
  if (compressed) req.headers.Add("Content-Encoding", "gzip");

  xnet::HttpResult sent = http_.Do(req);

  ApiResult result;
  result.error = sent.error;
  if (sent.response) {
    ApiResponse& r = result.response.emplace();
    r.status_code = sent.response->status_code;
    r.status = sent.response->status;
    r.headers = sent.response->headers;
  } else if (!result.error) {
    result.error = kit::Error("HTTP nil response");
  }

  if (!result.error && sent.response && sent.response->status_code > 299) {
    if (profile_.status_error_with_size) {
      result.error = kit::Error(kit::Sprintf("HTTP Status Code: %s [sending %d bytes]", sent.response->status, body_size));
    } else {
      result.error = kit::Error("HTTP Status Code: " + sent.response->status);
    }
  }

  bool decoded = false;
  // An error status does not stop decoding, so the caller's record may be filled even when an
  // error is returned.
  if (sent.response && decode && sent.response->content_length != 0 && method != "HEAD") {
    decoded = true;
    const std::string& body = sent.response->body;
    kit::Error derr;
    if (AllSpace(body)) {
      // A blank body is an error only if a positive length was announced; with a negative length
      // it passes and the record stays untouched.
      if (sent.response->content_length > 0) derr = kit::Error(body.empty() ? "EOF" : "unexpected end of JSON input");
    } else {
      derr = decode(body);
    }
    if (derr && !result.error) result.error = derr;
  }

  if (profile_.counts) {
    // Failed sends count as requests too. A request without a body adds no bytes and creates no
    // segment entry.
    std::lock_guard lock(stats_mu_);
    ++request_count_;
    if (body_size != 0) bytes_sent_[FirstSegment(path)] += body_size;
  }

  if (profile_.counts && sent.response && !sent.response->body.empty() && !result.error && !decoded && log_) {
    const std::string& body = sent.response->body;
    std::string shown = body.substr(0, 50);
    for (char& c : shown) {
      // Keeps the log line to printable ASCII; a newline, for instance, shows as a dot.
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    }
    log_->Warnf("%s %s unexpected payload[%d] %q", method, path, body.size(), shown);
  }
  return result;
}

TrafficStats Pipeline::GetStats() const {
  std::lock_guard lock(stats_mu_);
  TrafficStats s;
  s.requests = request_count_;
  s.bytes_per_segment = bytes_sent_;
  // Summed under the same lock as the copy, so the total always matches the per-segment figures.
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  return s;
}

}  // namespace bm::api_client
