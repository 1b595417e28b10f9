#pragma once
// One real pinned gateway for a whole end-to-end test process, with the loopback fake model
// (tests/support/fake_model_server.mjs) as its model provider and a fresh data folder. A suite
// sets its own client settings (request time-out, ...) and then calls start(); the cases read
// `bootstrap` and talk to the gateway through `ws`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_process/gateway_process.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::testing {

struct GatewayWorld {
  std::unique_ptr<TempDir> data;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  gateway_process::OpenClawStartupState startup;
  gateway_process::OpenClawState openclaw;
  gateway_client::OpenClawWsState ws;
  std::shared_ptr<platform::Child> model;
  uint16_t model_port = 0;
  Result<json> bootstrap = fail("not run");

  // The data folder, the program's own log outputs, the pinned runtime and pairing approval; the
  // fake model as the provider "fake" with `api_key`; then the gateway's start, into `bootstrap`.
  void start(const std::string& api_key);
  // Disconnects the client, stops the gateway and the fake model.
  void stop();

  // Sets the fake model's behaviour (its /control).
  void control_model(const json& body) const;
  // Every request the fake model received: as its JSON text, and read (an empty array when unreadable).
  std::string model_requests_text() const;
  json model_requests() const;

  // Where the program's log files (in the data folder) hold one of `secrets`: "<file>: secret
  // <index>" for each such find; empty when none does.
  std::vector<std::string> logs_holding(const std::vector<std::string>& secrets) const;
};

}  // namespace kestrimon::testing
