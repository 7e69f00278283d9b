// Built with tcmalloc linked in, so the heap profile is available.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "prof/prof.h"

namespace bm::prof {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

class Recorder final : public ProfileClient {
 public:
  api_client::ApiResult SendProfile(uint64_t host, std::string_view agent, std::string_view type,
                                    std::string_view bytes) override {
    // Profile calls this on the worker thread. The test reads the vectors without the lock, so it
    // must join that thread first.
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(host, 42u);
    EXPECT_EQ(agent, "bm-mongo-metrics");
    types.emplace_back(type);
    uploads.emplace_back(bytes);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> types, uploads;
};

TEST(HeapProfileTest, LiveHeapSnapshotIsUploadedAndItsFilesRemoved) {
  ASSERT_TRUE(HeapProfileAvailable());
  fs::path tmp = fs::path(::testing::TempDir()) / ("bm-heap-test-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  // A directory of the test's own, empty at the start, lets the is_empty check at the end show
  // whether a snapshot file was left behind. It is set before the worker starts, because changing
  // the environment while another thread reads it is a race.
  setenv("TMPDIR", tmp.c_str(), 1);

  Recorder rec;
  kit::FakeClock clock(kit::WallTime(seconds(1700000000)));
  kit::Chan<kit::Unit> stop(0);
  kit::Error result;
  std::thread worker([&] { result = Profile(rec, 42, "bm-mongo-metrics", "heap/1m", &stop, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(minutes(1));
  ASSERT_TRUE(clock.WaitForTimers(1));  // uploaded, next interval running
  // The second interval has begun but its minute never passes, so closing the channel here leaves
  // exactly one upload.
  stop.Close();
  worker.join();
  unsetenv("TMPDIR");

  EXPECT_FALSE(result);
  ASSERT_EQ(rec.uploads.size(), 1u);
  EXPECT_EQ(rec.types[0], "heap");
  EXPECT_EQ(rec.uploads[0].rfind("heap profile:", 0), 0u) << rec.uploads[0].substr(0, 80);
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace bm::prof
