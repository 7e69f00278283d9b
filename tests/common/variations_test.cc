#include "common/variations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace bm::common {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::string> kUsers{"", "root", "admin"};
const std::vector<std::string> kPasswords{""};

// "host:port" of each variation.
std::vector<std::string> Endpoints(const std::vector<Credentials>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(CredValue(c, "host") + ":" + CredValue(c, "port"));
  return out;
}

struct Scored {
  std::string host, user, pass;
  uint32_t score;
  friend bool operator==(const Scored&, const Scored&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Scored& s) {
    return o << s.host << "/" << s.user << "/" << s.pass << "=" << s.score;
  }
};

std::vector<Scored> Score(const Credentials& c, const std::vector<Credentials>& list) {
  std::vector<Scored> out;
  for (const auto& v : list) {
    out.push_back({CredValue(v, "host"), CredValue(v, "user"), CredValue(v, "pass"), endpointScoreAPI(c, v)});
  }
  return out;
}

TEST(VariationsTest, HostVariationsFollowTheWildcardAndLoopbackTables) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"db.example", {"db.example"}},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},
      {"::1", {"::1", "127.0.0.1", "localhost"}},
      {"127.0.0.1", {"127.0.0.1", "::1", "localhost"}},
      {"0.0.0.0", {"127.0.0.1", "::1", "localhost"}},
      {"%", {"127.0.0.1", "::1", "localhost"}},
      {"[::1]", {"127.0.0.1", "::1", "localhost"}},
      {"0", {"127.0.0.1", "::1", "localhost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostVariations(c.host), c.want) << c.host;
}

TEST(VariationsTest, BindingsTakeTheLastColonFollowedByDigits) {
  auto b = parseBindings("[::1]:27017,nonsense,10.0.0.1:5, a:b:7");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].host, "[::1]");
  EXPECT_EQ(b[0].port, "27017");
  EXPECT_EQ(b[1].host, "10.0.0.1");
  EXPECT_EQ(b[2].host, " a:b");  // nothing trimmed
  EXPECT_EQ(b[2].port, "7");
}

TEST(VariationsTest, EndpointVariationsFollowTheBindingList) {
  struct Case {
    std::string host, port, binding;
    std::vector<std::string> want;
  } cases[] = {
      // wildcard host: its loopback aliases on the same port
      {"0.0.0.0", "27017", "127.0.0.1:27017", {"0.0.0.0:27017", "127.0.0.1:27017", "::1:27017", "localhost:27017"}},
      // no binding list: the credentials alone
      {"localhost", "27017", "", {"localhost:27017"}},
      // another port: each alias on both ports, then the host on the binding's port
      {"127.0.0.1",
       "5000",
       "127.0.0.1:27017",
       {"127.0.0.1:5000", "::1:5000", "::1:27017", "localhost:5000", "localhost:27017", "127.0.0.1:27017"}},
      // the host on the binding's port is added once per entry
      {"db.example",
       "5000",
       "10.0.0.5:27017,10.0.0.6:27017",
       {"db.example:5000", "db.example:27017", "10.0.0.5:5000", "10.0.0.5:27017", "db.example:27017",
        "10.0.0.6:5000", "10.0.0.6:27017"}},
      // port 4567 beside other entries is skipped; alone it is used
      {"db.example", "27017", "10.0.0.5:27017,10.0.0.6:4567", {"db.example:27017", "10.0.0.5:27017"}},
      {"db.example",
       "27017",
       "10.0.0.6:4567",
       {"db.example:27017", "db.example:4567", "10.0.0.6:27017", "10.0.0.6:4567"}},
      // no host: only the binding's hosts, on its port
      {"", "", "127.0.0.1:27017", {"127.0.0.1:27017", "::1:27017", "localhost:27017"}},
  };
  for (const auto& c : cases) {
    Credentials creds{{"host", c.host}, {"port", c.port}, {"db", "admin"}};
    auto got = EndpointVariations(creds, c.binding);
    EXPECT_THAT(Endpoints(got), ElementsAreArray(c.want)) << c.host << ":" << c.port << " " << c.binding;
    for (const auto& v : got) EXPECT_EQ(CredValue(v, "db"), "admin");  // other keys travel along
  }
}

TEST(VariationsTest, CredentialVariationsCrossUsersAndPasswordsWithoutRepeatingTheOwnPair) {
  Credentials v{{"host", "h"}, {"user", "root"}, {"pass", "pw"}};
  auto got = credentialVariations(v, kUsers, kPasswords);
  std::vector<std::string> pairs;
  for (const auto& w : got) pairs.push_back(CredValue(w, "user") + "/" + CredValue(w, "pass"));
  EXPECT_THAT(pairs, ElementsAre("root/pw", "root/", "/pw", "/", "admin/pw", "admin/"));

  Credentials none{{"host", "h"}};
  EXPECT_TRUE(credentialVariations(none, {}, {}).empty());
  EXPECT_EQ(credentialVariations(none, kUsers, kPasswords).size(), 3u);
}

