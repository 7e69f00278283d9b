/*
 * Runs one blocking HTTP exchange on a fresh curl handle that is released on return. Reply bytes
 * flow from curl through a callback into the caller's Reply until a size limit stops the transfer.
 * A transfer failure becomes an error, while an HTTP status of any value is returned as a result,
 * so callers must check it.
 */
#include "config/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "kit/fmt.h"

namespace bm::config::http {

namespace {

struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

// Tests the limit before appending, so the body never exceeds it; with a limit of 10 and 8 bytes
// held, a chunk of 3 is refused whole.
size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(p, len);
  return len;
}

// The once flag lets concurrent first callers of Do share a single global initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

kit::Result<Reply> Do(const Request& req) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return kit::Error("curl: cannot create a handle");
  curl_slist* list = nullptr;
  // No "Expect: 100-continue" round trip for bodies.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Reply reply;
  Sink sink{&reply.body, req.max_reply_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // curl keeps this pointer without copying, so req.body must stay unchanged until the transfer
    // ends. The explicit size allows NUL bytes and an empty body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // POSTFIELDS already selects POST; for PUT only the verb is replaced.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Tested before rc, because the refused chunk also makes curl report a generic write error.
  if (sink.overflow) return kit::Errorf("%s %s: reply larger than %d bytes", req.method, req.url, req.max_reply_bytes);
  if (rc != CURLE_OK) {
    return kit::Errorf("%s %s: %s", req.method, req.url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace bm::config::http
