/*
 * Makes a throwaway certificate authority for TLS tests. The constructor builds a self-signed
 * P-256 certificate, and Issue uses its key to sign server certificates that are returned as PEM
 * with their own new keys. Both start from NewCert, then set the issuer, add extensions and sign
 * last, because the signature covers everything set before it. The CA certificate reaches the disk
 * only when cert_file is first called, and the destructor removes that directory.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "service_stub/service_stub.h"

namespace bm::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it is copied out before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates, which values such as "hash" and "keyid:always"
  // need to work out key identifiers. For the CA itself, issuer and subject are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so it encodes as a positive integer in at
  // most 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from one hour ago until two days ahead, which tolerates a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so this also works when the constructor throws before the
  // certificate exists.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(std::string common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  Check(impl_->key != nullptr, "key");
  impl_->cert = NewCert(impl_->key, common_name);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue depends on this identifier: "keyid:always" copies it into each leaf and fails without
  // it.
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign");
  cert_pem_ = ToPem(impl_->cert);
}

TestCA::~TestCA() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

TestCA::Leaf TestCA::Issue(const std::vector<std::string>& names) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  // The first name doubles as the common name. An empty list gives "localhost" and no subject
  // alternative name.
  X509* cert = NewCert(key, names.empty() ? "localhost" : names[0]);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const std::string& n : names) {
    unsigned char buf[16];
    bool ip = ::inet_pton(AF_INET, n.c_str(), buf) == 1 || ::inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  AddExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
  AddExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExt(cert, impl_->cert, NID_subject_alt_name, san);
  AddExt(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign leaf");
  Leaf leaf{ToPem(cert), ToPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

const std::string& TestCA::cert_file() const {
  if (cert_file_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-test-ca-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "temp dir");
    // Set only after mkdtemp has filled in the X characters, so the destructor removes nothing but
    // a directory made here.
    dir_ = tmpl;
    cert_file_ = dir_ + "/ca.pem";
    // The temporary stream closes at the end of the statement, so the file is written out before
    // its path is returned.
    std::ofstream(cert_file_) << cert_pem_;
  }
  return cert_file_;
}

}  // namespace bm::testing
