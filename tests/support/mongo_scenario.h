// A committed MongoDB stand-in scenario, optionally edited, running for one
// test, and a session of the agent's client logged in to it. Header only;
// link mongo_server, mongoclient and nlohmann_json.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "mongoclient/mongoclient.h"
#include "support/mongo_server/mongo_server.h"

namespace bm::testing {

// Starts the scenario `name` of the committed ones after `edit` changed it.
inline std::unique_ptr<mongo_server::Server> StartScenario(
    const std::string& name, const std::function<void(nlohmann::json&)>& edit = {}) {
  std::ifstream in(mongo_server::ScenarioPath(name));
  nlohmann::json scenario = nlohmann::json::parse(in);
  if (edit) edit(scenario);
  auto s = mongo_server::Server::StartFromJson(scenario.dump(), mongo_server::ScenarioDir());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Puts a rule in front of the scenario's own, so that it answers first.
inline void AnswerFirst(nlohmann::json& scenario, nlohmann::json rule) {
  scenario["commands"].insert(scenario["commands"].begin(), std::move(rule));
}

// A session of the scenarios' administrator.
inline mongoclient::SessionPtr Dial(const mongo_server::Server& server) {
  mongoclient::DialOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(server.port());
  o.database = "admin";
  o.user = "admin";
  o.password = "stand-in-admin";
  o.timeout = std::chrono::seconds(2);
  auto s = mongoclient::Session::Dial(o);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

}  // namespace bm::testing
