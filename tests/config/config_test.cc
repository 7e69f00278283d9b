#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/panic.h"
#include "log/log.h"
#include "support/param_store_standin.h"
#include "support/temp_dir.h"

namespace bm::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(log::UseLogfile((dir_ / "log").string()));
    cfg_.Name = "agent";
    cfg_.Version = "1.2.3";
    cfg_.EnvPrefix = "BM";
    cfg_.Environment.emplace();
    cfg_.Init();
    cfg_.Declare({
        {"a", {&a_, "def-a"}, "option a"},
        {"b", {&b_, "def-b"}, "option b"},
        {"c", {&c_, "def-c"}, "option c"},
        {"d", {&d_, "def-d"}, "option d"},
        {"e", {&e_, "def-e"}, "option e"},
        {"f", {&f_, "def-f"}, "option f"},
        {"g", {&g_, "def-g"}, "option g"},
        {"flag", {&flag_, false}, "a switch", kHidden},
        {"level", {&level_, 4}, "a level"},
        {"period", {&period_, std::chrono::seconds(5)}, "a period"},
        {"token", {&token_, ""}, "a secret", kSensitive},
        {"pin", {&pin_, 0}, "a secret number", kSensitive},
        {"proxy", {&proxy_, ""}, "a proxy URL", kUrlCredentials},
    });
  }
  void TearDown() override { log::UseStderr(); }

  std::string Write(const std::string& name, const std::string& content) { return dir_.Write(name, content); }
  std::string LogText() {
    std::ifstream in(dir_ / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string ParseError(const std::vector<std::string>& args) { return cfg_.Parse(args).message(); }

  testing::TempDir dir_{"config-test"};
  Config cfg_;
  std::string a_, b_, c_, d_, e_, f_, g_, token_, proxy_;
  bool flag_ = false;
  int64_t level_ = 0, pin_ = 0;
  std::chrono::nanoseconds period_{};
};

TEST_F(ConfigTest, FirstSourceWinsAcrossAllSourcesAndEachOptionRemembersIt) {
  testing::ParamStoreStandIn store;
  store.page_size = 2;
  for (std::string n : {"a", "b", "c", "d", "e"}) store.Put("/agent/" + n, "ps-" + n);
  store.Put("/agent/sub/f", "nested");  // not a direct child: never read
  store.Put("/shared/e", "shared-e");
  store.Put("/shared/f", "shared-f");

  cfg_.ConfigFile = Write("own.conf", R"({"a":"file1","b":"file1","c":"file1"})") + "," +
                    Write("shared.conf", R"({"c":"file2","d":"file2"})");
  auto env = store.Env();
  env.insert(env.end(), {"BM_A=env", "BM_B=env", "BM_PARAMETER_STORE_PREFIX=/agent,/shared/"});
  cfg_.Environment = env;

  ASSERT_EQ(ParseError({"-a=args"}), "");
  cfg_.SetMultipleWithSource("api", {{"a", "api"}, {"g", "api"}, {"no-such-option", "x"}});

  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"a", {"args", "args"}},      {"b", {"env", "environ"}},       {"c", {"file1", "cfgfile"}},
      {"d", {"file2", "cfgfile"}},  {"e", {"ps-e", "awsps"}},        {"f", {"shared-f", "awsps"}},
      {"g", {"api", "api"}},        {"level", {"4", ""}},
  };
  auto current = cfg_.CurrentConfig();
  for (const auto& [name, vs] : want) {
    EXPECT_EQ(current[name].Value, vs.first) << name;
    EXPECT_EQ(current[name].Source, vs.second) << name;
  }
  EXPECT_EQ(a_, "args");
  EXPECT_EQ(current["parameter-store-prefix"].Source, "environ");
  EXPECT_EQ(store.requests(), 4);  // three pages under /agent/, one under /shared/
  EXPECT_TRUE(store.problems().empty()) << store.problems()[0];
}

TEST_F(ConfigTest, TheProcessArgumentsAreRecordedAsCmdline) {
  cfg_.Args = {"-a", "x"};
  ASSERT_FALSE(cfg_.Parse());
  EXPECT_EQ(cfg_.SourceOf("a"), "cmdline");
  EXPECT_EQ(cfg_.SourceOf("b"), "");
}

