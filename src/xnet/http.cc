/*
 * Keeps the process-wide transport and client behind one mutex and runs single requests through
 * them. The accessors hand out a shared pointer or a copy, so the lock is not held while a request
 * runs, and a replaced transport lives on until its last user drops it. Do arms a timer, passes
 * the timer's channel to the transport as the cancel signal, and adds an error to a redirect reply
 * that names a location.
 */
#include "xnet/http.h"

#include <mutex>

#include "kit/fmt.h"
#include "xnet/proxy/url.h"
#include "xnet/transport.h"

namespace bm::xnet {
namespace {

std::mutex g_mu;
std::shared_ptr<Transport> g_transport;
HttpClient g_client;

bool IsFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(g_mu);
  // Built on first use; after a null transport was set, the next call builds a plain one again.
  if (!g_transport) g_transport = std::make_shared<Transport>(TransportConfig{});
  return g_transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(g_mu);
  g_transport = std::move(transport);
}

HttpClient DefaultClient() {
  std::lock_guard lock(g_mu);
  return g_client;
}

void SetDefaultClient(const HttpClient& client) {
  std::lock_guard lock(g_mu);
  g_client = client;
}

HttpResult HttpClient::Do(const HttpRequest& request) const {
  std::shared_ptr<Transport> t = transport ? transport : DefaultTransport();
  kit::Clock& c = clock ? *clock : kit::SystemClock();
  std::shared_ptr<kit::Timer> timer;
  if (timeout > std::chrono::nanoseconds(0)) timer = c.NewTimer(timeout);
  CancelContext cancel(timer ? &timer->C() : nullptr);
  HttpResult result = t->RoundTrip(request, c, &cancel);
  if (timer) timer->Stop();

  // A redirect is never followed: the reply comes back with the refusal.
  if (!result.error && result.response && IsFollowedRedirect(result.response->status_code)) {
    std::string location = result.response->headers.Get("Location");
    if (!location.empty()) {
      std::string op = request.method;
      // Only the first letter keeps its case, so "POST" reads "Post" in the error text.
      for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
      result.error = kit::Error(kit::Sprintf("%s %q: %s", op, proxy::RedactURL(location), redirect_refusal));
      result.response->body.clear();  // the redirect's body is not read
    }
  }
  return result;
}

}  // namespace bm::xnet
