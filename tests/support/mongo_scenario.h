// A committed MongoDB stand-in scenario, optionally edited, running for one
// test, a session of the agent's client logged in to it, and a worker that
// runs on it in a thread of its own, fed ticks by the test. Header only; link
// mongo_server, mongoclient and nlohmann_json.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kit/chan.h"
#include "kit/clock.h"
#include "mongoclient/mongoclient.h"
#include "support/chan_within.h"
#include "support/mongo_server/mongo_server.h"
#include "support/wait_until.h"

namespace bm::testing {

// Starts the scenario `name` of the committed ones after `edit` changed it.
inline std::unique_ptr<mongo_server::Server> StartScenario(
    const std::string& name, const std::function<void(nlohmann::json&)>& edit = {},
    const mongo_server::Options& options = {}) {
  std::ifstream in(mongo_server::ScenarioPath(name));
  nlohmann::json scenario = nlohmann::json::parse(in);
  if (edit) edit(scenario);
  auto s = mongo_server::Server::StartFromJson(scenario.dump(), mongo_server::ScenarioDir(), options);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Puts a rule in front of the scenario's own, so that it answers first.
inline void AnswerFirst(nlohmann::json& scenario, nlohmann::json rule) {
  scenario["commands"].insert(scenario["commands"].begin(), std::move(rule));
}

// How the scenarios' administrator dials `server`, with `timeout` for the
// connection, the server selection and every reply alike.
inline mongoclient::DialOptions AdminDialOptions(const mongo_server::Server& server, kit::Duration timeout) {
  mongoclient::DialOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(server.port());
  o.database = "admin";
  o.user = "admin";
  o.password = "stand-in-admin";
  o.timeout = timeout;
  return o;
}

// A session of the scenarios' administrator. Its timeout is one that only a
// fault reaches: a test that waits for a timeout on purpose (a server that
// went down) gives a short one.
inline mongoclient::SessionPtr Dial(const mongo_server::Server& server, kit::Duration timeout = kPatience) {
  auto s = mongoclient::Session::Dial(AdminDialOptions(server, timeout));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// A worker body (a poller, a tracker) running in a thread of its own on a
// stand-in server. Ticks go through an unbuffered channel: a send returns
// once the worker has taken the tick, that is once it has dealt with the
// tick before.
class StandInWorker {
 public:
  using Body = std::function<void(const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks)>;

  ~StandInWorker() { Stop(); }

  // Runs `body` on a session of `server`, which it keeps.
  void Start(std::unique_ptr<mongo_server::Server> server, Body body) {
    Stop();
    server_ = std::move(server);
    ASSERT_TRUE(server_);
    session_ = Dial(*server_);
    ASSERT_TRUE(session_);
    Run(std::move(body));
  }
  // Runs `body` again on the same session, with a new tick channel.
  void Run(Body body) {
    Stop();
    ticks_ = kit::MakeChan<kit::WallTime>(0);
    done_ = kit::MakeChan<kit::Unit>(0);
    thread_ = std::thread([this, body = std::move(body), done = done_] {
      body(*session_, *ticks_);
      done->Close();
    });
  }
  // Closes the tick channel and waits until the body has returned.
  void Stop() {
    ticks_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // Closes the tick channel and waits at most `limit` for the body to
  // return. False when it has not: the body still runs, and whatever holds
  // it must be let go before Stop.
  bool StopWithin(kit::Duration limit) {
    ticks_->Close();
    if (!thread_.joinable()) return true;
    kit::RecvStatus status = kit::RecvStatus::kEmpty;
    (void)done_->RecvFor(limit, &status);
    if (status != kit::RecvStatus::kClosed) return false;
    thread_.join();
    return true;
  }
  // False when the worker has ended, or has not taken the tick within the
  // patience (a fault); the tick channel is then closed.
  bool Tick(kit::WallTime t) {
    return SendUnlessEnded(*ticks_, t, [done = done_] { return done->Closed(); });
  }

  mongo_server::Server& server() { return *server_; }

 private:
  std::unique_ptr<mongo_server::Server> server_;
  mongoclient::SessionPtr session_;
  kit::ChanPtr<kit::WallTime> ticks_ = kit::MakeChan<kit::WallTime>(0);
  kit::ChanPtr<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);  // closed when the body returns
  std::thread thread_;
};

}  // namespace bm::testing