TEST(VariationsTest, LocalhostCredentialsAreScoredAndOrderedBestFirst) {
  Credentials c{{"host", "localhost"}, {"port", "27017"}, {"user", "u"}, {"pass", "p"}};
  auto got = Score(c, PrioritizedEndpointVariations(c, "127.0.0.1:27017", kUsers, kPasswords));
  ASSERT_EQ(got.size(), 24u);
  std::vector<Scored> head(got.begin(), got.begin() + 12);
  EXPECT_THAT(head, ElementsAre(Scored{"localhost", "u", "p", 57}, Scored{"127.0.0.1", "u", "p", 51},
                                Scored{"::1", "u", "p", 49}, Scored{"localhost", "u", "", 41},
                                Scored{"127.0.0.1", "u", "", 35}, Scored{"::1", "u", "", 33},
                                Scored{"localhost", "", "", 25}, Scored{"localhost", "root", "", 25},
                                Scored{"localhost", "admin", "", 25}, Scored{"127.0.0.1", "", "", 19},
                                Scored{"127.0.0.1", "root", "", 19}, Scored{"127.0.0.1", "admin", "", 19}));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].score, got[i].score) << i;
  EXPECT_EQ(got.back(), (Scored{"::1", "admin", "p", 1}));
}

TEST(VariationsTest, HostScoresFavourNamesOverAddresses) {
  Credentials c{{"host", "0.0.0.0"}, {"port", "27017"}, {"user", "u"}, {"pass", "p"}};
  auto got = Score(c, PrioritizedEndpointVariations(c, "127.0.0.1:27017", {}, {}));
  EXPECT_THAT(got, ElementsAre(Scored{"0.0.0.0", "u", "p", 9 + 48}, Scored{"localhost", "u", "p", 7 + 48},
                               Scored{"127.0.0.1", "u", "p", 3 + 48}, Scored{"::1", "u", "p", 1 + 48}));
  // Outside the wildcard set the host counts 256 for an exact match.
  Credentials named{{"host", "db.example"}, {"port", "1"}};
  EXPECT_EQ(endpointScoreAPI(named, named), 257u + 48);
  EXPECT_EQ(endpointScoreAPI(named, Variation(named, {{"host", "other"}, {"port", "2"}})), 192u + 48);
  EXPECT_EQ(endpointScoreAPI(named, Variation(named, {{"host", "fe80::1"}, {"user", "x"}})), 1u + 16);
}

TEST(VariationsTest, EnvironmentCredentialsPutTheBindingMatchFirst) {
  Credentials c{{"host", "db.example"}, {"port", "27017"}, {"user", "u"}, {"pass", "p"}, {"source", "environment"}};
  auto got = PrioritizedEndpointVariations(c, "127.0.0.1:27017", kUsers, kPasswords);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(CredValue(got[0], "host"), "127.0.0.1");
  EXPECT_EQ(CredValue(got[0], "user"), "u");
  EXPECT_EQ(endpointScoreBinding("127.0.0.1:27017", got[0]), 1u + 16 + 32);
  EXPECT_EQ(CredValue(got[1], "host"), "127.0.0.1");  // own user, empty password, still bound
  // Without "environment" the given host wins.
  c["source"] = "api";
  EXPECT_EQ(CredValue(PrioritizedEndpointVariations(c, "127.0.0.1:27017", kUsers, kPasswords)[0], "host"),
            "db.example");
}

TEST(VariationsTest, BindingMatchesNeedAValidPortAndCompareLoopbackAsOneAddress) {
  struct Case {
    std::string binding, host, port;
    bool h, p, both;
    uint32_t score;
  } cases[] = {
      {"127.0.0.1:27017", "127.0.0.1", "27017", true, true, true, 49},
      {"127.0.0.1:27017", "localhost", "27017", true, true, true, 37},
      {"[::1]:27017", "::1", "27017", true, true, true, 41},
      {"0.0.0.0:27017", "127.0.0.1", "27017", true, true, true, 49},
      {"10.0.0.1:27017", "10.0.0.1", "5", true, false, false, 2},
      {"10.0.0.1:27017, 10.0.0.2:5", "10.0.0.1", "5", true, true, false, 3},
      {"10.0.0.1:27017", "10.0.0.1", "", true, false, false, 2},
      {"10.0.0.1:27017", "10.0.0.1", "92553", true, false, false, 2},  // 92553 & 0xffff == 27017
      {"localhost:27017", "localhost", "27017", false, false, false, 0},  // no address: matches nothing
  };
  for (const auto& c : cases) {
    BindingMatch m = hostPortMatchesBinding(c.binding, c.host, c.port);
    EXPECT_EQ(m.host, c.h) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(m.port, c.p) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(m.both, c.both) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(endpointScoreBinding(c.binding, {{"host", c.host}, {"port", c.port}}), c.score) << c.binding;
  }
}

