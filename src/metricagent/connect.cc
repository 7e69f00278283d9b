/*
 * Obtains a database session in repeated passes. Each pass may fetch credentials, may exchange
 * root credentials for a monitoring user, tries to connect and reports the outcome to the API.
 * With remote configuration a failed pass leads to another after a wait, until a session exists or
 * the caller cancels; without it the first failure ends the process. The shorter ConnectToDB
 * gathers the process-wide settings into a ConnectEnv and calls the other, which runs one Loop
 * holding the credentials and the attempt count between passes.
 */
#include "metricagent/connect.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/errlogger.h"
#include "common/fatal.h"
#include "common/variations.h"
#include "core/ts/ts.h"
#include "core/uptime/uptime.h"
#include "dbagent/dbagent.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "metricagent/metricagent.h"

namespace bm::metricagent {

namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

constexpr int kExitNoDatabase = 2;
// Seconds since the server started, limit included: 300 is still quiet, 301 is not.
constexpr uint32_t kQuietUptime = 300;
// A credentials file is a handful of keys; anything this large is not one.
constexpr std::streamsize kMaxCredentialsFile = 1 << 20;

// A missing key and an empty value look the same to callers.
std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

// Reads the file's JSON object of texts over `into`; "empty" when nothing is
// there afterwards. `into` is left as it was on any error.
kit::Error ReadCredentialsFile(const std::string& path, Credentials& into) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::ErrnoError("open " + path, errno);
  // One byte more than the limit is requested, so an oversized file shows itself without being
  // read whole. A shorter file sets eof and fail but not bad, which is why only bad() counts as a
  // read error.
  std::string bytes(static_cast<size_t>(kMaxCredentialsFile) + 1, '\0');
  in.read(bytes.data(), kMaxCredentialsFile + 1);
  if (in.bad()) return kit::ErrnoError("read " + path, errno);
  if (in.gcount() > kMaxCredentialsFile) return kit::Error("file larger than 1 MiB");
  bytes.resize(static_cast<size_t>(in.gcount()));
  // The last argument turns exceptions off; bad input comes back as a discarded value instead.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return kit::Error("invalid JSON");
  if (!doc.is_object()) return kit::Error("not a JSON object");
  // Starts from the earlier values, so a key no longer in the file keeps its old one: {user: a,
  // password: x} with a file holding only password y gives {user: a, password: y}. Working on a
  // copy is what keeps `into` unchanged when a later key fails.
  Credentials read = into;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) {
      read[key] = "";
    } else if (value.is_string()) {
      read[key] = value.get<std::string>();
    } else {
      return kit::Errorf("value of %q is not a string", key);
    }
  }
  if (read.empty()) return kit::Error("empty");
  into = std::move(read);
  return {};
}

// Serves a single ConnectToDB call. It keeps references to the connector, the cancel channel and
// the environment, so these must outlive Run.
class Loop {
 public:
  Loop(Connector& connector, const Credentials* defaults, kit::Chan<int>& cancel, const ConnectEnv& env)
      : connector_(connector),
        defaults_(defaults),
        cancel_(cancel),
        env_(env),
        errors_("ConnectToDB:", std::chrono::minutes(10), /*sticky=*/true, *env.clock) {}

  ConnectResult Run() {
    // Passes reports through `state_`, so it has to be set first. The inner block destroys the
    // guard before the first check-in is told of the session.
    state_ = env_.checkins->Start("connectToDB");
    ConnectResult result;
    {
      checkin::ExitGuard exit(state_);
      result = Passes();
    }
    if (result.session && env_.first_checkin) env_.first_checkin->Connected();
    return result;
  }

