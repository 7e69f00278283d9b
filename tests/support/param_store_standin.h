// A loopback stand-in for the cloud parameter store: answers
// GetParametersByPath in pages of `page_size`, checks every request's
// signature against the keys it was made with, and can be told to fail.
// Header-only test support; link the test with `config` (for the signer).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/sigv4.h"
#include "support/loopback_http.h"

namespace bm::testing {

// Tests set parameters and failures from their own thread while the HTTP server runs the handler,
// so the maps, lists and failure settings shared by both are guarded by mu_. A request passes
// through the forced failure, the header check, the signature check and the body check, in that
// order, before a page is built.
class ParamStoreStandIn {
 public:
  static constexpr const char* kKeyId = "AKIDSTANDIN";
  static constexpr const char* kSecret = "standin/secret+key";
  static constexpr const char* kRegion = "eu-west-1";

  ParamStoreStandIn() {
    // The route is registered before the server starts, so no request can arrive without a
    // handler.
    http_.server.Post("/", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    http_.Start();
  }

  // Putting an existing name again replaces its value and type.
  void Put(const std::string& name, const std::string& value, const std::string& type = "String") {
    std::lock_guard<std::mutex> g(mu_);
    params_[name] = {value, type};
  }
  // Answers every request with this status and error type.
  void FailWith(int status, const std::string& type, const std::string& message) {
    std::lock_guard<std::mutex> g(mu_);
    fail_status_ = status;
    fail_type_ = type;
    fail_message_ = message;
  }

  std::string Url() const { return http_.Url(); }
  int requests() const { return requests_; }
  // Requests the stand-in refused as malformed or badly signed.
  std::vector<std::string> problems() const {
    std::lock_guard<std::mutex> g(mu_);
    return problems_;
  }

  // The environment a client needs to reach the stand-in.
  std::vector<std::string> Env() const {
    return {std::string("AWS_REGION=") + kRegion, std::string("AWS_ACCESS_KEY_ID=") + kKeyId,
            std::string("AWS_SECRET_ACCESS_KEY=") + kSecret, "AWS_ENDPOINT_URL_SSM=" + Url(),
            "AWS_EC2_METADATA_DISABLED=true"};
  }

  // Read by the handler without the lock, so set it before sending requests.
  size_t page_size = 2;

 private:
  struct Param {
    std::string value, type;
  };

  // Takes mu_ itself, so the caller must not hold it: the mutex is not recursive.
  void Refuse(httplib::Response& res, int status, const std::string& type, const std::string& msg) {
    {
      std::lock_guard<std::mutex> g(mu_);
      problems_.push_back(msg);
    }
    res.status = status;
    res.set_content(nlohmann::json{{"__type", "com.amazonaws.ssm#" + type}, {"message", msg}}.dump(),
                    "application/x-amz-json-1.1");
  }

  // Signs the received request again with the known keys and compares the whole Authorization
  // header. Only headers the client listed as signed go in, in its order.
  bool SignatureMatches(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    const std::string tag = "SignedHeaders=";
    size_t at = auth.find(tag);
    if (at == std::string::npos) return false;
    size_t end = auth.find(',', at);
    // With no comma after the list, `end` is npos and the substring runs to the end of the header.
    std::string names = auth.substr(at + tag.size(), end - at - tag.size());
    config::SigV4Request sr;
    sr.method = req.method;
    sr.path = req.path;
    sr.payload = req.body;
    size_t start = 0;
    // For "host;x-amz-date", start goes 0, 5, 16; the last is past the length of 15 and ends the
    // loop.
    while (start <= names.size()) {
      size_t semi = names.find(';', start);
      if (semi == std::string::npos) semi = names.size();
      std::string h = names.substr(start, semi - start);
      sr.headers.emplace_back(h, req.get_header_value(h.c_str()));
      start = semi + 1;
    }
    config::AwsCredentials creds{kKeyId, kSecret, ""};
    // The request's own date is used, so that both sides sign the same moment.
    return auth == config::SignV4(sr, creds, kRegion, "ssm", req.get_header_value("X-Amz-Date"));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Counted before any check, so refused requests are included.
    ++requests_;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (fail_status_) {
        res.status = fail_status_;
        res.set_content(
            nlohmann::json{{"__type", "com.amazonaws.ssm#" + fail_type_}, {"message", fail_message_}}.dump(),
            "application/x-amz-json-1.1");
        return;
      }
    }
    if (req.get_header_value("X-Amz-Target") != "AmazonSSM.GetParametersByPath" ||
        req.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
      return Refuse(res, 400, "UnknownOperationException", "bad target or content type");
    }
    if (!SignatureMatches(req)) return Refuse(res, 403, "InvalidSignatureException", "signature mismatch");
    // Exceptions are turned off: malformed JSON gives a discarded value, which is not an object
    // and is refused below.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("Path", nlohmann::json()).is_string() ||
        body.value("WithDecryption", false) != true || body.contains("Recursive") || body.contains("MaxResults")) {
      return Refuse(res, 400, "ValidationException", "bad request body: " + req.body);
    }
    const std::string path = body["Path"].get<std::string>();
    size_t from = 0;
    // The token is simply the index of the next child in name order. The list is rebuilt for every
    // request, so parameters added between pages can shift it.
    if (body.contains("NextToken")) from = std::stoul(body["NextToken"].get<std::string>());

    std::vector<std::pair<std::string, Param>> children;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [name, p] : params_) {
        // Keeps direct children only: for "/app/" it takes "/app/db" but not "/app/db/user". The
        // path needs its trailing slash, as with "/app" the slash at index 4 would exclude
        // "/app/db" too.
        if (name.starts_with(path) && name.find('/', path.size()) == std::string::npos) children.emplace_back(name, p);
      }
    }
    nlohmann::json out;
    out["Parameters"] = nlohmann::json::array();
    for (size_t i = from; i < children.size() && i < from + page_size; ++i) {
      out["Parameters"].push_back(
          {{"Name", children[i].first}, {"Value", children[i].second.value}, {"Type", children[i].second.type}});
    }
    // With five children and pages of two, the tokens are "2" and "4"; the third page gets none,
    // since 4 + 2 is not below 5.
    if (from + page_size < children.size()) out["NextToken"] = std::to_string(from + page_size);
    res.set_content(out.dump(), "application/x-amz-json-1.1");
  }

  mutable std::mutex mu_;
  std::map<std::string, Param> params_;
  std::vector<std::string> problems_;
  int fail_status_ = 0;
  std::string fail_type_, fail_message_;
  std::atomic<int> requests_{0};
  LoopbackHttp http_;  // last: stopped before the state its handler uses goes away
};

}  // namespace bm::testing
