#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/clock.h"
#include "service_stub/service_stub.h"
#include "xnet/netsetup.h"
#include "xnet/transport.h"

namespace bm::xnet {
namespace {

using testing::ServiceStub;
using testing::Socks5Stub;
using testing::StubReply;

// Trust exactly the stand-in's CA, as the carried bundle.
NetSettings Trusting(const ServiceStub& stub) {
  NetSettings s;
  s.builtin_roots_pem = stub.ca_pem();
  return s;
}

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::vector<std::pair<std::string, std::string>> kNoProxyEnv = {
    {"SOCKS_SERVER", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""}, {"HTTPS_PROXY", ""}, {"https_proxy", ""},
    {"HTTP_PROXY", ""},   {"http_proxy", ""}, {"NO_PROXY", ""},  {"no_proxy", ""}};

TEST(NetSetupTest, GetCarriesBodyAndReplyIsDecompressed) {
  ServiceStub stub;
  stub.On("GET", "/x", StubReply{.body = R"({"a":"b"})"});
  ASSERT_FALSE(NetSetup("", true, false, Trusting(stub)));
  HttpRequest req = Get(stub.BaseURL() + "/x?k=v");
  req.body = "hello";
  HttpResult r = DefaultClient().Do(req);
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(r.response->body, R"({"a":"b"})");
  EXPECT_TRUE(r.response->uncompressed);
  EXPECT_EQ(r.response->content_length, -1);
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "k=v");
  EXPECT_EQ(reqs[0].body, "hello");
}

}  // namespace
}  // namespace bm::xnet
