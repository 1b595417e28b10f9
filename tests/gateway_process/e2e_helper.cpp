// A stand-in for our program in the end-to-end test: bootstraps the real gateway in the data
// folder given as its argument, reports the gateway's pid in <data>/helper-ready, then idles
// until it is killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_handle.hpp"
#include "app/data_dir.hpp"
#include "core/async.hpp"
#include "core/json_file.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/internal.hpp"

namespace {
class SilentApp : public kestrimon::app::AppHandle {
 public:
  bool emit_raw(std::string_view, std::string) override { return true; }
};
}  // namespace

int main(int argc, char** argv) {
  using namespace kestrimon;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data = argv[1];
  app::set_data_dir_override(data);
  // The pinned gateway does not start without a model choice.
  gateway_config::set_model_config_values({"bq", "fake-model", "Fake Model", "sk-test", "http://127.0.0.1:18990/v1"});

  gateway_process::OpenClawStartupState startup;
  gateway_process::OpenClawState openclaw;
  openclaw.settings.program_dir = KESTRIMON_RUNTIME_DIR;
  openclaw.settings.dev_dir.reset();
  gateway_client::OpenClawWsState ws;
  // The client sends the token the program's configuration holds, as the program itself does.
  ws.settings->token_source = gateway_config::client_token_source();
  auto app = std::make_shared<SilentApp>();
  gateway_client::set_app_handle(ws, app);
  auto r = async::block_on(gateway_process::bootstrap_openclaw(app, startup, openclaw, ws));
  if (!r) {
    std::fprintf(stderr, "bootstrap failed: %s\n", r.error().c_str());
    return 1;
  }
  auto pid = gateway_process::managed_child_pid(*openclaw.manager);
  if (!pid) return 1;
  if (!files::write_atomic(data / "helper-ready", std::to_string(*pid))) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