 private:
  ConnectResult Passes() {
    for (;;) {
      // `attempt_` is still -1 in the first pass, so only a repeated pass marks the feature as
      // needing set-up.
      if (attempt_ >= 0) {
        (void)state_->Unfinished("");
        env_.db_feature->SetStateExtra(ServiceState::SetupRequired, ServiceStateSeverity::Error,
                                       "Can't connect to DB; check credentials");
      }
      // Fetch returns false only on cancel; the caller then gets a result without a session.
      if (env_.fetch_config && !Fetch()) return {};
      // Fetched credentials win over the caller's defaults, and with neither the connector is
      // tried with an empty set.
      Credentials creds = !holder_.empty() ? holder_ : defaults_ ? *defaults_ : Credentials{};

      // A failed set-up starts the next pass. Only a fetch waits before it, so
      // without remote configuration it ends the process as a failed
      // connection does, rather than logging in again at once, for ever.
      if (Get(creds, "source") != "environment" && Get(creds, "root") == "true") {
        auto monitoring = connector_.SetupUser(creds, env_.binding);
        if (!monitoring.ok()) {
          log::Warnln(monitoring.error());
          SendAssert(false, kit::Sprintf("Could not setup monitoring-user using provided root credentials: %s",
                                         monitoring.error()));
          if (!env_.fetch_config) CannotConnect(creds, monitoring.error());
          continue;
        }
        // The monitoring user is used only after the API has stored it. Until then `creds` keeps
        // the root credentials, and a failure here starts a new pass.
        auto r = env_.api->Hosts.SetCredentials(env_.host_id, connector_.HostType(), *monitoring);
        if (r.error || r.status_code() != 200) {
          log::Warnf("error setting monitoring user credentials in the API (http status %d): %s", r.status_code(),
                     r.error);
          if (!env_.fetch_config) {
            CannotConnect(creds, r.error ? r.error : kit::Errorf("HTTP %d storing the monitoring user's credentials",
                                                                 r.status_code()));
          }
          continue;
        }
        creds = *monitoring;
      }

      ConnectResult tried = connector_.TryConnecting(creds, env_.binding);
      if (tried.session) {
        (void)state_->Ok();
        env_.db_feature->SetState(ServiceState::Ok);
        SendAssert(true, "Connected to the database successfully.", /*log_failure=*/false);
        return tried;
      }
      // CannotConnect doesn't return, so the lines below run only with remote configuration.
      if (!env_.fetch_config) CannotConnect(creds, tried.error);
      // Early on the server may still be starting: stay quiet unless someone
      // gave us credentials that did not work.
      if (env_.uptime() <= kQuietUptime && (holder_.empty() || Get(holder_, "source") == "environment")) continue;
      // At 120 seconds of uptime a failure without fetched credentials sends nothing, while one
      // with credentials from a file does.
      SendAssert(false, !holder_.empty()
                            ? kit::Sprintf("Could not connect to database using provided %s credentials: %s",
                                           Get(holder_, "source"), tried.error.message())
                            : std::string("Did not find any credentials for connecting to the database."));
    }
  }

  [[noreturn]] void CannotConnect(const Credentials& creds, const kit::Error& err) {
    common::Fatalf(kExitNoDatabase, "cannot connect to db @ {%s} + {%s} : %v", common::LoggingDSN(creds), env_.binding,
                   err);
  }

  // One pass's fetch; false when cancelled.
  bool Fetch() {
    // A 404 or 200 that came with an error ends the fetch at the next turn with `holder_` empty,
    // so the pass goes on with the defaults. Any other status, or no response, waits and asks
    // again.
    std::optional<int> last_status;
    for (;;) {
      if (last_status && (*last_status == 404 || *last_status == 200)) return true;
      // Waits before counting: attempt -1 waits zero, so the very first fetch starts at once, and
      // later ones take their delay from the table.
      if (!Wait(CredentialWait(attempt_))) return false;
      ++attempt_;
      if (!env_.credentials_file.empty()) {
        if (auto err = ReadCredentialsFile(env_.credentials_file, holder_)) {
          log::Warnf("error reading from json credentials file %q: %v", env_.credentials_file, err);
          // An unreadable file is tried again within the same pass, after the next wait, and
          // `holder_` keeps its earlier content.
          continue;
        }
        // Set after the read, so it replaces a "source" key in the file itself.
        holder_["source"] = "file";
        return true;
      }
      auto r = env_.api->Hosts.GetCredentials(env_.host_id, connector_.HostType());
      last_status = r.response ? std::optional<int>(r.response->status_code) : std::nullopt;
      if (r.error) {
        // Dropped so that credentials from an earlier pass aren't used again after a failed fetch.
        holder_.clear();
        errors_.Update(r.response ? kit::Errorf("HTTP %d can't get credentials: %s", r.response->status_code,
                                                r.error.message())
                                  : r.error);
        continue;
      }
      if (r.value.empty()) {
        holder_.clear();
        return true;
      }
      holder_ = std::move(r.value);
      // This value steers the pass: "environment" skips the root set-up and keeps early failures
      // quiet.
      holder_["source"] = r.response ? r.response->headers.Get("X-Bm-Meta-Credential-Type") : "";
      holder_["source_db"] = Get(holder_, "db");
      return true;
    }
  }

