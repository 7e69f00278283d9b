/*
 * Sends query samples through the gateway client to a local ServiceStub and checks both sides of
 * the exchange. The fixture makes the stub's certificate authority a trusted root, points the base
 * URL at the stub and only then creates the client. Each test sets a canned reply with On where it
 * needs one, calls SaveSamples, and looks at the result or at the requests the stub recorded.
 */
#include "security-gateway/client/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api-client/api-client.h"
#include "service_stub/service_stub.h"
#include "xnet/netsetup.h"

namespace bm::security_gateway::client {
namespace {

using nlohmann::json;
using testing::ServiceStub;

class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xnet::NetSettings s;
    s.builtin_roots_pem = stub_.ca_pem();
    ASSERT_FALSE(xnet::NetSetup("", true, false, s));
    SetBaseURL(stub_.BaseURL());
    client_ = NewClient("");
  }
  ServiceStub stub_;
  std::shared_ptr<Client> client_;
};

TEST_F(GatewayClientTest, SaveSamplesPostsRawPlansAndReadsHashes) {
  stub_.On("POST", "/v1/queries/samples", {.body = R"({"hashes":["h1","h2"],"known":1,"queued":1,"overload":0})"});
  // Taken before the call so that the check at the end compares a difference and does not depend
  // on requests made earlier in the process.
  auto before = api_client::GetStats();
  auto r = client_->Queries.SaveSamples({{.text = "db.c.find()", .plan = {R"({"stage":"COLLSCAN"})"}},
                                         {.text = "", .plan = {}, .plan_err_msg = "no plan"}});
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.sample_ids, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(r.value.known, 1);
  auto req = stub_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/queries/samples");
  EXPECT_EQ(req.Header("Authorization"), "Bearer ");
  EXPECT_EQ(req.Header("User-Agent"), "bm-sg-client/v0.1");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  // Comparing parsed JSON ignores spacing and key order. The plan must arrive as a nested object,
  // not as a quoted string, and a missing plan as null.
  EXPECT_EQ(json::parse(req.body), json::parse(R"j([{"text":"db.c.find()","plan":{"stage":"COLLSCAN"},"planErrMsg":""},
                                                   {"text":"","plan":null,"planErrMsg":"no plan"}])j"));
  EXPECT_EQ(api_client::GetStats().requests, before.requests);  // the gateway's traffic is not counted
}

TEST_F(GatewayClientTest, InvalidPlanFailsBeforeSending) {
  auto r = client_->Queries.SaveSamples({{.text = "x", .plan = {"{not json"}}});
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  // The bad plan is found while the body is being built, so there is an error but no response, and
  // the stub has seen nothing.
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(GatewayClientTest, ErrorsNameTheStatusAndRedirects) {
  stub_.On("POST", "/v1/queries/samples", {.status = 503, .body = R"({"hashes":["partial"]})"});
  auto failed = client_->Queries.SaveSamples({{.text = "x"}});
  EXPECT_EQ(failed.error.message(), "HTTP Status Code: 503 Service Unavailable");
  EXPECT_EQ(failed.value.sample_ids, (std::vector<std::string>{"partial"}));  // decoded also on error
  stub_.On("POST", "/v1/queries/samples", {.status = 307, .headers = {{"Location", "https://other.invalid/"}}});
  auto moved = client_->Queries.SaveSamples({{.text = "x"}});
  // The .invalid domain is reserved and does not resolve, so a client that followed the redirect
  // would fail with another message than this one.
  EXPECT_NE(moved.error.message().find("sg-client does not follow HTTP redirects"), std::string::npos);
}

}  // namespace
}  // namespace bm::security_gateway::client
