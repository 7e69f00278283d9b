#include "afd/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "kit/fmt.h"
#include "kit/task.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace bm::afd::tracker {

namespace {

// The event in source-like notation, for the one DEBUG line that shows a whole record.
std::string RecordText(const Event& e) {
  return kit::Sprintf(
      "api_client.Event{Start:%d, UUID:%q, Host:%d, Type:%q, Category:%q, Group:%q, Metric:%q, Duration:%v, "
      "Level:%q, Score:%v, Digest:%d, Message:%q, Meta:%q, Action:%q, Alert:%d, Internal:%t, Resolved:%t}",
      e.start, e.uuid, e.host, e.type, e.category, e.group, e.metric, e.duration, e.level, e.score, e.digest,
      e.message, e.meta, e.action, e.alert, e.internal, e.resolved);
}

kit::WallTime StartTime(const Event& e) { return kit::WallTime(std::chrono::seconds(e.start)); }

kit::WallTime ModTime(const struct stat& st) {
  return kit::WallTime(std::chrono::duration_cast<kit::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

kit::Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError("write " + path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The whole of a small regular file. Links are not followed and nothing but
// a regular file is opened for good, so a name planted in the shared
// directory can neither make us read elsewhere nor block us (a FIFO).
kit::Result<std::string> ReadFaultFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kit::ErrnoError("open " + path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return kit::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return kit::Error("read " + path + ": not a regular file");
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError("read " + path, errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxFaultFileSize) {
      return kit::Errorf("read %s: larger than %d bytes", path, kMaxFaultFileSize);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The directory's entry names, sorted.
kit::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return kit::ErrnoError("open " + dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return kit::ErrnoError("readdirent " + dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

kit::Result<Event> DecodeFaultFile(std::string_view bytes) { return api_client::EventFromJson(bytes); }

std::string Tracker::FaultPath(std::string_view uuid) const {
  return (std::filesystem::path(NotifyDir) / kit::Sprintf(FaultFileName, uuid)).string();
}

namespace {

using SubPtr = std::shared_ptr<core::polytick::Subscriber>;

// One of the two tasks: supervised, under its own check-in state; when its
// body ends for good it ends the other task and leaves the ticker.
void StartTask(std::string checkin_name, SubPtr own, SubPtr other,
               std::function<void(kit::Chan<Tick>&, checkin::State&)> body) {
  kit::Go([checkin_name = std::move(checkin_name), own, other, body = std::move(body)] {
    robustly::Run([&] {
      auto state = checkin::Start(checkin_name);
      checkin::ExitGuard exit(state);
      body(own->C(), *state);
    });
    other->Nuke();
    own->Unsubscribe();
  });
}

}  // namespace

void Tracker::Start(std::unique_ptr<core::polytick::Subscriber> record_sub,
                    std::unique_ptr<core::polytick::Subscriber> detect_sub, kit::ChanPtr<Event> faults_to_send,
                    kit::ChanPtr<Event> faults_received) {
  SubPtr record(std::move(record_sub));
  SubPtr detect(std::move(detect_sub));
  subs_ = detect;
  auto self = shared_from_this();
  StartTask("tracker.recordFaults", record, detect, [self, faults_to_send](kit::Chan<Tick>& ticks, checkin::State& s) {
    self->RecordFaults(ticks, *faults_to_send, s);
  });
  StartTask("tracker.detectFaults", detect, record, [self, faults_received](kit::Chan<Tick>& ticks, checkin::State& s) {
    self->DetectFaults(ticks, *faults_received, s);
  });
}

void Tracker::Stop() {
  if (subs_) subs_->Nuke();
}

void Tracker::RecordFaults(kit::Chan<Tick>& ticks, kit::Chan<Event>& faults, checkin::State& state) {
  std::optional<kit::WallTime> last_tick;  // before the first tick no event is too old
  bool done = false;
  while (!done) {
    kit::Select sel;
    sel.Recv<Tick>(ticks, [&](std::optional<Tick> t) {
      if (!t) {
        done = true;
        return;
      }
      last_tick = *t;
      (void)state.Ok();
    });
    sel.Recv<Event>(faults, [&](std::optional<Event> e) {
      if (!e) {
        done = true;
        return;
      }
      Record(*e, last_tick);
    });
    sel.Wait();
  }
}

void Tracker::Record(const Event& event, const std::optional<kit::WallTime>& last_tick) {
  if (last_tick && StartTime(event) + Interlude < *last_tick) {
    log::Debugf("fault is too old, ignoring: %s", RecordText(event));
    return;
  }
  std::string path = FaultPath(event.uuid);
  std::string tmp = path + ".tmp";
  auto text = api_client::EventToJson(event);
  if (!text) {
    log::Warnln(kit::Errorf("encode fault %s: %v", event.uuid, text.error()));
    return;
  }
  text->push_back('\n');
  // Truncated, so that a leftover of the same name never keeps trailing bytes;
  // a planted link is refused rather than followed.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    log::Warnln(kit::ErrnoError("open " + tmp, errno));
    return;
  }
  kit::Error err = WriteAll(fd, *text, tmp);
  if (::close(fd) != 0 && !err) err = kit::ErrnoError("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = kit::ErrnoError("rename " + tmp + " " + path, errno);
  }
  if (err) {
    log::Warnln(err);
    // Nothing else would ever remove it: siblings skip temporary names.
    ::unlink(tmp.c_str());
  }
}

void Tracker::DetectFaults(kit::Chan<Tick>& ticks, kit::Chan<Event>& faults, checkin::State& state) {
  while (auto now = ticks.Recv()) Scan(*now, faults, state);
}

void Tracker::Scan(kit::WallTime now, kit::Chan<Event>& faults, checkin::State& state) {
  auto names = ListDir(NotifyDir);
  if (!names) {
    (void)state.Error("");
    log::Warnln(names.error());
    return;
  }
  (void)state.Ok();
  std::set<std::string_view> listed;
  for (const std::string& name : *names) {
    if (!name.ends_with(".fault") || name.find(AgentName) != std::string::npos) continue;
    listed.insert(name);
    auto seen = FaultsSeen.find(name);
    if (seen == FaultsSeen.end()) {
      FaultsSeen.emplace(name, now);
      Acknowledge(name, now, faults);
      continue;
    }
    if (now - seen->second <= kRemoveAfter) continue;
    std::string path = (std::filesystem::path(NotifyDir) / name).string();
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      log::Debugln(kit::ErrnoError("remove " + path, err));
      // A file we may not remove stays known, so that it is passed on only
      // once; it is forgotten when it leaves the directory.
      if (err != ENOENT) continue;
    }
    FaultsSeen.erase(seen);
  }
  // Names that left the directory (removed by a sibling first) are forgotten.
  std::erase_if(FaultsSeen, [&](const auto& entry) { return !listed.contains(entry.first); });
}

void Tracker::Acknowledge(const std::string& name, kit::WallTime now, kit::Chan<Event>& faults) {
  std::string path = (std::filesystem::path(NotifyDir) / name).string();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    log::Warnln(kit::ErrnoError("lstat " + path, errno));
    return;
  }
  if (ModTime(st) < now - Interlude) return;  // too old to pass on; still removed later
  auto bytes = ReadFaultFile(path);
  if (!bytes) {
    log::Warnln(bytes.error());
    return;
  }
  auto event = DecodeFaultFile(*bytes);
  if (!event) {
    log::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, event.error());
    return;
  }
  if (faults.TrySend(*event)) {
    log::Println("acknowledged fault", name);
    return;
  }
  log::Debugln("couldn't send fault notification to channel");
  FaultsSeen.erase(name);  // read again on the next tick
}

}  // namespace bm::afd::tracker
