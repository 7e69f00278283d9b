/*
 * Runs the built agent as a child process and checks how far start-up gets, by exit code, standard
 * output and standard error. Options come from the command line, the environment, a configuration
 * file and a parameter store. In these runs 0 means that a print-and-exit option did its work, 1
 * an option error or no host id, and 3 a host id but no API token, so a 3 shows that the host id
 * was taken.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/param_store_standin.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace bm::dbagent {
namespace {

namespace fs = std::filesystem;

// A regex fragment for the date and time that open a log line, with the space after them.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Runs the agent with only the given environment, in a temporary home, with
// an empty configuration file (never the system's).
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = Write("agent.conf", "{}");
  }

  std::string Write(const std::string& name, const std::string& content) { return dir_.Write(name, content); }

  testing::ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The empty file goes first, so a -config-file in args comes later and wins; the tests with
    // their own configuration rely on that.
    args.insert(args.begin(), "-config-file=" + conf_);
    env.push_back("HOME=" + dir_.path().string());
    // The MongoDB client library warns on standard error, before main, when a
    // shared-memory file of a dead process with the same id is still there;
    // without shared memory it has nothing to say.
    env.push_back("MONGOC_DISABLE_SHM=1");
    return testing::RunProcess(BM_AGENT_BINARY, args, env);
  }

  testing::TempDir dir_{"start-test"};
  std::string conf_;
};

// message is a regex, so its literal dots, plus signs and brackets need a backslash. The match
// covers the whole of err and '.' does not match a newline, so a second log line makes it false.
bool OneFatalLine(const std::string& err, const std::string& message) {
  return std::regex_match(err, std::regex(kStamp + R"(\[FATAL\] pid\[\d+\] )" + message + "\n"));
}

// The host id is absent or 0 here, yet the exit code is 0: the version is printed before a host id
// is required.
TEST_F(StartTest, VersionPrintsTheVersionLineFromTheCommandLineOrTheEnvironment) {
  for (const auto& r : {Run({"-version"}), Run({}, {"BM_VERSION=true"}), Run({"--version", "-host-id=0"})}) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "bm-mongo-metrics version 1.7.919\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StartTest, MissingHostIdIsOneFatalLineOrSilentAtLevelZero) {
  auto r = Run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(OneFatalLine(r.err, R"(host-id flag required\.)")) << r.err;

  // Level 0 or below silences even the fatal line, so the exit code is the only sign left. A host
  // id of 0 counts as none.
  for (const auto& quiet : {Run({"-log-level=0"}), Run({"-log-level=-1", "-host-id=0"}), Run({}, {"BM_LOG_LEVEL=0"})}) {
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.out + quiet.err, "");
  }
}

TEST_F(StartTest, HostIdFromAnyLocalSourceIsEnough) {
  // Past the host id, start-up stops at the next requirement: the API token.
  Write("id.conf", R"({"host-id": 999999})");
  Write("id-text.conf", R"({"host-id": "1000000"})");
  // Nine digits must stay an integer on the way from JSON; in float form, like 1e6 in the next
  // test, the value would be refused.
  Write("id-million.conf", R"({"host-id": 123456789})");
  for (const auto& r : {Run({"-host-id=7"}), Run({}, {"BM_HOST_ID=42"}),
                        Run({"-config-file=" + (dir_ / "id.conf").string()}),
                        Run({"-config-file=" + (dir_ / "id-text.conf").string()}),
                        Run({"-config-file=" + (dir_ / "id-million.conf").string()})}) {
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(OneFatalLine(r.err, R"(api-token flag required\.)")) << r.err;
  }
}

TEST_F(StartTest, OptionErrorsAreFatalAndNameTheirCause) {
  // A number written as a float takes the float form, which no integer option takes.
  const std::string million = Write("million.conf", R"({"host-id":1e6})");
  // The host id is valid here, so the null alone stops the run.
  const std::string null = Write("null.conf", R"({"host-id":1, "log-level": null})");
  const std::string missing = (dir_ / "missing.conf").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-config-file=" + million},
       "configuration file " + million + R"(: invalid value "1e\+06" for option host-id: parse error)"},
      {{"-config-file=" + null}, "configuration file " + null + R"(: option log-level is null; .*)"},
      {{"-config-file=" + missing}, "open " + missing + ": No such file or directory"},
      {{"-log-level=abc"}, R"(invalid value "abc" for flag -log-level: parse error)"},
      {{"-no-such-option"}, "flag provided but not defined: -no-such-option"},
  };
  for (const auto& [args, want] : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(OneFatalLine(r.err, want)) << r.err;
  }
}

// A bad value from the environment is passed over with a warning, while one on the command line or
// in the configuration file ends the run, as the test above shows. The regex also fixes the order:
// the warning, then the fatal line.
TEST_F(StartTest, RefusedEnvironmentValueIsSkippedWithAWarning) {
  // As "debug" is refused, the level stays at INFO: the fatal line still shows.
  auto r = Run({}, {"BM_LOG_LEVEL=debug"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(kStamp + R"(\[WARN\] pid\[\d+\] option log-level: ignoring value "debug" from environ: parse error\n)" +
                        kStamp + R"(\[FATAL\] pid\[\d+\] host-id flag required\.\n)")))
      << r.err;
}

TEST_F(StartTest, HelpHidesHiddenOptionsAndHelpSecretShowsThem) {
  const char* hidden[] = {"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics",
                          "disable-user-metrics", "disable-caller-metrics", "enable-cardinality-metrics",
                          "max-cardinality-slots", "dry-run", "h",
                          // the framework's
                          "robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
                          "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
                          "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway",
                          // the agent's own
                          "enable-cluster", "disable-pileup-detector", "send-faults", "enable-processlist",
                          "max-tables-per-ranking", "digest-tags"};
  auto help = Run({"-help"});
  auto secret = Run({"-help-secret"});
  ASSERT_EQ(help.exit_code, 0);
  ASSERT_EQ(secret.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("bm-mongo-metrics is \n\n  -aggr-bin-proto=")) << help.out;
  for (const auto* out : {&help.out, &secret.out}) {
    EXPECT_NE(out->find("  -host-id=\"0\"                 Perform work related to this host ID\n"), std::string::npos);
    EXPECT_NE(out->find("  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n"),
              std::string::npos);
    EXPECT_NE(out->find("  -max-avg-digest-rate         \"10\"\n"), std::string::npos);
  }
  // The full help shows an option twice, once followed by "=" and once by a space in the table of
  // current values, so both forms are searched. The spaces before the dash and the character after
  // the name keep a short name apart from a longer one: "h" from "host-id", "strip-columns-regexp"
  // from "strip-columns-regexp-insert".
  for (const std::string name : hidden) {
    EXPECT_EQ(help.out.find("  -" + name + "="), std::string::npos) << name;
    EXPECT_EQ(help.out.find("  -" + name + " "), std::string::npos) << name;
    EXPECT_NE(secret.out.find("  -" + name + "="), std::string::npos) << name;
    EXPECT_NE(secret.out.find("  -" + name + " "), std::string::npos) << name;
  }
}

TEST_F(StartTest, HelpJsonIsValidJsonOfTheVisibleOptions) {
  auto r = Run({"-help-json"});
  ASSERT_EQ(r.exit_code, 0);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["name"], "bm-mongo-metrics");
  EXPECT_EQ(doc["version"], "1.7.919");
  std::map<std::string, std::string> defaults;
  for (const auto& o : doc["options"]) {
    EXPECT_FALSE(o.contains("scope"));
    // The conversion to std::string throws unless the JSON value is a string, so numbers and
    // booleans have to come quoted, as "360" and "true".
    defaults[o["name"]] = o["default"];
  }
  EXPECT_EQ(defaults["sample-interval"], "360");
  EXPECT_EQ(defaults["digest-metrics"], "true");
  EXPECT_FALSE(defaults.contains("dry-run"));
  // The built-in and common options, the framework's and the agent's own.
  EXPECT_EQ(defaults.size(), 59u);
}

// The place on the command line does not matter: -version wins though it comes last. After it rank
// -help-json, the plain help, -help-secret, -license and -build-version. Whether dry-run is listed
// tells the full help from the plain one.
TEST_F(StartTest, PrintAndExitOptionsActInTheirOrderOfPrecedence) {
  auto json = Run({"-help", "-help-json", "-version"});
  EXPECT_EQ(json.out, "bm-mongo-metrics version 1.7.919\n");
  json = Run({"-help", "-help-json", "-help-secret"});
  EXPECT_EQ(json.out.front(), '{');
  auto help = Run({"-license", "-help-secret", "-h"});
  EXPECT_EQ(help.out.find("dry-run"), std::string::npos);
  EXPECT_NE(help.out.find("  Flag                         Current value\n"), std::string::npos);
  auto secret = Run({"-license", "-help-secret"});
  EXPECT_NE(secret.out.find("dry-run"), std::string::npos);

  auto license = Run({"-build-version", "-license"});
  EXPECT_EQ(license.exit_code, 0);
  EXPECT_TRUE(license.out.starts_with("\nThe licences of bm-mongo-metrics")) << license.out.substr(0, 80);
  EXPECT_NE(license.out.find("Apache License"), std::string::npos);
  EXPECT_TRUE(license.out.ends_with("Brackenmoor.\n"));

  auto build = Run({"-build-version"});
  EXPECT_EQ(build.exit_code, 0);
  EXPECT_EQ(build.out, "\n");
  EXPECT_EQ(build.err, "");
}

// With the prefix /bm the store is asked for /bm/, and what follows it in a parameter's name is
// the option. The exit code 3 shows that host id 42 was taken; the refused level is skipped with a
// warning, like one from the environment.
TEST_F(StartTest, ParameterStoreFillsOptionsNoLocalSourceSet) {
  testing::ParamStoreStandIn store;
  store.Put("/bm/host-id", "42");
  store.Put("/bm/log-level", "loud");
  auto env = store.Env();
  env.push_back("BM_PARAMETER_STORE_PREFIX=/bm");
  auto r = Run({}, env);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(kStamp + R"(\[WARN\] pid\[\d+\] option log-level: ignoring value "loud" from awsps: parse error\n)" +
                        kStamp + R"(\[FATAL\] pid\[\d+\] api-token flag required\.\n)")))
      << r.err;
  EXPECT_TRUE(store.problems().empty());

  // A single bad value is passed over, but a store that answers with an error ends the start.
  store.FailWith(400, "AccessDeniedException", "no access");
  r = Run({}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(OneFatalLine(
      r.err, R"(parameter store GetParametersByPath /bm/: AccessDeniedException: no access \(HTTP 400\))"))
      << r.err;
}

}  // namespace
}  // namespace bm::dbagent
