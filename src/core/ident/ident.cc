#include "core/ident/ident.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "kit/panic.h"

namespace bm::core::ident {

namespace {

// Fetching the algorithm costs a provider lookup; do it once per process.
const EVP_MD* Md5Algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (m == nullptr) {
      unsigned long e = ERR_get_error();
      char buf[256] = "unknown error";
      if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
      throw kit::Panic(std::string("md5 unavailable: ") + buf);
    }
    return m;  // kept for the life of the process
  }();
  return md;
}

}  // namespace

Md5Digest Md5(std::string_view bytes) {
  // A context per thread, set up again for each text: a new context would
  // cost two allocations per id, and ids are taken for every digest.
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Md5Digest out{};
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), Md5Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw kit::Panic("md5 digest failed");
  }
  return out;
}

uint64_t IDFromString(std::string_view text) {
  Md5Digest d = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | d[i];
  return id;
}

}  // namespace bm::core::ident
