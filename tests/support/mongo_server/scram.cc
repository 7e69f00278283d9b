/*
 * Implements the server half of a SCRAM login on top of OpenSSL. Derive turns a password, salt and
 * iteration count into two keys, and a Conversation uses them to challenge a client and check its
 * proof. Both sides sign the exact text of the messages, so the conversation stores that text as
 * sent and received and never rebuilds it. Calls must run Begin, ServerFirst, Finish; Finish fails
 * if no challenge has been made.
 */
#include "support/mongo_server/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

#include "kit/panic.h"

namespace bm::testing::mongo_server::scram {

namespace {

const EVP_MD* Md(Mech m) { return m == Mech::kSha1 ? EVP_sha1() : EVP_sha256(); }

// The buffer fits the largest digest OpenSSL has; `len` cuts the result to the real size, 20 bytes
// for SHA-1 and 32 for SHA-256.
std::string Hash(Mech m, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, Md(m), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(Mech m, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(m), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Throws instead of returning, because the buffer would otherwise go out as zeros or partly
  // filled, and salts and nonces must not be predictable.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw kit::Panic("no random bytes from OpenSSL");
  }
  return out;
}

// Splits "a=..,b=..,c=.." into its attributes in order; values may hold '='.
bool SplitAttributes(std::string_view msg, std::vector<std::pair<char, std::string_view>>* out) {
  // The views placed in `out` point into the caller's text, which must outlive them.
  while (!msg.empty()) {
    size_t comma = msg.find(',');
    std::string_view part = msg.substr(0, comma);
    // A part needs a letter and "=", but its value may be empty: "r=" passes here and is left to
    // the caller to judge.
    if (part.size() < 2 || part[1] != '=') return false;
    out->emplace_back(part[0], part.substr(2));
    if (comma == std::string_view::npos) break;
    msg.remove_prefix(comma + 1);
    if (msg.empty()) return false;  // a trailing comma
  }
  return true;
}

// Undoes the "=2C" / "=3D" escaping of SCRAM user names.
bool UnescapeUser(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '=') {
      out->push_back(in[i]);
      continue;
    }
    if (in.substr(i, 3) == "=2C") {
      out->push_back(',');
    } else if (in.substr(i, 3) == "=3D") {
      out->push_back('=');
    } else {
      return false;
    }
    // Together with the loop's own increment this skips the three characters of an escape:
    // "a=2Cb=3Dc" becomes "a,b=c". The match is case-sensitive, so "=2c" is refused.
    i += 2;
  }
  return !out->empty();
}

// Accepts printable ASCII without spaces. A comma is excluded because it separates attributes.
// Bytes from 0x80 up fail one of the two bounds whether char is signed or not.
bool ValidNonce(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

}  // namespace