TEST_F(ConfigTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string want_a;
    bool want_flag;
    std::string want_err;
  };
  const Case cases[] = {
      {{"-a", "x"}, "x", false, ""},
      {{"--a=x", "-flag"}, "x", true, ""},
      {{"-flag=false", "-a", "-flag"}, "-flag", false, ""},  // a value may look like an option
      {{"-a=1", "-a=2"}, "2", false, ""},
      {{"--", "-a=x"}, "def-a", false, ""},
      {{"rest", "-a=x"}, "def-a", false, ""},
      {{"-"}, "def-a", false, ""},
      {{"-a"}, "def-a", false, "flag needs an argument: -a"},
      {{"-nope=1"}, "def-a", false, "flag provided but not defined: -nope"},
      {{"---a=x"}, "def-a", false, "bad flag syntax: ---a=x"},
      {{"-=x"}, "def-a", false, "bad flag syntax: -=x"},
      {{"-flag=maybe"}, "def-a", false, "invalid boolean value \"maybe\" for -flag: parse error"},
      {{"-level", "abc"}, "def-a", false, "invalid value \"abc\" for flag -level: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    a_ = "def-a";
    flag_ = false;
    EXPECT_EQ(ParseError(c.args), c.want_err);
    EXPECT_EQ(a_, c.want_a);
    EXPECT_EQ(flag_, c.want_flag);
  }
}

TEST_F(ConfigTest, EnvironmentNamesNeedTheExactPrefixAndLaterEntriesWin) {
  auto got = cfg_.Normalize(
      {"bm_log_level=6", "BM_Log_Level=5", "BM_A=1", "BM_A=2=3", "BMX_B=1", "OTHER=1", "BM_NOVALUE", "BM_EMPTY="});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"log-level", "5"}, {"a", "2=3"}, {"empty", ""}}));
}

