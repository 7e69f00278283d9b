/*
 * Takes CPU or heap profiles at a fixed interval and sends each to the server through the client.
 * Profile parses the option, picks a Capture and then loops: Begin, wait out the interval, End,
 * send. Closing the stop channel during a wait ends the loop without sending the unfinished
 * profile, and the capture's destructor stops what it started and removes its temporary files.
 */
#include "prof/prof.h"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "kit/fmt.h"
#include "log/log.h"

// The heap profiler comes with tcmalloc, which the program may or may not link;
// weak references let this module work either way.
extern "C" {
// An unresolved weak function has a null address and calling it would crash, so
// HeapProfileAvailable must be true before a HeapCapture is used.
void HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
int IsHeapProfilerRunning() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace bm::prof {
namespace {

namespace fs = std::filesystem;

std::string TempBase() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One kind of capture: Begin at the start of an interval, End at its end
// (giving the profile's bytes).
class Capture {
 public:
  virtual ~Capture() = default;
  virtual kit::Error Begin() = 0;
  virtual kit::Result<std::string> End() = 0;
};

// One temporary file serves the whole life of the capture: it is made by the first Begin, reused
// by later ones and removed by the destructor.
class CpuCapture final : public Capture {
 public:
  ~CpuCapture() override {
    // Still running here means that the loop was stopped between Begin and End.
    if (running_) ProfilerStop();
    if (!path_.empty()) unlink(path_.c_str());
  }
  kit::Error Begin() override {
    if (path_.empty()) {
      std::string tmpl = TempBase() + "/bm-cpu-profile-XXXXXX";
      // mkstemp replaces the X characters in place, so tmpl holds the real path afterwards. Only
      // the name is needed, as the profiler opens the file itself.
      int fd = mkstemp(tmpl.data());
      if (fd < 0) return kit::ErrnoError("temporary file for the CPU profile", errno);
      close(fd);
      path_ = tmpl;
    }
    if (ProfilerStart(path_.c_str()) == 0) {
      return kit::Error("the CPU profiler did not start (is another CPU profile running?)");
    }
    running_ = true;
    return {};
  }
  kit::Result<std::string> End() override {
    // Stopping flushes the profile to the file, so it must come before the read.
    ProfilerStop();
    running_ = false;
    std::string bytes = ReadAll(path_);
    if (bytes.empty()) return kit::Error("the CPU profiler wrote no profile");
    return bytes;
  }

 private:
  std::string path_;
  bool running_ = false;
};

class HeapCapture final : public Capture {
 public:
  ~HeapCapture() override {
    if (started_) HeapProfilerStop();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  // Starts the heap profiler for the life of the capture. Its periodic dumps
  // land in a private directory that is emptied after every capture.
  kit::Error Setup() {
    // Somebody else started the profiler. dir_ and started_ stay unset, so neither End nor the
    // destructor touches that profiler or its files.
    if (IsHeapProfilerRunning()) return {};
    std::string tmpl = TempBase() + "/bm-heap-profile-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return kit::ErrnoError("directory for heap profiles", errno);
    dir_ = tmpl;
    HeapProfilerStart((dir_ + "/heap").c_str());
    started_ = true;
    return {};
  }
  // Nothing to start per interval: the profiler has been running since Setup, and End takes a
  // snapshot without resetting it.
  kit::Error Begin() override { return {}; }
  kit::Result<std::string> End() override {
    char* text = GetHeapProfile();
    if (text == nullptr) return kit::Error("the heap profiler gave no profile");
    std::string bytes(text);
    // GetHeapProfile returns a malloc'ed string that the caller owns; it was copied just above.
    free(text);
    if (!dir_.empty()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir_, ec)) fs::remove(entry.path(), ec);
    }
    return bytes;
  }

 private:
  std::string dir_;
  bool started_ = false;
};

// Waits for `d` or the closing of `stop`; false when stopped.
bool Wait(kit::Clock& clock, kit::Duration d, kit::Chan<kit::Unit>* stop) {
  std::shared_ptr<kit::Timer> timer = clock.NewTimer(d);
  // Without a stop channel only the timer can end the wait, so Profile then returns only on an
  // error.
  if (stop == nullptr) {
    (void)timer->C().Recv();
    return true;
  }
  bool fired = false;
  kit::Select sel;
  sel.Recv<kit::WallTime>(timer->C(), [&](std::optional<kit::WallTime>) { fired = true; });
  sel.Recv<kit::Unit>(*stop, nullptr);
  sel.Wait();
  // Stopped early, the timer is still pending and is cancelled here.
  if (!fired) timer->Stop();
  return fired;
}

}  // namespace

bool HeapProfileAvailable() {
  // Profile needs all four functions, so one that did not resolve rules out heap profiles.
  return HeapProfilerStart != nullptr && HeapProfilerStop != nullptr && IsHeapProfilerRunning != nullptr &&
         GetHeapProfile != nullptr;
}

kit::Error Profile(ProfileClient& client, uint64_t host, std::string_view agent, std::string_view option,
                   kit::Chan<kit::Unit>* stop, kit::Clock& clock) {
  size_t slash = option.find('/');
  // Exactly one slash is accepted: "cpu/10s" splits into "cpu" and "10s", while "cpu" and
  // "cpu/10s/x" are refused.
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return kit::Errorf("prof: option '%s' isn't type/duration", option);
  }
  std::string type(option.substr(0, slash));
  auto interval = kit::ParseDuration(option.substr(slash + 1));
  if (!interval) return kit::Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  // A zero interval would make the loop below capture and send without pause.
  if (*interval <= kit::Duration::zero()) {
    return kit::Errorf("prof: bad duration in option '%s': %s", option, "the interval must be positive");
  }

  std::unique_ptr<Capture> capture;
  if (type == "cpu") {
    capture = std::make_unique<CpuCapture>();
  } else if (type == "heap" && HeapProfileAvailable()) {
    auto heap = std::make_unique<HeapCapture>();
    if (kit::Error err = heap->Setup()) return kit::Errorf("prof: error starting heap profile: %v", err);
    capture = std::move(heap);
  } else {
    return kit::Errorf("prof: bad profile type in option '%s'", option);
  }

  log::Printf("will send %s profile every %v", type, *interval);
  for (;;) {
    // A failed start ends profiling for good, whereas a failed End or send below costs only that
    // interval's profile.
    if (kit::Error err = capture->Begin()) return kit::Errorf("prof: error starting CPU profile: %v", err);
    if (!Wait(clock, *interval, stop)) return {};
    kit::Result<std::string> bytes = capture->End();
    if (!bytes) {
      log::Warnf("error sending %s profile: %v", type, bytes.error());
      continue;
    }
    // The next Begin waits for this call to return, so a CPU profile does not cover the time spent
    // sending the previous one.
    api_client::ApiResult res = client.SendProfile(host, agent, type, *bytes);
    if (res.error) {
      log::Warnf("error sending %s profile: %v", type, res.error);
    } else {
      log::Printf("sent %s profile", type);
    }
  }
}

}  // namespace bm::prof
