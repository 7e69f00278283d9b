// Liveness of the agent's workers. Every long-running worker records how its
// latest pass went under its own name in one process-wide table, the check-in
// table; the check-in loop sends that table once a minute to the service.
//
// A worker's shape:
//   auto state = checkin::Start("getStatus");   // records "Started"
//   checkin::ExitGuard exit(state);             // "Exited" on every way out
//   ... each pass: state->Ok() / state->Warn(text) / state->Error(text) ...
//
// Reports after "Exited" are refused with an error value (and logged), never
// thrown, so a guard that runs while an exception unwinds the worker cannot
// raise a second one.
//
// Threads and locks: everything may be called from any thread. Each handle has
// a mutex, held while its report is stored (the table's mutex is taken inside
// it) and while its subscriber runs; the table's mutex is never held across a
// network call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace bm::checkin {

// The status words, as the service receives them.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Called with the word the table stored for each report of a handle
// ("ExitedOK", "ExitedWarn" or "Exited" for an exit, never the bare word).
// Runs in the reporting thread while the handle's mutex is held: it must not
// report through the same handle, and may take only locks ordered after it
// (the feature registry's).
using Callback = std::function<void(const std::string& word)>;

// A worker's check-in handle. The report operations return an error, and
// store nothing, once the handle has reported "Exited"; the refusal is also
// logged at WARN, so callers may ignore it.
class State {
 public:
  virtual ~State() = default;
  // Ok() when `ok`, else Error("").
  virtual kit::Error CondOk(bool ok) = 0;
  virtual kit::Error Error(std::string_view text) = 0;
  // The worker's last report: "Exited", stored as "ExitedOK" after "OK" or
  // "Started", "ExitedWarn" after "Warn", else "Exited". Called while an
  // exception unwinds the calling thread, it reports "Error" first (so the
  // worker ends as "Exited").
  virtual kit::Error Exit() = 0;
  // The word the table holds for this handle's name ("" when none).
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual kit::Error Ok() = 0;
  // Replaces the one subscriber slot (an empty callback clears it).
  virtual void Subscribe(Callback cb) = 0;
  virtual kit::Error Unfinished(std::string_view text) = 0;
  virtual kit::Error Warn(std::string_view text) = 0;
};

// Reports Exit when it goes out of scope, on every way out of the worker.
// Never throws: a subscriber's exception is logged and dropped.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
};

class Client;  // checkin/send.h

// One entry of the check-in table.
struct TaskStatus {
  std::string name;
  std::string status;
  std::string event;  // the text of the latest report
  core::ts::Ts ts = 0;
};

// The check-in table. The process has one (Default()); tests make their own.
class Table {
 public:
  // `clock` stamps the reports and must outlive the table.
  explicit Table(kit::Clock& clock = kit::SystemClock());
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Replaces the entry of `name` and returns the word stored: `status`, but
  // "Exited" becomes "ExitedOK" after nothing, "OK", "Started" or "ExitedOK",
  // "ExitedWarn" after "Warn" or "ExitedWarn", and stays "Exited" otherwise.
  std::string Update(std::string_view name, std::string_view status, std::string_view event);

  // The stored word of `name`; "" when there is no entry.
  std::string Get(std::string_view name);
  // Every entry, in name order.
  std::vector<TaskStatus> Tasks();

  // A new handle for `name` whose entry now reads "Started" (a worker run
  // again by its supervisor starts over this way). The handle refers to the
  // table, which must outlive it.
  std::shared_ptr<State> Start(std::string name);

  kit::Clock& clock() { return clock_; }

  // The sender (checkin/send.h). Setup fills the agent's identity (process
  // id, `version`, start time, and as "sha" the last blank-separated word of
  // `build` when a blank stands past its first byte) and keeps the client;
  // it is called once, before any Send.
  void Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<Client> client);
  // One check-in of the whole table; logs the outcome, never retries. Any
  // thread; the table's mutex is released before the network call.
  void Send(uint64_t host);
  // Sends at its first tick, then at each host's own second of every minute
  // (NextDue); returns when `ticks` is closed.
  void SendLoop(uint64_t host, kit::Chan<kit::WallTime>& ticks);

 private:
  kit::Clock& clock_;
  std::mutex mu_;  // the check-in mutex
  std::map<std::string, TaskStatus, std::less<>> tasks_;
  // The identity part of every check-in.
  int64_t pid_ = 0;
  std::string version_;
  core::ts::Ts started_ = 0;
  std::string sha_;
  std::string agent_;
  std::shared_ptr<Client> client_;
};

// The process-wide table.
Table& Default();

// Update, Start, Setup, Send and SendLoop on the process-wide table.
std::string Update(std::string_view name, std::string_view status, std::string_view event);
std::shared_ptr<State> Start(std::string name);
void Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<Client> client);
void Send(uint64_t host);
void SendLoop(uint64_t host, kit::Chan<kit::WallTime>& ticks);

// For a worker recorded in the table by name only: "Started" when made,
// "Exited" on every way out.
class NamedGuard {
 public:
  explicit NamedGuard(std::string name) : name_(std::move(name)) { Update(name_, kStarted, ""); }
  ~NamedGuard() { Update(name_, kExited, ""); }
  NamedGuard(const NamedGuard&) = delete;
  NamedGuard& operator=(const NamedGuard&) = delete;

 private:
  std::string name_;
};

}  // namespace bm::checkin