TEST_F(ConfigTest, RefusedValueFromALenientSourceKeepsTheNextSourcesValueAndWarns) {
  testing::ParamStoreStandIn store;
  store.Put("/p/level", "high");
  store.Put("/p/period", "7");
  auto env = store.Env();
  env.insert(env.end(), {"BM_LEVEL=debug", "BM_PERIOD=10", "BM_PARAMETER_STORE_PREFIX=/p"});
  cfg_.Environment = env;
  cfg_.ConfigFile = Write("own.conf", R"({"level": 6})");
  ASSERT_EQ(ParseError({}), "");
  EXPECT_EQ(level_, 6);
  EXPECT_EQ(cfg_.SourceOf("level"), "cfgfile");
  EXPECT_EQ(period_, std::chrono::seconds(5));  // neither "10" nor "7" carries a unit
  EXPECT_EQ(cfg_.SourceOf("period"), "");
  cfg_.SetMultipleWithSource("api", {{"period", "0.5"}});

  const std::string log = LogText();
  EXPECT_NE(log.find("[WARN] pid[" + std::to_string(getpid()) +
                     "] option level: ignoring value \"debug\" from environ: parse error"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("option period: ignoring value \"10\" from environ: time: missing unit"), std::string::npos)
      << log;
  EXPECT_NE(log.find("option period: ignoring value \"7\" from awsps"), std::string::npos) << log;
  EXPECT_NE(log.find("option period: ignoring value \"0.5\" from api"), std::string::npos) << log;
  // The parameter store's "high" came after the file had set level: never tried.
  EXPECT_EQ(log.find("\"high\""), std::string::npos) << log;
}

TEST_F(ConfigTest, ConfigurationFiles) {
  struct Case {
    std::string name;
    std::string content;  // "-" : no such file
    std::vector<std::string> args;
    std::string want_err;  // substring; empty: accepted
    std::string want_a = "def-a";
  };
  const std::vector<Case> cases = {
      {"missing-default.conf", "-", {}, ""},
      {"missing-explicit.conf", "-", {"-config-file=@"}, "open @: No such file or directory"},
      {"empty.conf", "", {}, "configuration file @: parse error at line 1, column 1"},
      {"list.conf", "[1, 2]", {}, "configuration file @: not a JSON object"},
      {"broken.conf", R"({"a": "x",})", {}, "configuration file @: parse error"},
      {"null.conf", R"({"a": null})", {}, "configuration file @: option a is null"},
      // Integers keep their digits; a number with a fraction or an exponent
      // is a float and takes the float form.
      {"million.conf", R"({"level": 1000000, "a": 123456789012})", {}, "", "123456789012"},
      {"negative.conf", R"({"a": -9223372036854775807})", {}, "", "-9223372036854775807"},
      {"float-million.conf", R"({"level": 1e6})", {}, "configuration file @: invalid value \"1e+06\" for option level"},
      {"float-fraction.conf", R"({"level": 1000000.0})", {}, "invalid value \"1e+06\" for option level"},
      {"below.conf", R"({"level": 999999, "a": "x"})", {}, "", "x"},
      {"string.conf", R"({"level": "1000000"})", {}, ""},
      {"unknown.conf", R"({"no-such-option": 1, "a": "x"})", {}, "", "x"},
      {"list-value.conf", R"({"a": [1, "two", true, null, 2.5]})", {}, "", "[1 two true <nil> 2.5]"},
      {"map-value.conf", R"({"a": {"k": 1e6, "j": "v"}})", {}, "", "map[j:v k:1e+06]"},
      {"deep.conf", R"({"a": )" + std::string(100, '[') + std::string(100, ']') + "}", {}, "nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / c.name).string();
    if (c.content != "-") Write(c.name, c.content);
    cfg_.ConfigFile = path;
    a_ = "def-a";
    std::vector<std::string> args;
    for (auto arg : c.args) args.push_back(arg.replace(arg.find('@'), 1, path));
    std::string err = ParseError(args);
    std::string want = c.want_err;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    if (want.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(want), std::string::npos) << err;
    }
    EXPECT_EQ(a_, c.want_a);
  }
}

TEST_F(ConfigTest, ExplicitFilesMustExistEmptyNamesAreSkippedAndEndlessFilesRefused) {
  const std::string missing = (dir_ / "missing.conf").string();
  cfg_.ConfigFile = "/dev/zero";
  EXPECT_EQ(ParseError({}), "configuration file /dev/zero: larger than 16777216 bytes");
  cfg_.Environment = std::vector<std::string>{"BM_CONFIG_FILE=" + missing};
  EXPECT_EQ(ParseError({}), "open " + missing + ": No such file or directory");
  EXPECT_EQ(ParseError({"-config-file="}), "");
}

TEST_F(ConfigTest, SecretsAreMaskedInEveryViewAndMessage) {
  testing::ParamStoreStandIn store;
  store.Put("/p/a", "vault-value", "SecureString");
  auto env = store.Env();
  env.insert(env.end(), {"BM_TOKEN=s3cret-token", "BM_PIN=12ab34", "BM_PARAMETER_STORE_PREFIX=/p"});
  cfg_.Environment = env;
  ASSERT_EQ(ParseError({"-proxy=http://user:pa55@proxy:3128"}), "");
  cfg_.SetMultipleWithSource("api", {{"pin", "99zz"}});

  auto current = cfg_.CurrentConfig();
  EXPECT_EQ(current["token"].Value, "<sensitive>");
  EXPECT_TRUE(current["token"].Sensitive);
  EXPECT_EQ(current["proxy"].Value, "http://user:<sensitive>@proxy:3128");
  EXPECT_FALSE(current["proxy"].Sensitive);
  EXPECT_EQ(current["a"].Value, "<sensitive>");  // decrypted from the store
  EXPECT_TRUE(current["a"].Sensitive);
  EXPECT_EQ(a_, "vault-value");
  EXPECT_EQ(token_, "s3cret-token");

  const std::string usage = cfg_.UsageText(true);
  EXPECT_NE(usage.find("  -token                       \"<sensitive>\"\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -proxy                       \"http://user:<sensitive>@proxy:3128\"\n"),
            std::string::npos);
  const std::string everything = usage + cfg_.MarshalJSON() + cfg_.UsageJSONText(true, true) + LogText() +
                                 ParseError({"-pin=77secret"});
  for (const char* secret : {"s3cret", "pa55", "vault-value", "12ab34", "99zz", "77secret"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in:\n" << everything;
  }
  EXPECT_NE(LogText().find("option pin: ignoring value \"<sensitive>\" from environ"), std::string::npos);
}

TEST(MaskUrlCredentialsTest, MasksOnlyThePasswordPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://user:p@ss/w@host:1080", "socks5://user:<sensitive>@host:1080"},
      {"http://user:pw@host:3128/path", "http://user:<sensitive>@host:3128/path"},
      {"user:pw@host", "user:<sensitive>@host"},
      {"http://host:3128", "http://host:3128"},
      {"https://token@host", "https://token@host"},
      {"auto", "auto"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlCredentials(in), want) << in;
}

TEST_F(ConfigTest, ParameterStoreFailuresFailParse) {
  testing::ParamStoreStandIn store;
  store.FailWith(400, "AccessDeniedException", "not allowed here");
  auto env = store.Env();
  env.push_back("BM_PARAMETER_STORE_PREFIX=/p");
  cfg_.Environment = env;
  EXPECT_EQ(ParseError({}), "parameter store GetParametersByPath /p/: AccessDeniedException: not allowed here (HTTP 400)");

  cfg_.Environment = std::vector<std::string>{"AWS_REGION=eu-west-1", "AWS_EC2_METADATA_DISABLED=true",
                                              "BM_PARAMETER_STORE_PREFIX=/p"};
  EXPECT_EQ(ParseError({}), "Failed to create ssm client: no credentials configured");
}

TEST_F(ConfigTest, NoSourcesLeaveEveryOptionAtItsDefaultWithNoSource) {
  ASSERT_EQ(ParseError({}), "");
  for (const auto& [name, o] : cfg_.CurrentConfig()) EXPECT_EQ(o.Source, "") << name;
  EXPECT_EQ(cfg_.CurrentConfig()["period"].Value, "5s");
  EXPECT_EQ(cfg_.CurrentConfig()["h"].Value, "false");
}

TEST(UsageTest, LayoutFiltersHiddenOptionsAndWrapsLongHeads) {
  Config cfg;
  cfg.Name = "agent";
  cfg.Synopsis = "a test agent";
  std::string thirty, thirty_one, hidden;
  cfg.Declare({
      {"aaaaaaaaaaaaaaaaaaaaa", {&thirty, "xyz"}, "head of 30"},
      {"bbbbbbbbbbbbbbbbbbbbb", {&thirty_one, "wxyz"}, "head of 31"},
      {"secret-knob", {&hidden, "q\"uote"}, "hidden one", kHidden},
  });
  thirty = "now";
  const std::string want_visible =
      "agent is a test agent\n"
      "\n"
      "  -aaaaaaaaaaaaaaaaaaaaa=\"xyz\" head of 30\n"
      "  -bbbbbbbbbbbbbbbbbbbbb=\"wxyz\"\n"
      "                               head of 31\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -aaaaaaaaaaaaaaaaaaaaa       \"now\"\n"
      "  -bbbbbbbbbbbbbbbbbbbbb       \"wxyz\"\n"
      "  -config-file                 \"\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(cfg.UsageText(false), want_visible);

  const std::string all = cfg.UsageText(true);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  -secret-knob=\"q\\\"uote\"       hidden one\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  -secret-knob                 \"q\\\"uote\"\n"), std::string::npos) << all;
}

