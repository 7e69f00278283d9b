// The server side of SCRAM (RFC 5802; SHA-256 per RFC 7677) as MongoDB runs
// it, with OpenSSL for PBKDF2, HMAC and the hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace bm::testing::mongo_server::scram {

enum class Mech { kSha1, kSha256 };

// "SCRAM-SHA-1" / "SCRAM-SHA-256".
const char* MechName(Mech m);
kit::Result<Mech> ParseMech(std::string_view name);

// What a server stores for one user and mechanism; the password itself is
// not kept.
struct Credentials {
  Mech mech = Mech::kSha256;
  std::string salt;  // raw bytes
  uint32_t iterations = 0;
  std::string stored_key;  // H(ClientKey)
  std::string server_key;  // HMAC(SaltedPassword, "Server Key")
};

// The password SCRAM hashes: for SCRAM-SHA-1, MongoDB's hex MD5 of
// "user:mongo:password"; for SCRAM-SHA-256 the password itself (SASLprep is an
// identity for the ASCII passwords of test scenarios; other text is used as given).
std::string MongoPassword(Mech mech, std::string_view user, std::string_view password);

// Derives credentials from the SCRAM password with the given salt (raw bytes)
// and iteration count.
Credentials Derive(Mech mech, std::string_view scram_password, std::string salt, uint32_t iterations);
// Derives credentials with a fresh random salt of a real server's length
// (16 bytes for SHA-1, 28 for SHA-256) and its default iteration count
// (10000 and 15000).
Credentials NewCredentials(Mech mech, std::string_view user, std::string_view password);

std::string Base64Encode(std::string_view raw);
kit::Result<std::string> Base64Decode(std::string_view text);
// 24 random bytes in base64, as a real server's nonce part.
std::string NewNonce();

// One conversation. Begin with the client's first message, look up the user
// it names, answer with ServerFirst, then check the client's final message
// with Finish. Not thread-safe; one per connection.
class Conversation {
 public:
  // Parses "n,,n=<user>,r=<nonce>" (the gs2 header may also be "y,,"; channel
  // binding and authorization identities are refused).
  static kit::Result<Conversation> Begin(Mech mech, std::string_view client_first);
  const std::string& user() const { return user_; }
  Mech mech() const { return mech_; }

  // "r=<client nonce><server nonce>,s=<salt>,i=<iterations>".
  std::string ServerFirst(const Credentials& creds, std::string_view server_nonce);
  // Checks "c=...,r=...,p=<proof>"; gives "v=<server signature>". Every
  // mismatch fails (the caller answers "Authentication failed.").
  kit::Result<std::string> Finish(std::string_view client_final);

 private:
  Mech mech_ = Mech::kSha256;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string user_;
  std::string client_nonce_;
  std::string server_first_;
  std::string combined_nonce_;
  Credentials creds_;
};

}  // namespace bm::testing::mongo_server::scram
