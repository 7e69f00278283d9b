/*
 * Turns the proxy argument, the verification flags and the timeouts into one TransportConfig and
 * installs the transport and client built from it. The direct dialer is registered before the
 * proxy is chosen, since the environment lookup builds on it. A bad URL or scheme returns before
 * the transport and client are replaced, so the earlier ones stay in use.
 */
#include "xnet/netsetup.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "kit/fmt.h"
#include "log/log.h"
#include "xnet/transport.h"

namespace bm::xnet {

int CountPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  // The count ends at the first read that yields no certificate, be it the end of the text or a
  // block that does not parse.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

namespace {

// The root set that replaces the system's: parsed once per process for the
// built-in bundle; a bundle that yields no certificate cannot be used at all.
std::string LoadCaRootCerts(const std::string& override_pem) {
  if (!override_pem.empty()) {
    if (CountPemCertificates(override_pem) == 0) log::Panic("invalid PEM");
    return override_pem;
  }
  static std::mutex mu;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (!loaded) {
    loaded = true;
    if (CountPemCertificates(BuiltinRootsPem()) == 0) log::Panic("invalid PEM");
  }
  return std::string(BuiltinRootsPem());
}

}  // namespace

kit::Error NetSetup(std::string_view proxy_uri, bool use_builtin_roots, bool skip_verify,
                    const NetSettings& settings) {
  TransportConfig config;
  config.settings = settings;
  config.skip_verify = skip_verify;

  // Proxy servers and bypassed destinations are reached with our timeouts.
  auto direct = std::make_shared<TimeoutCapableDialer>(settings.connect_timeout);
  proxy::SetDirect(direct);

  if (proxy_uri.empty()) {
    config.proxy = TransportConfig::Proxy::kNone;
  } else if (proxy_uri == "auto") {
    auto dialer = proxy::FromEnvironment();
    // FromEnvironment hands back the very pointer of Direct() when it finds no usable SOCKS proxy,
    // so equal pointers mean that the HTTP proxy variables decide instead.
    if (dialer == proxy::Direct()) {
      config.proxy = TransportConfig::Proxy::kEnvironment;
      config.env = EnvProxy::FromEnvironment();
    } else {
      config.proxy = TransportConfig::Proxy::kDialer;
      config.dialer = std::move(dialer);
    }
  } else {
    auto url = proxy::ParseURL(proxy_uri);
    if (!url) return url.error();
    if (url->scheme == "http" || url->scheme == "https") {
      config.proxy = TransportConfig::Proxy::kFixed;
      config.proxy_url = std::string(proxy_uri);
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto dialer = proxy::FromURL(*url, direct);
      if (!dialer) return dialer.error();
      // FromURL takes no handshake timeout, so the dialer is built again with the one from the
      // settings. The new object is complete before the assignment drops the old one, which socks
      // points into; socks must not be used after that.
      if (auto* socks = dynamic_cast<proxy::Socks5*>(dialer->get())) {
        *dialer = std::make_shared<proxy::Socks5>(socks->addr(), socks->auth(), socks->forward(),
                                                  settings.socks_handshake_timeout);
      }
      config.proxy = TransportConfig::Proxy::kDialer;
      config.dialer = std::move(*dialer);
    } else {
      return kit::Error("unknown scheme " + url->scheme);
    }
  }

  if (use_builtin_roots) {
    config.use_builtin_roots = true;
    config.roots_pem = LoadCaRootCerts(settings.builtin_roots_pem);
  }
  SetDefaultTransport(std::make_shared<Transport>(std::move(config)));

  HttpClient client;
  client.timeout = settings.client_timeout;
  SetDefaultClient(client);
  return {};
}

}  // namespace bm::xnet