  // False when cancel fired first.
  bool Wait(kit::Duration d) {
    // The handler ignores what it receives, so whatever completes the receive on the cancel
    // channel counts as a cancel.
    auto timer = env_.clock->NewTimer(d);
    bool cancelled = false;
    kit::Select sel;
    sel.Recv<int>(cancel_, [&](std::optional<int>) { cancelled = true; });
    sel.Recv<kit::WallTime>(timer->C());
    sel.Wait();
    timer->Stop();
    return !cancelled;
  }

  // Best effort: a failure to send is logged at most and never changes the course of the
  // connection.
  void SendAssert(bool passed, const std::string& message, bool log_failure = true) {
    api_client::Assert a;
    a.host = env_.host_id;
    a.check_ts = core::ts::Now(*env_.clock);
    a.condition = "agent.db.connection";
    a.severity = "warn";
    a.passed = passed;
    a.message = message;
    auto r = env_.api->Asserts.Create({a});
    if (r.error && log_failure) log::Warnln("error sending connection assert:", r.error);
  }

  Connector& connector_;
  // May be null when the caller has no defaults.
  const Credentials* defaults_;
  kit::Chan<int>& cancel_;
  const ConnectEnv& env_;
  common::ErrLogger errors_;
  std::shared_ptr<checkin::State> state_;
  Credentials holder_;
  // Raised by Fetch alone, so without remote configuration it stays at -1.
  int attempt_ = -1;
};

}  // namespace

// Only the first call starts the check-in; later sessions find `connected_` set and return. The
// mutex makes this hold for concurrent callers too.
void FirstConnectionCheckin::Connected() {
  std::lock_guard<std::mutex> g(mu_);
  if (connected_) return;
  connected_ = true;
  if (send_) task_ = kit::Task(send_, kit::Task::Panics::EndProcess);
}

// Joins with the mutex held, so a concurrent Connected() blocks until the check-in is done, and
// `send_` must not call back into this object.
void FirstConnectionCheckin::Wait() {
  std::lock_guard<std::mutex> g(mu_);
  task_.Join();
}

// Past the end the last entry repeats: with a table of three, attempts 0 to 4 use entries 0, 1, 2,
// 2, 2.
kit::Duration CredentialWait(int attempt) {
  if (attempt < 0) return kit::Duration(0);
  constexpr int n = static_cast<int>(std::size(kCredentialWaits));
  return std::chrono::seconds(kCredentialWaits[attempt < n ? attempt : n - 1]);
}

ConnectResult ConnectToDB(Connector& connector, const Credentials* defaults, kit::Chan<int>& cancel,
                          const ConnectEnv& env) {
  return Loop(connector, defaults, cancel, env).Run();
}

std::function<void()> ProcessCheckin() {
  // The host id is read when the check-in goes out: the owner may be made
  // before the options are parsed.
  return [] { checkin::Send(dbagent::HostId); };
}

// ConfigInit must have run, or the API client is still null. Options are copied into `env` here,
// so later changes don't reach a running loop; `env` itself lives until the call returns, as Loop
// requires.
ConnectResult ConnectToDB(Connector& connector, const Credentials* defaults, kit::Chan<int>& cancel,
                          FirstConnectionCheckin& first_checkin) {
  ConnectEnv env;
  env.api = ApiClient().get();
  env.checkins = &checkin::Default();
  env.db_feature = DbFeature().get();
  env.first_checkin = &first_checkin;
  env.uptime = core::uptime::UptimeSeconds;
  env.host_id = dbagent::HostId;
  env.fetch_config = FetchConfig;
  env.credentials_file = CredentialsFile;
  env.binding = Binding;
  return ConnectToDB(connector, defaults, cancel, env);
}

}  // namespace bm::metricagent
