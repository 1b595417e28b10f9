/*
 * Runs a fake model process and a gateway that uses it, and lets tests steer and inspect both. The
 * order in start() matters: the data folder is set first, then the model is spawned and its port
 * read from its output, and that port goes into the configuration before the gateway boots. The
 * model calls go through curl to the same port, so they need a start() that got that far.
 */
#include "support/gateway_world.hpp"

#include <chrono>

#include "core/async.hpp"
#include "core/json_file.hpp"
#include "app/data_dir.hpp"
#include "gateway_config/gateway_config.hpp"
#include "support/program_log.hpp"

namespace kestrimon::testing {

namespace gc = gateway_client;
namespace gp = gateway_process;
using namespace std::chrono_literals;

void GatewayWorld::start(const std::string& api_key) {
  data = std::make_unique<TempDir>();
  app::set_data_dir_override(data->path());
  // Built on the first start() and kept until the process ends; later calls reuse it.
  static ScopedProgramLog program_log;
  openclaw.settings.program_dir = std::filesystem::path(KESTRIMON_RUNTIME_DIR);
  // The program waits about 30 s for its gateway to listen. A loaded two-core test machine that
  // starts several suites at once has been seen to need more than 45 s; the suites test what comes
  // after the start, so they give it 2 min.
  openclaw.settings.ready_probes = 1200;
  ws.settings->approve_pairing = gp::pairing_approver(openclaw);
  ws.settings->token_source = gateway_config::client_token_source();
  gc::set_app_handle(ws, app);

  platform::SpawnOptions o;
  o.program = "node";
  o.args = {KESTRIMON_FAKE_MODEL};
  o.capture_stderr = false;
  auto spawned = platform::spawn(o);
  if (spawned) {
    model = *spawned;
    auto out = model->take_stdout();
    auto line = async::block_on(out->read_line());
    // "listening " is 10 characters, so "listening 40123" gives port 40123. Any other first line
    // leaves the port at 0.
    if (line && line->starts_with("listening ")) model_port = static_cast<uint16_t>(std::stoi(line->substr(10)));
  }
  // A failed spawn, a missing line and an unexpected line all end here, with the gateway not
  // started.
  if (!model_port) {
    bootstrap = fail("the fake model server did not start");
    return;
  }
  gateway_config::set_model_config_values(
      {"fake", "fake-model", "Fake Model", api_key, "http://127.0.0.1:" + std::to_string(model_port) + "/v1"});
  bootstrap = async::block_on(gp::bootstrap_openclaw(app, startup, openclaw, ws));
}

void GatewayWorld::stop() {
  // The client and the model may be absent, as after a start() that ended early, and are then
  // skipped.
  if (auto client = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*client));
  gp::drop_manager(gp::take_manager(openclaw));
  if (model) model->kill();
}

void GatewayWorld::control_model(const json& body) const {
  platform::SpawnOptions o;
  o.program = "curl";
  o.args = {"-s", "-X", "POST", "-H", "content-type: application/json", "-d", body.dump(),
            "http://127.0.0.1:" + std::to_string(model_port) + "/control"};
  (void)async::block_on(platform::run_capture(o, 10s));
}

std::string GatewayWorld::model_requests_text() const {
  platform::SpawnOptions o;
  o.program = "curl";
  o.args = {"-s", "http://127.0.0.1:" + std::to_string(model_port) + "/requests"};
  auto out = async::block_on(platform::run_capture(o, 10s));
  return out ? out->out : std::string();
}

json GatewayWorld::model_requests() const {
  // A failed curl run gives empty text, which does not parse and so reads as no requests.
  return files::parse_json(model_requests_text()).value_or(json::array());
}

std::vector<std::string> GatewayWorld::logs_holding(const std::vector<std::string>& secrets) const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(app::data_dir() / "logs")) {
    const std::string log = read_file(entry.path());
    // Reports the index so that the secret itself stays out of test output. A secret repeated in
    // one file is listed once; an empty one would match every file.
    for (size_t i = 0; i < secrets.size(); ++i)
      if (log.find(secrets[i]) != std::string::npos) found.push_back(entry.path().string() + ": secret " + std::to_string(i));
  }
  return found;
}

}  // namespace kestrimon::testing