TEST(UsageTest, JsonUsageIsValidUnescapedAndScopedOnlyWhenShowingAll) {
  Config cfg;
  cfg.Name = "agent";
  cfg.Version = "1.2.3";
  std::string v;
  cfg.Declare({{"cmp", {&v, "a<b&c>d"}, "x < y & z"}, {"knob", {&v, ""}, "hidden", kHidden}});

  const std::string visible = cfg.UsageJSONText(false, false);
  EXPECT_NE(visible.find(R"({"name":"cmp","description":"x < y & z","default":"a<b&c>d"})"), std::string::npos)
      << visible;
  EXPECT_EQ(visible.back(), '\n');
  auto doc = nlohmann::json::parse(visible);
  EXPECT_EQ(doc["name"], "agent");
  EXPECT_EQ(doc["version"], "1.2.3");
  EXPECT_FALSE(doc.contains("synopsis"));
  for (const auto& o : doc["options"]) {
    EXPECT_FALSE(o.contains("scope"));
    EXPECT_NE(o["name"], "knob");
    EXPECT_NE(o["name"], "h");
  }

  auto all = nlohmann::json::parse(cfg.MarshalJSON());
  std::map<std::string, std::string> scopes;
  for (const auto& o : all["options"]) scopes[o["name"]] = o["scope"];
  EXPECT_EQ(scopes["knob"], "hidden");
  EXPECT_EQ(scopes["h"], "hidden");
  EXPECT_EQ(scopes["cmp"], "public");
  EXPECT_EQ(nlohmann::json::parse(cfg.UsageJSONText(true, true)), all);
  EXPECT_NE(cfg.UsageJSONText(true, true).find("\n  \"version\": \"1.2.3\",\n"), std::string::npos);
}

TEST(DeclareTest, AddTakesTheVariablesValueAsDefaultAndRedefiningPanics) {
  Config cfg;
  cfg.Environment.emplace();
  static int64_t tables = 100;
  cfg.Add(&tables, "tables", "tables per interval");
  EXPECT_EQ(cfg.CurrentConfig()["tables"].Value, "100");
  static auto choice = StringChoose::New("auto", {"true", "false"});
  cfg.Add(&choice, "mode", "a choice");
  EXPECT_EQ(cfg.Parse({"-mode=sometimes"}).message(),
            "invalid value \"sometimes\" for flag -mode: value not allowed");
  EXPECT_THROW(cfg.Add(&tables, "tables", "again"), kit::Panic);
}

}  // namespace
}  // namespace bm::config
