/*
 * Tests how the parameter store client finds its region, keys and endpoint, signs its requests and
 * reads pages of parameters. ResolveParamStoreSettings turns a list of NAME=value strings into
 * settings, and ParamStoreClient uses those settings to fetch the parameters under path prefixes.
 * HTTP traffic stays on loopback servers that play the metadata service and the store, or give one
 * canned reply. The two servers defined here read their public fields on each request, so a test
 * can change the next answer between calls.
 */
#include "config/param_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/sigv4.h"
#include "support/loopback_http.h"
#include "support/param_store_standin.h"
#include "support/temp_dir.h"

namespace bm::config {
namespace {

namespace fs = std::filesystem;

// The credential scope takes its date from the start of the given time: 20150830T123600Z yields
// 20150830. Header names enter SignedHeaders in lower case, sorted and joined with semicolons.
TEST(SigV4Test, MatchesThePublishedExampleSignatures) {
  const AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  SigV4Request vanilla{"GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""};
  EXPECT_EQ(SignV4(vanilla, creds, "us-east-1", "service", "20150830T123600Z"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  // This request adds a query string and a third signed header and names another service, while
  // keys, region and time stay the same. A mismatch here alone therefore points at the parts that
  // differ.
  SigV4Request list_users{"GET",
                          "/",
                          "Action=ListUsers&Version=2010-05-08",
                          {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                           {"Host", "iam.amazonaws.com"},
                           {"X-Amz-Date", "20150830T123600Z"}},
                          ""};
  EXPECT_EQ(SignV4(list_users, creds, "us-east-1", "iam", "20150830T123600Z"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// A stamp made in local time would differ by the zone's offset on a machine that does not run in
// UTC.
TEST(SigV4Test, AmzDateIsUtc) {
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
}

// Gives each test its own home directory. Inside this namespace testing:: means the project's
// helpers, so gtest's own names need the leading colons.
class ResolveTest : public ::testing::Test {
 protected:
  // The directory must exist before WriteAws runs: ofstream creates files but no directories, and
  // a failed open would drop the text silently.
  void SetUp() override { fs::create_directories(home_ / ".aws"); }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // resolver reads it. Opening truncates, so a second call with the same name replaces the
  // content.
  void WriteAws(const std::string& name, const std::string& text) { std::ofstream(home_ / ".aws" / name) << text; }
  std::string Home() const { return "HOME=" + home_.path().string(); }
  testing::TempDir home_{"resolve-test"};
};

TEST_F(ResolveTest, EnvironmentComesFirstThenTheProfileInTheSharedFiles) {
  WriteAws("config",
           "[default]\nregion = us-east-1\n\n[profile work]\nregion = eu-central-1\n"
           "aws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\n");
  WriteAws("credentials", "# keys\n[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = defsecret\n"
                          "[work]\naws_access_key_id = WORKKEY\n  aws_secret_access_key=worksecret  \n"
                          "aws_session_token = worktoken\n");
  const std::string off = "AWS_EC2_METADATA_DISABLED=true";

  // Both files hold keys for this profile, and those in credentials win: WORKKEY, not CFGKEY. The
  // region comes from config, where the section is headed "profile work" rather than "work".
  // Blanks around names and values are trimmed, and the endpoint is built from the region.
  auto s = ResolveParamStoreSettings({Home(), off, "AWS_PROFILE=work"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->region, "eu-central-1");
  EXPECT_EQ(s->credentials.access_key_id, "WORKKEY");
  EXPECT_EQ(s->credentials.secret_access_key, "worksecret");
  EXPECT_EQ(s->credentials.session_token, "worktoken");
  EXPECT_EQ(s->endpoint, "https://ssm.eu-central-1.amazonaws.com");

  // Without AWS_PROFILE the default profile applies, but the environment beats it: cn-north-1 over
  // us-east-1 and ENVKEY over DEFKEY. An endpoint URL replaces the one built from the region.
  s = ResolveParamStoreSettings({Home(), off, "AWS_DEFAULT_REGION=cn-north-1", "AWS_ACCESS_KEY_ID=ENVKEY",
                                 "AWS_SECRET_ACCESS_KEY=envsecret", "AWS_ENDPOINT_URL=http://general:1"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->region, "cn-north-1");
  EXPECT_EQ(s->credentials.access_key_id, "ENVKEY");
  EXPECT_EQ(s->endpoint, "http://general:1");

  // The more specific names win: AWS_REGION over AWS_DEFAULT_REGION, and the SSM endpoint over the
  // general one. Region and keys are resolved separately, so the keys still come from the default
  // profile.
  s = ResolveParamStoreSettings({Home(), off, "AWS_REGION=eu-west-2", "AWS_DEFAULT_REGION=cn-north-1",
                                 "AWS_ENDPOINT_URL=http://general:1", "AWS_ENDPOINT_URL_SSM=http://ssm:2"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->region, "eu-west-2");
  EXPECT_EQ(s->credentials.access_key_id, "DEFKEY");
  EXPECT_EQ(s->endpoint, "http://ssm:2");

  // The config file's profile holds keys when the credentials file has none for it.
  WriteAws("credentials", "");
  s = ResolveParamStoreSettings({Home(), off, "AWS_PROFILE=work"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->credentials.access_key_id, "CFGKEY");

  // Regions in China use another domain suffix, so the endpoint cannot be built by inserting the
  // region into one fixed pattern.
  s = ResolveParamStoreSettings({"AWS_REGION=cn-northwest-1", off, "AWS_ACCESS_KEY_ID=K", "AWS_SECRET_ACCESS_KEY=S"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->endpoint, "https://ssm.cn-northwest-1.amazonaws.com.cn");
}

// No HOME is passed and the metadata lookup is off, so nothing but the listed variables supplies a
// setting. The region is checked first: the first and last cases lack keys too, yet the error is
// about the region.
TEST_F(ResolveTest, MissingOrBadSettingsAreClearErrors) {
  const std::string off = "AWS_EC2_METADATA_DISABLED=true";
  EXPECT_EQ(ResolveParamStoreSettings({off}).error().message(),
            "no region configured (set AWS_REGION or a profile region)");
  EXPECT_EQ(ResolveParamStoreSettings({off, "AWS_REGION=eu-west-1"}).error().message(), "no credentials configured");
  // The region becomes part of the endpoint's host name, so a blank or slash in it must be refused
  // before a URL is built.
  EXPECT_EQ(ResolveParamStoreSettings({off, "AWS_REGION=eu west.example.com/"}).error().message(),
            "invalid region \"eu west.example.com/\"");
}

// A loopback instance metadata service that insists on a session token.
class MetadataStandIn {
 public:
  // A client must first PUT for a token, stating its lifetime in a header, and then send that
  // token with each GET. Skipping either step gets 400 or 401, so a successful lookup proves that
  // both were done.
  MetadataStandIn() {
    http_.server.Put("/latest/api/token", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        res.status = 400;
        return;
      }
      res.set_content("tok-1", "text/plain");
    });
    http_.server.Get(R"(/latest/meta-data/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-aws-ec2-metadata-token") != "tok-1") {
        res.status = 401;
        return;
      }
      // The captured rest of the path is the key into answers, so a key has no leading slash.
      auto it = answers.find(req.matches[1]);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    http_.Start();
  }
  // The added slash makes the resolver join base and path with care: a doubled slash would not
  // match the token route.
  std::string Env() const { return "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + http_.Url() + "/"; }

  // The role name ends in a newline, which the resolver must strip before it asks for
  // iam/security-credentials/agent-role; otherwise the last entry would not be found.
  std::map<std::string, std::string> answers = {
      {"placement/region", "ap-south-1"},
      {"iam/security-credentials/", "agent-role\n"},
      {"iam/security-credentials/agent-role",
       R"({"Code":"Success","AccessKeyId":"ROLEKEY","SecretAccessKey":"rolesecret","Token":"roletoken"})"},
  };

 private:
  // Members are destroyed in reverse order, so the server goes before the answers its handler
  // reads.
  testing::LoopbackHttp http_;
};

TEST(InstanceMetadataTest, RegionAndRoleCredentialsComeFromTheMetadataServiceUnlessSwitchedOff) {
  MetadataStandIn imds;
  auto s = ResolveParamStoreSettings({imds.Env()});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->region, "ap-south-1");
  EXPECT_EQ(s->credentials.access_key_id, "ROLEKEY");
  EXPECT_EQ(s->credentials.secret_access_key, "rolesecret");
  EXPECT_EQ(s->credentials.session_token, "roletoken");

  // The service is still running and could answer, so the failure comes from the switch alone.
  EXPECT_FALSE(ResolveParamStoreSettings({imds.Env(), "AWS_EC2_METADATA_DISABLED=true"}).ok());

  // A reply that claims success but carries no keys must still be an error.
  imds.answers["iam/security-credentials/agent-role"] = R"({"Code":"Success"})";
  EXPECT_EQ(ResolveParamStoreSettings({imds.Env()}).error().message(),
            "no credentials: instance metadata: malformed credentials of role agent-role");
}

// With one parameter per page, /a takes two requests for x and y, and /b takes two for x and w,
// four in total. The value below /a/deeper is left out because the read is not recursive. Both
// prefixes hold an x, and the earlier prefix wins, so it stays "1". A prefix works with or without
// its final slash.
TEST(ParamStoreClientTest, ReadsEveryPageOfEachPrefixWithSignedRequests) {
  testing::ParamStoreStandIn store;
  store.page_size = 1;
  store.Put("/a/x", "1");
  store.Put("/a/y", "2", "SecureString");
  store.Put("/a/deeper/z", "3");
  store.Put("/b/x", "later");
  store.Put("/b/w", "4");
  auto settings = ResolveParamStoreSettings(store.Env());
  ASSERT_TRUE(settings.ok());
  ParamStoreClient client(*settings);
  auto got = client.ReadPrefixes({"/a", "/b/"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::map<std::string, std::string> values;
  for (const auto& [name, p] : *got) values[name] = p.value;
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}, {"w", "4"}}));
  EXPECT_TRUE(got->at("y").IsSecure());
  EXPECT_FALSE(got->at("x").IsSecure());
  EXPECT_EQ(store.requests(), 4);
  // The streamed message is evaluated only on failure, so index 0 is not touched when the list is
  // empty.
  EXPECT_TRUE(store.problems().empty()) << store.problems()[0];
}

TEST(ParamStoreClientTest, SessionTokensAreSentAndSigned) {
  testing::ParamStoreStandIn store;
  store.Put("/a/x", "1");
  auto env = store.Env();
  env.push_back("AWS_SESSION_TOKEN=session-1");
  auto settings = ResolveParamStoreSettings(env);
  ASSERT_TRUE(settings.ok());
  ASSERT_TRUE(ParamStoreClient(*settings).ReadPrefixes({"/a"}).ok());
  EXPECT_TRUE(store.problems().empty());
}

// Answers every request with one canned reply.
class CannedServer {
 public:
  CannedServer() {
    http_.server.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/x-amz-json-1.1");
    });
    http_.Start();
  }
  // Keys and region are fixed, so the outcome of a test depends on status and body alone.
  ParamStoreClient Client() const { return ParamStoreClient({"eu-west-1", http_.Url(), {"K", "S", ""}}); }
  int status = 200;
  std::string body;

 private:
  testing::LoopbackHttp http_;
};

// The first six cases arrive with status 200, so the parser has to reject them. In the last of
// these the server hands out token "t" again for the page that "t" asked for; without that check
// the client would request pages forever.
TEST(ParamStoreClientTest, MalformedOrFailedRepliesAreErrors) {
  CannedServer server;
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "malformed reply: not a JSON object"},
      {R"({"Parameters": "x"})", "malformed reply: Parameters is not a list"},
      {R"({"Parameters": [7]})", "malformed reply: a parameter is not an object"},
      {R"({"Parameters": [{"Name": 1, "Value": "v"}]})", "malformed reply: a parameter lacks a text Name or Value"},
      {R"({"Parameters": [], "NextToken": 5})", "malformed reply: NextToken is not a text"},
      {R"({"Parameters": [], "NextToken": "t"})", "the same page token came back"},
  };
  for (const auto& [body, want] : cases) {
    server.body = body;
    auto got = server.Client().ReadPrefixes({"/p"});
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
  }
  server.status = 500;
  server.body = "oops";
  // Calls the single-page request directly, with an empty token for the first page. The non-JSON
  // body does not appear in the error, and the two blanks before the status are part of the
  // expected text.
  EXPECT_EQ(server.Client().GetParametersByPath("/p/", "").error().message(),
            "parameter store GetParametersByPath /p/: error:  (HTTP 500)");

  // The scheme is refused by name, so the message tells of a bad URL and not of a failed
  // connection.
  auto unreachable = ParamStoreClient({"eu-west-1", "ftp://127.0.0.1:1", {"K", "S", ""}}).ReadPrefixes({"/p"});
  EXPECT_NE(unreachable.error().message().find("not an http or https URL"), std::string::npos);
}

}  // namespace
}  // namespace bm::config