TEST(VariationsTest, FileCredentialsTryOnlyTheirOwnUser) {
  Credentials c{{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}, {"source", "file"}};
  auto got = PrioritizedEndpointVariations(c, "", kUsers, kPasswords);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], c);
  c.erase("user");
  c.erase("pass");
  EXPECT_TRUE(PrioritizedEndpointVariations(c, "", kUsers, kPasswords).empty());
}

TEST(VariationsTest, EmptyCredentialsKeepTheOrderOfMaking) {
  auto got = PrioritizedEndpointVariations({}, "127.0.0.1:27017", kUsers, kPasswords);
  std::vector<std::string> order;
  for (const auto& v : got) order.push_back(CredValue(v, "host") + "/" + CredValue(v, "user"));
  EXPECT_THAT(order, ElementsAre("127.0.0.1/", "127.0.0.1/root", "127.0.0.1/admin", "::1/", "::1/root",
                                 "::1/admin", "localhost/", "localhost/root", "localhost/admin"));
}

TEST(VariationsTest, PruningRemovesOnlyTheEntriesTheFailureCondemns) {
  auto make = [] {
    return VariationList{Credentials{{"host", "a"}, {"port", "1"}}, Credentials{{"host", "a"}, {"port", "1"}},
                         Credentials{{"host", "a"}, {"port", "2"}}, Credentials{{"host", "b"}, {"port", "1"}},
                         std::nullopt};
  };
  auto present = [](const VariationList& l) {
    std::vector<bool> out;
    for (const auto& e : l) out.push_back(e.has_value());
    return out;
  };
  testing::LogCapture log(log::DEBUG);
  VariationList dns = make();
  PruneEndpoints(dns, 0, ConnFailure::kNameResolution);
  EXPECT_THAT(present(dns), ElementsAre(true, false, false, true, false));
  VariationList refused = make();
  PruneEndpoints(refused, 0, ConnFailure::kConnectionRefused);
  EXPECT_THAT(present(refused), ElementsAre(true, false, true, true, false));
  VariationList other = make();
  PruneEndpoints(other, 0, ConnFailure::kOther);
  EXPECT_THAT(present(other), ElementsAre(true, true, true, true, false));
  // Entries before the failed one stay.
  VariationList later = make();
  PruneEndpoints(later, 2, ConnFailure::kNameResolution);
  EXPECT_THAT(present(later), ElementsAre(true, true, true, true, false));
  EXPECT_THAT(log.Lines(), ElementsAre("[DEBUG] DNS error trying to connect to a",
                                       "[DEBUG] Connection refused trying to connect to a:1",
                                       "[DEBUG] DNS error trying to connect to a"));
}

TEST(VariationsTest, SecretsAreMaskedInEveryLogForm) {
  Credentials c{{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "hunter2"}, {"db", "d"},
                {"apiToken", "t0k"}, {"sslKeyPassword", ""}, {"root", "true"}};
  Credentials m = MaskPass(c);
  EXPECT_EQ(m["pass"], "****");
  EXPECT_EQ(m["apiToken"], "****");
  EXPECT_EQ(m["sslKeyPassword"], "***");
  EXPECT_EQ(m["root"], "true");
  EXPECT_EQ(m.size(), c.size());
  EXPECT_FALSE(MaskPass({{"user", "u"}}).contains("pass"));
  EXPECT_EQ(MaskedLiteral({{"pass", "x"}, {"db", "a\"b"}}), R"(map[string]string{"db":"a\"b", "pass":"****"})");
  EXPECT_EQ(LoggingDSN(c), "u:****@h:1/d");
  EXPECT_EQ(LoggingDSN({{"host", "h"}}), ":***@h:/");
}

TEST(VariationsTest, ConnectionOutcomesAreLoggedWithMaskedCredentials) {
  testing::LogCapture log;
  Credentials v{{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "hunter2"}, {"db", "admin"}};
  LogConnSuccess(v, 0, "admin", "");
  LogConnSuccess(v, 3, "", "");
  LogConnSuccess(v, 2, "other", "!");
  LogConnFailure("connection failed for ", "; will try up to 7 variations", v, "mongoclient.AuthError",
                 kit::Error("authentication failed"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[INFO] authenticated with creds u:****@h:1/admin",
                          "[INFO] (variation 3) authenticated with creds u:****@h:1/admin (original db was <empty>)",
                          "[INFO] (variation 2) authenticated with creds u:****@h:1/admin (original db was other)!",
                          "[WARN] connection failed for u:****@h:1/admin with mongoclient.AuthError: "
                          "authentication failed; will try up to 7 variations"));
  EXPECT_EQ(log.Text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace bm::common