const char* MechName(Mech m) { return m == Mech::kSha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256"; }

kit::Result<Mech> ParseMech(std::string_view name) {
  if (name == "SCRAM-SHA-1") return Mech::kSha1;
  if (name == "SCRAM-SHA-256") return Mech::kSha256;
  return kit::Error("unknown mechanism \"" + std::string(name) + "\"");
}

std::string MongoPassword(Mech mech, std::string_view user, std::string_view password) {
  if (mech == Mech::kSha256) return std::string(password);
  std::string in = std::string(user) + ":mongo:" + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two lower-case digits for each byte, high half first: 0xAF gives "af". The 16 bytes of MD5
  // become 32 characters, and that text is then the password SCRAM works on.
  for (unsigned int i = 0; i < len; i++) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

// PBKDF2 stretches the password to one digest length, and both keys are HMACs under that result.
// The client key is stored just as a hash, so the stored value checks a proof but cannot produce
// one.
Credentials Derive(Mech mech, std::string_view scram_password, std::string salt, uint32_t iterations) {
  Credentials c;
  c.mech = mech;
  c.iterations = iterations;
  unsigned char salted[EVP_MAX_MD_SIZE];
  int len = EVP_MD_get_size(Md(mech));
  PKCS5_PBKDF2_HMAC(scram_password.data(), static_cast<int>(scram_password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), Md(mech), len, salted);
  std::string salted_password(reinterpret_cast<char*>(salted), static_cast<size_t>(len));
  // OPENSSL_cleanse is used because a plain memset of a buffer about to go out of use may be
  // optimised away.
  OPENSSL_cleanse(salted, sizeof salted);
  c.stored_key = Hash(mech, Hmac(mech, salted_password, "Client Key"));
  c.server_key = Hmac(mech, salted_password, "Server Key");
  OPENSSL_cleanse(salted_password.data(), salted_password.size());
  // Moved last, since PBKDF2 above still reads the salt.
  c.salt = std::move(salt);
  return c;
}

Credentials NewCredentials(Mech mech, std::string_view user, std::string_view password) {
  size_t salt_len = mech == Mech::kSha1 ? 16 : 28;
  uint32_t iterations = mech == Mech::kSha1 ? 10000 : 15000;
  return Derive(mech, MongoPassword(mech, user, password), RandomBytes(salt_len), iterations);
}

std::string Base64Encode(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 16 bytes need 4 * 6 + 1 = 25, of which 24 are kept.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

kit::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return kit::Error("bad base64 length");
  // EVP_DecodeBlock trims surrounding white space by itself, so the characters are checked first
  // to refuse such text.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return kit::Error("bad base64 character");
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return kit::Error("bad base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // For "YQ==" the decoder reports 3 bytes; two padding characters are taken off and the single
  // byte "a" remains.
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// 24 is a multiple of three, so the nonce is 32 characters with no padding, and base64 has no
// comma that could break the message apart.
std::string NewNonce() { return Base64Encode(RandomBytes(24)); }

kit::Result<Conversation> Conversation::Begin(Mech mech, std::string_view client_first) {
  Conversation c;
  c.mech_ = mech;
  // gs2-header: ("n" | "y" | "p=...") "," [authzid] ","
  size_t first = client_first.find(',');
  if (first == std::string_view::npos) return kit::Error("no gs2 header");
  std::string_view cbind = client_first.substr(0, first);
  if (cbind != "n" && cbind != "y") return kit::Error("channel binding is not supported");
  size_t second = client_first.find(',', first + 1);
  if (second == std::string_view::npos) return kit::Error("no gs2 header");
  // The second comma must follow the first directly; anything between them would be an
  // authorization identity.
  if (second != first + 1) return kit::Error("authorization identities are not supported");
  // Kept with both commas, because the client repeats the header in base64 in its final message:
  // "n,," returns as "biws".
  c.gs2_header_ = std::string(client_first.substr(0, second + 1));
  c.client_first_bare_ = std::string(client_first.substr(second + 1));

  // These views point into c.client_first_bare_, so the user and nonce are copied into strings
  // before `c` is returned.
  std::vector<std::pair<char, std::string_view>> attrs;
  if (!SplitAttributes(c.client_first_bare_, &attrs) || attrs.size() < 2 || attrs[0].first != 'n' ||
      attrs[1].first != 'r') {
    return kit::Error("malformed client-first message");
  }
  if (!UnescapeUser(attrs[0].second, &c.user_)) return kit::Error("malformed user name");
  if (!ValidNonce(attrs[1].second)) return kit::Error("malformed client nonce");
  c.client_nonce_ = std::string(attrs[1].second);
  return c;
}

std::string Conversation::ServerFirst(const Credentials& creds, std::string_view server_nonce) {
  // Keeps a copy of the credentials, so a later change to the user's record does not affect a
  // login already under way.
  creds_ = creds;
  combined_nonce_ = client_nonce_ + std::string(server_nonce);
  server_first_ = "r=" + combined_nonce_ + ",s=" + Base64Encode(creds.salt) + ",i=" + std::to_string(creds.iterations);
  return server_first_;
}

kit::Result<std::string> Conversation::Finish(std::string_view client_final) {
  if (server_first_.empty()) return kit::Error("conversation not started");
  // The proof is the last attribute and does not sign itself. Everything before it is both parsed
  // and used as part of the signed text.
  size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos) return kit::Error("no client proof");
  std::string_view without_proof = client_final.substr(0, proof_at);
  std::vector<std::pair<char, std::string_view>> attrs;
  if (!SplitAttributes(without_proof, &attrs) || attrs.size() < 2 || attrs[0].first != 'c' ||
      attrs[1].first != 'r') {
    return kit::Error("malformed client-final message");
  }
  if (attrs[0].second != Base64Encode(gs2_header_)) return kit::Error("channel binding mismatch");
  // The nonce must be the client's part followed by ours, which ties the answer to this
  // conversation and stops an older one from being replayed.
  if (attrs[1].second != combined_nonce_) return kit::Error("nonce mismatch");
  auto proof = Base64Decode(client_final.substr(proof_at + 3));
  if (!proof.ok()) return proof.error();
  // The loop below indexes the signature by the length of the proof, so a proof of another length
  // must not get that far.
  if (proof->size() != creds_.stored_key.size()) return kit::Error("bad proof length");

  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::string client_signature = Hmac(mech_, creds_.stored_key, auth_message);
  std::string client_key(proof->size(), '\0');
  // The client sends its key XORed with the signature. The same XOR gives the key back, and its
  // hash must equal the stored key.
  for (size_t i = 0; i < client_key.size(); i++) client_key[i] = static_cast<char>((*proof)[i] ^ client_signature[i]);
  std::string computed = Hash(mech_, client_key);
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  if (CRYPTO_memcmp(computed.data(), creds_.stored_key.data(), computed.size()) != 0) {
    return kit::Error("proof mismatch");
  }
  // Proves to the client that this side holds the user's server key.
  return "v=" + Base64Encode(Hmac(mech_, creds_.server_key, auth_message));
}

}  // namespace bm::testing::mongo_server::scram
