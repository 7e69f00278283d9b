/*
 * Records the latest status of each named worker in a mutex-guarded table and hands out handles
 * that report into it. A handle's report takes the handle's mutex, then the table's, stores the
 * entry and passes the stored word to the subscriber. Once a handle has reported its exit it
 * refuses further reports, while direct calls to the table's update are not refused.
 */
#include "checkin/checkin.h"

#include <exception>
#include <utility>

#include "kit/panic.h"
#include "log/log.h"

namespace bm::checkin {
namespace {

class Handle final : public State {
 public:
  Handle(Table& table, std::string name) : table_(table), name_(std::move(name)) {}

  kit::Error CondOk(bool ok) override { return ok ? Ok() : Error(""); }
  kit::Error Error(std::string_view text) override { return Report(kError, text); }
  kit::Error Exit() override {
    // Called from a guard while an exception unwinds the worker: the worker
    // failed, and its entry must say so before it says "Exited".
    if (std::uncaught_exceptions() > 0) {
      // An error here means the handle had already exited; returning it avoids logging a second
      // refusal for the same exit.
      if (kit::Error err = Report(kError, "")) return err;
    }
    return Report(kExited, "");
  }
  std::string Get() override { return table_.Get(name_); }
  const std::string& Name() const override { return name_; }
  kit::Error Ok() override { return Report(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard<std::mutex> g(mu_);
    cb_ = std::move(cb);
  }
  kit::Error Unfinished(std::string_view text) override { return Report(kUnfinished, text); }
  kit::Error Warn(std::string_view text) override { return Report(kWarn, text); }

 private:
  kit::Error Report(std::string_view status, std::string_view text) {
    std::lock_guard<std::mutex> g(mu_);
    // The flag belongs to the handle, not the name, so a new handle for the same name can report
    // again.
    if (exited_) {
      std::string msg = "checkin " + std::string(status) + " for exited " + name_;
      log::Warnf("%s", msg);
      return kit::Error(msg);
    }
    std::string word = table_.Update(name_, status, text);
    // Set before the subscriber runs, so the handle stays closed even if the callback throws.
    if (status == kExited) exited_ = true;
    if (cb_) cb_(word);
    return {};
  }

  Table& table_;
  const std::string name_;
  std::mutex mu_;  // the handle's mutex; taken before the table's
  Callback cb_;
  bool exited_ = false;
};

}  // namespace

ExitGuard::~ExitGuard() {
  if (!state_) return;
  // Destructors are noexcept by default, so a subscriber's exception escaping here would end the
  // process.
  try {
    (void)state_->Exit();
  } catch (...) {
    kit::PanicInfo info = kit::DescribeException(std::current_exception());
    log::Warnf("checkin exit of %s: subscriber failed: %s", state_->Name(), info.value);
  }
}

Table::Table(kit::Clock& clock) : clock_(clock) {}

std::string Table::Update(std::string_view name, std::string_view status, std::string_view event) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tasks_.find(name);
  std::string stored(status);
  // The final word depends on the entry being replaced: "Warn" then an exit stores "ExitedWarn",
  // while "Error" then an exit keeps plain "Exited".
  if (status == kExited) {
    std::string_view prev = it == tasks_.end() ? std::string_view() : std::string_view(it->second.status);
    if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
      stored = kExitedOK;
    } else if (prev == kWarn || prev == kExitedWarn) {
      stored = kExitedWarn;
    }
  }
  if (it == tasks_.end()) it = tasks_.emplace(std::string(name), TaskStatus{}).first;
  // The whole entry is replaced, so an exit with empty text also drops the text of the error
  // before it.
  it->second = TaskStatus{std::string(name), stored, std::string(event), core::ts::Now(clock_)};
  return stored;
}

std::string Table::Get(std::string_view name) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? std::string() : it->second.status;
}

std::vector<TaskStatus> Table::Tasks() {
  // Copies under the lock, so the caller can use the list without holding it.
  std::lock_guard<std::mutex> g(mu_);
  std::vector<TaskStatus> out;
  out.reserve(tasks_.size());
  for (const auto& [name, task] : tasks_) out.push_back(task);
  return out;
}

std::shared_ptr<State> Table::Start(std::string name) {
  log::Debugf("checkin start for %s", name);
  auto state = std::make_shared<Handle>(*this, std::move(name));
  (void)Update(state->Name(), kStarted, "");
  return state;
}

Table& Default() {
  static Table* table = new Table();  // never destroyed: workers may report during exit
  return *table;
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return Default().Update(name, status, event);
}

std::shared_ptr<State> Start(std::string name) { return Default().Start(std::move(name)); }

}  // namespace bm::checkin
