/*
 * Runs Profile with options it must refuse, with the CPU profiler already taken, and as a
 * repeating loop against a stub HTTP service. The loop runs on a worker thread under a fake clock:
 * the test waits until the worker has a timer pending, advances five minutes, then waits for the
 * request. Closing the stop channel ends the loop, after which the second request's body is
 * decoded and its header checked.
 */
#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstring>
#include <thread>

#include "support/log_capture.h"
#include "support/stub_service.h"
#include "support/wait_until.h"

namespace bm::prof {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

std::string FromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" gives n
  // = 3 with two pad characters, which leaves one byte.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Fails the test if an upload is attempted, which shows that an error came before anything was
// sent.
class NoCalls final : public ProfileClient {
 public:
  api_client::ApiResult SendProfile(uint64_t, std::string_view, std::string_view, std::string_view) override {
    ADD_FAILURE() << "no upload expected";
    return {};
  }
};

TEST(ProfileOptionTest, BadOptionsAreRefusedBeforeAnyCapture) {
  struct Case {
    std::string option, error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"heap/often", "prof: bad duration in option 'heap/often': "},
      {"nosuch/often", "prof: bad duration in option 'nosuch/often': "},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': "},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': "},
      {"nosuch/10s", "prof: bad profile type in option 'nosuch/10s'"},
      // No counterpart in this process: answered as unknown types.
      {"block/10s", "prof: bad profile type in option 'block/10s'"},
      {"mutex/10s", "prof: bad profile type in option 'mutex/10s'"},
      {"threadcreate/10s", "prof: bad profile type in option 'threadcreate/10s'"},
      // This program is not linked with tcmalloc.
      {"heap/10s", "prof: bad profile type in option 'heap/10s'"},
  };
  ASSERT_FALSE(HeapProfileAvailable());
  NoCalls client;
  for (const Case& c : cases) {
    kit::Error err = Profile(client, 42, "bm-mongo-metrics", c.option);
    ASSERT_TRUE(err) << c.option;
    // Compares only the start of the message, since the bad-duration rows leave out the detail
    // that follows the colon.
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
  }
}

TEST(ProfileOptionTest, CpuProfilerInUseIsAnError) {
  std::string path = ::testing::TempDir() + "/bm-prof-busy";
  // The profiler is one per process, so holding it here makes the start inside Profile fail.
  ASSERT_NE(ProfilerStart(path.c_str()), 0);
  NoCalls client;
  kit::Error err = Profile(client, 42, "bm-mongo-metrics", "cpu/1s");
  // Stops the profiler and removes its file before the assertions, so that a failed one cannot
  // leave it running for later tests.
  ProfilerStop();
  std::remove(path.c_str());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("prof: error starting CPU profile: "));
}

TEST(ProfileUploadTest, CpuProfilesReachTheServiceEveryIntervalUntilStopped) {
  testing::LogCapture logs;
  testing::StubService svc;
  const std::string path = "/api/v2/hosts/42/agents/bm-mongo-metrics/profiles/cpu";
  svc.stub.On("POST", path, {.status = 500, .body = "{}"});
  ServiceClient client(svc.client);
  kit::FakeClock clock(kit::WallTime(seconds(1700000000)));
  kit::Chan<kit::Unit> stop(0);
  kit::Error result;
  std::thread worker([&] { result = Profile(client, 42, "bm-mongo-metrics", "cpu/5m", &stop, clock); });

  // The clock may move only once the worker's timer is pending; time advanced earlier would not
  // count towards that interval.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(minutes(5));
  ASSERT_TRUE(svc.stub.WaitForRequests(1, testing::kPatience));
  ASSERT_TRUE(clock.WaitForTimers(1));  // failed upload logged, next capture running
  // The reply changes only after the worker is back on its timer, so the first upload surely met
  // the 500 and the second meets the 200.
  svc.stub.On("POST", path, {.status = 200, .body = "{}"});
  clock.Advance(minutes(5));
  ASSERT_TRUE(svc.stub.WaitForRequests(2, testing::kPatience));
  ASSERT_TRUE(clock.WaitForTimers(1));
  stop.Close();
  worker.join();
  EXPECT_FALSE(result);

  auto reqs = svc.RequestsTo("POST", path);
  ASSERT_EQ(reqs.size(), 2u);
  // The body is a JSON string holding the profile in base64, so it is unwrapped twice. The second
  // request is used, which also shows that capture works again after a failed upload.
  std::string bytes = FromBase64(json::parse(reqs[1].body).get<std::string>());
  // The CPU profiler's binary header: words 0, 3 (header size), 0, the sampling period, 0.
  ASSERT_GE(bytes.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copied rather than cast, as the string's bytes need not be read through a pointer of another
  // type.
  std::memcpy(words, bytes.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  auto text = logs.Lines();
  EXPECT_THAT(text, ::testing::Contains(::testing::HasSubstr("[INFO] will send cpu profile every 5m0s")));
  EXPECT_THAT(text, ::testing::Contains(::testing::HasSubstr("[WARN] error sending cpu profile:")));
  EXPECT_THAT(text, ::testing::Contains(::testing::HasSubstr("[INFO] sent cpu profile")));
}

}  // namespace
}  // namespace bm::prof
