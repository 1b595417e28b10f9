#include "shell/run.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "app/product.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
#include "platform/platform.hpp"
#include "remote_bridge/remote_bridge.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"
#include "shell/exit.hpp"
#include "worker_bridge/worker_bridge.hpp"

namespace kestrimon::shell {
namespace {

// Builds the application context on a short-lived thread with an 8 MiB stack.
std::optional<host::AppConfig> build_context(bool automation) {
  struct Job {
    bool automation;
    std::optional<host::AppConfig> config;
    std::string error;
  } job{automation, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->config = make_app_config(j->automation);
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  if (int rc = pthread_create(&thread, &attr, body, &job); rc != 0) {
    job.error = std::strerror(rc);
  } else {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
  if (!job.config) std::fprintf(stderr, "failed to build the application context: %s\n", job.error.c_str());
  return std::move(job.config);
}

// The host ends the loop on SIGTERM and SIGINT; a hang-up of the terminal ends it the same way.
gboolean on_hangup(gpointer app) {
  static_cast<host::App*>(app)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(int argc, char** argv) {
  bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // One program per data folder, decided before anything touches the folder (the log included):
  // a second launch asks the first to show its window and leaves.
  static std::mutex app_m;  // held while the window is presented, so the app cannot go meanwhile
  static host::App* running_app = nullptr;
  const std::filesystem::path data = app::data_dir();
  auto claim = platform::claim_instance(data, product::kLowerName, [] {
    spdlog::info("[App] Another launch asked for the window; bringing it to the front");
    std::lock_guard lock(app_m);
    if (running_app) running_app->present();
  });
  if (claim && !claim->lock) {
    std::fprintf(stderr, "%s is already running with the data folder %s; %s\n", product::kName, data.c_str(),
                 claim->presented ? "its window was brought to the front." : "its window did not answer.");
    return 0;
  }
  if (!claim) std::fprintf(stderr, "cannot make sure that only one %s runs: %s\n", product::kName, claim.error().c_str());
  // Held until the process ends.
  static std::unique_ptr<platform::InstanceLock> instance = claim ? std::move(claim->lock) : nullptr;

  ignore_broken_pipes();
  app::init_logging();
  for (const auto& folder : remove_legacy_web_storage(g_get_user_data_dir(), g_get_user_cache_dir(), kIdentifier, data))
    spdlog::info("[App] Removed the old web storage {}", folder.string());
  gateway_config::restore_model_config();
  install_panic_hooks();
  platform::become_subreaper();

  // The four managed states live until the process ends.
  static ManagedStates states;
  gateway_client::Settings& client = *states.ws.settings;
  client.approve_pairing = gateway_process::pairing_approver(states.openclaw);
  // Every connect to the local gateway carries its token: it goes only to the gateway we started.
  client.peer_check = gateway_process::gateway_connect_guard(states.openclaw);
  worker_bridge::WorkerBridgeSettings bridge_settings;
  bridge_settings.approve_pairing = gateway_process::pairing_approver(states.openclaw);
  bridge_settings.peer_check = gateway_process::gateway_connect_guard(states.openclaw);
  states.app_state.settings.worker_bridge = worker_bridge::make_worker_bridge_factory(std::move(bridge_settings));
  client.gateway_alive = [] { return gateway_process::managed_gateway_running(states.openclaw); };
  client.session_model = gateway_config::current_session_model;
  client.token_source = gateway_config::client_token_source();

  auto config = build_context(automation);
  if (!config) return 101;

  auto built = host::App::build(std::move(*config));
  if (!built) {
    stop_gateway_by_pid_file("panic-hook");
    std::fprintf(stderr, "error building app: %s\n", built.error().c_str());
    return 101;
  }
  host::App* app = built->get();
  {
    std::lock_guard lock(app_m);
    running_app = app;
  }
  auto handle = std::make_shared<app::DetachableHandle>(
      [app](std::string_view event, std::string payload) { return app->emit_raw(event, std::move(payload)); });
  // Only the main thread opens links (commands answered at once), and only while the loop runs.
  static CommandContext ctx{.states = states,
                            .app = handle,
                            .open_url = [app](const std::string& url) { return app->open_url(url); },
                            .env = environment_from_process()};

  app->set_invoke_handler([](host::Invocation inv) {
    return invoke_handler(ctx, inv.cmd, inv.args, std::move(inv.responder));
  });
  app->set_setup_hook([handle] { gateway_client::set_app_handle(states.ws, handle); });
  g_unix_signal_add(SIGHUP, on_hangup, app);

  int code = app->run([](host::RunEvent event, const std::string&) {
    switch (event) {
      case host::RunEvent::Exit: stop_gateway_on_exit(states, "exit"); break;
      case host::RunEvent::ExitRequested: stop_gateway_on_exit(states, "exit-requested"); break;
      case host::RunEvent::WindowCloseRequested: stop_gateway_on_exit(states, "window-close-requested"); break;
    }
  });
  {
    std::lock_guard lock(app_m);
    running_app = nullptr;
  }
  // The application is freed when `built` goes; tasks still running may try to emit after that.
  handle->detach();
  spdlog::default_logger()->flush();
  return code;
}

}  // namespace kestrimon::shell
