// AWS Signature Version 4 for requests of the parameter-store client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::config {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

struct SigV4Request {
  std::string method;
  std::string path;   // canonical URI, already URI-encoded ("/")
  std::string query;  // canonical query string (sorted, encoded); usually empty
  // Every header listed here is signed; the list must hold "host" and "x-amz-date".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
};

// "YYYYMMDDTHHMMSSZ" in UTC, the form of the x-amz-date header.
std::string AmzDate(std::chrono::system_clock::time_point t);

// The value of the Authorization header for the request, signed at `amz_date`
// for `region` and `service`.
std::string SignV4(const SigV4Request& req, const AwsCredentials& creds, std::string_view region,
                   std::string_view service, std::string_view amz_date);

// Lower-case hex of the SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace bm::config
