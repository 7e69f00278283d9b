#include "common/link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/telemetry/telemetry.h"
#include "kit/fmt.h"
#include "kit/scope.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace bm::common {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr auto kDialTimeout = std::chrono::milliseconds(100);
// One WARN line per this many failed accepts or dials (at least a minute of retries).
constexpr std::uint32_t kFailuresPerWarning = 240;

// Starts a task of the link through the agent's runner, else supervised with
// the runner's default limits.
void StartTask(const LinkEnv& env, std::function<void()> task) {
  if (env.start_task) {
    env.start_task(std::move(task));
  } else {
    robustly::Go(std::move(task));
  }
}

// A signal that any task may fire any number of times; the first firing
// closes its channel.
class MultiClose {
 public:
  explicit MultiClose(std::string name) : name_(std::move(name)) {}
  void Fire() {
    if (exiting_.fetch_add(1) == 0) ch_->Close();
  }
  bool Fired() const { return exiting_.load() != 0; }
  kit::Chan<kit::Unit>& ch() { return *ch_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  kit::ChanPtr<kit::Unit> ch_ = kit::MakeChan<kit::Unit>(0);
  std::atomic<std::uint32_t> exiting_{0};
};

// A count of runs in progress that a task can wait to fall to 0.
class RunCount {
 public:
  void Add(int n) {
    std::lock_guard<std::mutex> g(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> g(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A flag that a task can wait for.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> g(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

void CloseConnOnce(std::shared_ptr<npipe::PipeConn>& slot) {
  if (slot) {
    (void)slot->Close();
    slot.reset();
  }
}

// Creates dir and its missing parents with mode 0755.
kit::Error MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return kit::ErrnoError("mkdir " + partial.string(), errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return kit::ErrnoError("stat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return kit::Error("mkdir " + dir.string() + ": not a directory", ENOTDIR);
  return {};
}

// The state of one running link. Shared by its task, its exit watcher and its
// handler runs; `guard` serialises the connection slots, the restart signal
// and the handler list.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string checkin_name, bool active, std::vector<CommFunc> handlers, LinkEnv env,
       AgentLink chans)
      : path_(std::move(path)),
        checkin_name_(std::move(checkin_name)),
        active_(active),
        env_(std::move(env)),
        clock_(env_.clock ? *env_.clock : kit::SystemClock()),
        chans_(std::move(chans)),
        handlers_(std::move(handlers)) {}

  // The link's task.
  void Run() {
    Checkin("Started");
    exiting_ = std::make_shared<MultiClose>(active_ ? "intActive" : "intPassive");
    struct OnReturn {
      Link* link;
      ~OnReturn() {
        link->exiting_->Fire();
        link->Checkin("Exited");
        link->returned_.Set();
      }
    } on_return{this};
    if (active_) {
      ActiveLoop();
    } else {
      PassiveLoop();
    }
  }

 private:
  void Checkin(const char* status) {
    if (!checkin_name_.empty() && env_.checkin) env_.checkin(checkin_name_, status);
  }

  // Every task of the link is started like the link's own: supervised, so
  // that a panic of a handler runs that handler again on its connection
  // instead of ending the process.
  void Start(std::function<void()> task) const { StartTask(env_, std::move(task)); }

  void StartWatcher() {
    Start([self = shared_from_this()] { self->Watch(); });
  }

  void PassiveLoop() {
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (dir.empty() || dir == "." || dir.string().ends_with('/') || dir.string().ends_with('\\')) {
      log::Fatalln("invalid socket path", path_);
    }
    // The pipe lives in the abstract socket namespace, so nothing of ours can
    // be left at the path; only a socket file found there is taken for a
    // leftover and removed. Otherwise the run directory is made for the peer.
    struct stat st;
    bool removed = ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path_.c_str()) == 0;
    if (!removed) {
      if (kit::Error e = MakeDirs(dir)) log::Fatalln("error creating run dir:", e);
    }
    auto name = ResolvePipeName(path_);
    if (!name.ok()) log::Fatalln(name.error());
    auto listener = npipe::Listen(*name);
    if (!listener.ok()) log::Fatalln(listener.error());
    listener_ = std::shared_ptr<npipe::PipeListener>(std::move(*listener));
    kit::ScopeExit close_listener([l = listener_.get()] { (void)l->Close(); });

    restart_ = std::make_shared<MultiClose>("restartPassive");
    StartWatcher();

    while (!exiting_->Fired()) {
      {
        std::lock_guard<std::mutex> g(guard_);
        previous_ = std::move(current_);
        current_.reset();
        running_.Add(1);  // the pending accept
      }
      auto accepted = listener_->Accept();
      kit::Error failure;
      {
        std::lock_guard<std::mutex> g(guard_);
        running_.Done();
        if (!accepted.ok()) {
          failure = accepted.error();
        } else if (!*accepted) {
          failure = kit::Error("no connection");
        } else if (exiting_->Fired()) {
          (void)(*accepted)->Close();
        } else {
          current_ = std::move(*accepted);
        }
        // The connection in use is replaced: its handlers are told to stop
        // as well as losing their connection.
        if (previous_) restart_->Fire();
        CloseConnOnce(previous_);
      }
      running_.Wait();
      Compact();
      if (exiting_->Fired()) break;
      Serve(failure, "error accepting connection:", "restartPassive2");
    }
  }

  void ActiveLoop() {
    auto name = ResolvePipeName(path_);
    if (!name.ok()) log::Fatalln("error resolving address:", path_, name.error());
    restart_ = std::make_shared<MultiClose>("restartActive");
    StartWatcher();
    for (;;) {
      running_.Wait();
      Compact();
      kit::Error failure;
      {
        std::lock_guard<std::mutex> g(guard_);
        CloseConnOnce(current_);
        restart_->Fire();
        if (!exiting_->Fired()) {
          auto conn = npipe::DialTimeout(*name, kDialTimeout, clock_);
          if (conn.ok()) {
            current_ = std::move(*conn);
          } else {
            failure = conn.error();
          }
        }
      }
      if (exiting_->Fired()) break;
      Serve(failure, "error dialing connection:", "restartActive2");
    }
  }

  // After an accept or dial: on failure report it and pause, else start the
  // handlers on the new connection.
  void Serve(const kit::Error& failure, const char* what, const char* restart_name) {
    if (failure) {
      Checkin("Error");
      if (++failures_ % kFailuresPerWarning == 0) log::Warnln(what, failure);
      clock_.Sleep(kRetryPause);
      return;
    }
    Checkin("OK");
    std::lock_guard<std::mutex> g(guard_);
    if (current_ && !exiting_->Fired()) StartHandlers(restart_name);
  }

  // Removes the slots of finished handlers (no handler runs now); with none
  // left the link ends.
  void Compact() {
    std::lock_guard<std::mutex> g(guard_);
    std::erase_if(handlers_, [](const CommFunc& f) { return !f; });
    if (handlers_.empty()) exiting_->Fire();
  }

  // Caller holds guard_.
  void StartHandlers(const char* restart_name) {
    restart_ = std::make_shared<MultiClose>(restart_name);
    for (size_t slot = 0; slot < handlers_.size(); slot++) {
      if (!handlers_[slot]) continue;
      running_.Add(1);
      // A panic of the handler leaves HandlerRun before its bookkeeping, so
      // the handler's run again still counts once in running_.
      Start([self = shared_from_this(), slot, fn = handlers_[slot], conn = current_, restart = restart_] {
        self->HandlerRun(slot, fn, conn, restart);
      });
    }
  }

  void HandlerRun(size_t slot, const CommFunc& fn, const std::shared_ptr<npipe::PipeConn>& conn,
                  const std::shared_ptr<MultiClose>& restart) {
    CommFuncExitcode code = fn(*conn, restart->ch());
    {
      std::lock_guard<std::mutex> g(guard_);
      if (code == CommDone) {
        handlers_[slot] = nullptr;
        bool all_done = std::all_of(handlers_.begin(), handlers_.end(), [](const CommFunc& f) { return !f; });
        if (!active_ && all_done) exiting_->Fire();
      } else {
        (void)conn->Close();
        restart->Fire();
        if (code != CommRestart) exiting_->Fire();
      }
    }
    running_.Done();
  }

  void Watch() {
    bool requested = false;
    kit::Select sel;
    sel.Recv<bool>(*chans_.exit_request, [&](std::optional<bool>) { requested = true; });
    sel.Recv<kit::Unit>(exiting_->ch());
    sel.Wait();
    if (requested) exiting_->Fire();
    {
      std::lock_guard<std::mutex> g(guard_);
      if (listener_) (void)listener_->Close();  // a pending accept returns
      CloseConnOnce(current_);
      CloseConnOnce(previous_);
      restart_->Fire();
    }
    running_.Wait();
    returned_.Wait();
    chans_.exit_completed->Close();
  }

  const std::string path_;
  const std::string checkin_name_;
  const bool active_;
  const LinkEnv env_;
  kit::Clock& clock_;
  const AgentLink chans_;

  std::shared_ptr<MultiClose> exiting_;
  std::shared_ptr<npipe::PipeListener> listener_;
  RunCount running_;
  Latch returned_;
  std::uint32_t failures_ = 0;  // over the life of the loop, never reset

  std::mutex guard_;
  std::vector<CommFunc> handlers_;  // an empty slot: the handler is done for good
  std::shared_ptr<MultiClose> restart_;
  std::shared_ptr<npipe::PipeConn> current_;
  std::shared_ptr<npipe::PipeConn> previous_;
};

}  // namespace

kit::Result<std::string> ResolvePipeName(const std::string& socket_path) {
  size_t b = socket_path.find_first_not_of(" \t\n\v\f\r");
  size_t e = socket_path.find_last_not_of(" \t\n\v\f\r");
  std::string_view trimmed =
      b == std::string::npos ? std::string_view() : std::string_view(socket_path).substr(b, e - b + 1);
  std::string name = core::telemetry::ScrubMetricNameComponent(trimmed);
  if (name.empty() || name.find('?') != std::string::npos) return kit::Error("invalid socket name");
  return std::string(npipe::kPipePrefix) + name;
}

AgentLink ConnectAgents(const std::string& socket_path, const std::string& checkin_name, bool active,
                        std::vector<CommFunc> handlers, LinkEnv env) {
  AgentLink chans{kit::MakeChan<bool>(0), kit::MakeChan<bool>(0)};
  if (handlers.empty()) {
    chans.exit_completed->Close();
    return chans;
  }
  auto link = std::make_shared<Link>(socket_path, checkin_name, active, std::move(handlers), env, chans);
  StartTask(env, [link] { link->Run(); });
  return chans;
}

CommFunc GetMetricAgentDataSenderFunc(kit::ChanPtr<MetricAgentData> server_info) {
  return [server_info](npipe::PipeConn& conn, kit::Chan<kit::Unit>& restart) -> CommFuncExitcode {
    RecordWriter writer(conn);  // a new connection starts with the record's description
    for (;;) {
      bool restarted = false;
      std::optional<MetricAgentData> record;
      kit::Select sel;
      sel.Recv<kit::Unit>(restart, [&](std::optional<kit::Unit>) { restarted = true; });
      sel.Recv<MetricAgentData>(*server_info, [&](std::optional<MetricAgentData> v) { record = std::move(v); });
      sel.Wait();
      if (restarted) return CommRestart;
      if (!record) return CommExit;  // server_info closed
      if (kit::Error err = writer.Write(*record)) {
        log::Warnln("error encoding attr:", err);
        return CommRestart;
      }
    }
  };
}

// ---- RecordReader ----

kit::Error RecordReader::Fill(bool inside) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  npipe::IoResult r = conn_.Read(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (r.err) {
    if (npipe::IsEof(r.err) && (inside || end_ > 0)) return kit::Error("record stream: connection ended inside a message");
    return r.err;
  }
  end_ += r.n;
  return {};
}

kit::Error RecordReader::NextMessage() {
  if (msg_.capacity() > (size_t{1} << 20)) Bytes().swap(msg_);  // let a huge message's memory go
  msg_.clear();
  MessageHeader h;
  for (;;) {
    auto parsed = ParseMessageHeader(std::span<const std::uint8_t>(buf_.data() + start_, end_ - start_),
                                     decoder_.limits());
    if (!parsed.ok()) return parsed.error();
    if (*parsed) {
      h = **parsed;
      break;
    }
    if (kit::Error e = Fill(false)) return e;
  }
  start_ += h.header_bytes;
  // The buffer grows with the bytes that arrive, never ahead of them.
  while (msg_.size() < h.length) {
    if (start_ == end_) {
      if (kit::Error e = Fill(true)) return e;
    }
    size_t take = std::min(end_ - start_, h.length - msg_.size());
    if (msg_.capacity() < msg_.size() + take) {
      msg_.reserve(std::min(h.length, std::max({msg_.capacity() * 2, msg_.size() + take, size_t{64} << 10})));
    }
    msg_.insert(msg_.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                buf_.begin() + static_cast<std::ptrdiff_t>(start_ + take));
    start_ += take;
  }
  return {};
}

}  // namespace bm::common
