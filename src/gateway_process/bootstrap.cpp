// The bootstrap: six announced steps that bring the local gateway to a running, configured,
// paired and connected state, and the start-up status the page reads back.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "app/product.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

using async::Task;

void set_status(const OpenClawStartupState& startup, OpenClawStartupStatus status) {
  OpenClawStartupStatus old;
  {
    std::unique_lock lock(*startup.lock);
    old = std::exchange(*startup.status, std::move(status));
  }
}

}  // namespace

async::AsyncMutex& bootstrap_lock() {
  static auto* lock = new async::AsyncMutex();  // lives until the process ends
  return *lock;
}

json serialize_startup_status(const OpenClawStartupStatus& status) {
  struct Visitor {
    json operator()(const NotStarted&) const { return "NotStarted"; }
    json operator()(const Starting&) const { return "Starting"; }
    json operator()(const Ready&) const { return "Ready"; }
    json operator()(const Failed& f) const { return json{{"Failed", f.message}}; }
  };
  return std::visit(Visitor{}, status);
}

Result<json> get_openclaw_startup_status(OpenClawStartupState& startup) {
  OpenClawStartupStatus copy;
  {
    std::shared_lock lock(*startup.lock);
    copy = *startup.status;
  }
  return serialize_startup_status(copy);
}

ordered_json write_bootstrap_progress(std::string_view step, std::string_view message, std::string_view status) {
  ordered_json j;
  j["step"] = step;
  j["message"] = message;
  j["status"] = status;
  return j;
}

void emit_bootstrap_progress(const app::AppHandlePtr& app, std::string_view step, std::string_view message,
                             std::string_view status) {
  if (!app) return;
  (void)app->emit("bootstrap-progress", write_bootstrap_progress(step, message, status));
}

std::string format_bootstrap_failure(std::string_view message) {
  return fmt::format("{}。{} 日志：{}", message, product::kLowerName, text::path_text(app::current_log_path()));
}

void watch_gateway_exits(OpenClawState& openclaw, app::AppHandlePtr app, const OpenClawStartupState& startup) {
  std::lock_guard lock(openclaw.exit_watch->m);
  openclaw.exit_watch->app = std::move(app);
  openclaw.exit_watch->startup = startup;
}

void report_unasked_gateway_exit(GatewayExitWatch& watch, const std::string& how) {
  app::AppHandlePtr app;
  std::optional<OpenClawStartupState> startup;
  {
    std::lock_guard lock(watch.m);
    app = watch.app;
    startup = watch.startup;
  }
  const std::string message = "OpenClaw 进程已退出: " + how;
  if (startup) set_status(*startup, Failed{format_bootstrap_failure(message)});
  emit_bootstrap_progress(app, "start-process", message, "failed");
}

Task<Status> prepare_openclaw_start(app::AppHandlePtr app, OpenClawStartupState& startup, OpenClawState& openclaw,
                                    gateway_client::OpenClawWsState& ws) {
  auto guard = co_await bootstrap_lock().lock();
  watch_gateway_exits(openclaw, app, startup);
  set_status(startup, Starting{});

  auto emit = [&app](std::string_view step, std::string_view message, std::string_view status) {
    emit_bootstrap_progress(app, step, message, status);
  };
  // Records the failure as the status (long form), announces the step's short message and
  // gives the long form back as the command's failure.
  auto failed = [&](std::string_view step, const std::string& message) -> Status {
    std::string text = format_bootstrap_failure(message);
    set_status(startup, Failed{text});
    emit(step, message, "failed");
    return fail(std::move(text));
  };

  // check-install
  const Settings& settings = openclaw.settings;
  emit("check-install", "检查 OpenClaw 运行时", "running");
  if (!is_installed(settings)) co_return failed("check-install", "OpenClaw 未打包，请先执行构建流程");
  emit("check-install", "OpenClaw 运行时检查通过", "done");

  // write-config
  emit("write-config", "写入 OpenClaw 配置", "running");
  if (auto written = co_await gateway_config::write_current_model_config(); !written)
    co_return failed("write-config", "写入 OpenClaw 配置失败: " + written.error());
  emit("write-config", "OpenClaw 配置已就绪", "done");

  // start-process
  emit("start-process", "启动 OpenClaw 进程", "running");
  const fs::path data = app::data_dir();
  const bool held = holds_running_manager(openclaw);
  const bool open = co_await is_port_open(settings);
  bool launched_now = false;
  if (open && held) {
    emit("start-process", "OpenClaw 已在运行", "done");
  } else {
    if (open) {
      const bool still_open = co_await clear_unmanaged_gateway("[prepare_openclaw_start]", settings);
      if (still_open) co_return failed("start-process", "启动前检查失败: " + port_conflict_text(settings.gateway_port));
    }
    // A manager still held here has lost its gateway; it goes before the launch, because its
    // stop flow removes the pid file that the launch is about to write.
    co_await drop_manager_off_thread(take_manager(openclaw));
    // A pairing file the gateway cannot read would fail every connection, this start's included.
    (void)gateway_config::set_aside_unreadable_pairing_files();
    auto manager = std::make_unique<OpenClawManager>(data, settings);
    auto launched = co_await start_gateway_process(*manager, kBootstrapCallbackPort);
    if (!launched) {
      co_await drop_manager_off_thread(std::move(manager));
      co_return failed("start-process", "启动 OpenClaw 失败: " + launched.error());
    }
    install_manager(openclaw, std::move(manager));
    launched_now = true;
    emit("start-process", "OpenClaw 进程已启动", "done");
  }

  // The repair's first script loads the gateway's modules while the gateway starts.
  prestart_backend_gateway_bootstrap(settings);

  // wait-ready
  emit("wait-ready", "等待 OpenClaw 网关就绪", "running");
  bool ready = false;
  for (int i = 0; i < settings.ready_probes && !ready; ++i) {
    ready = co_await is_port_open(settings);
    if (!ready) co_await async::sleep_for(settings.probe_pause);
  }
  if (!ready) co_return failed("wait-ready", "OpenClaw 网关启动超时");
  // The repair and the connection below hand out the token: only to our own gateway.
  if (auto ours = co_await verify_gateway_listener(openclaw); !ours)
    co_return failed("wait-ready", "连接前检查失败: " + ours.error());
  emit("wait-ready", "OpenClaw 网关已就绪", "done");

  // repair-auth: never fails the bootstrap
  emit("repair-auth", "修复 OpenClaw 内部权限链路", "running");
  if (auto repaired = co_await repair_backend_gateway_scopes(settings); !repaired)
    spdlog::warn("[OpenClaw] Backend gateway scope bootstrap failed: {}", repaired.error());
  emit("repair-auth", "OpenClaw 内部权限链路已校验", "done");

  // connect-ws
  emit("connect-ws", "连接 OpenClaw 网关", "running");
  {
    // A client that lost the previous gateway may be asleep in its back-off: a fresh gateway
    // wakes it rather than waiting out the sleep.
    Status connected;
    if (launched_now) connected = co_await gateway_client::reconnect_gateway_now(ws);
    else connected = co_await gateway_client::ensure_gateway_connected(ws);
    if (!connected) co_return failed("connect-ws", "连接 OpenClaw 网关失败: " + connected.error());
  }
  emit("connect-ws", "OpenClaw 网关连接成功", "done");
  {
    auto model = gateway_config::model_config_snapshot();
    auto synced =
        co_await gateway_config::sync_main_session_model(ws, std::move(model.provider_key), std::move(model.model_id));
    if (!synced) spdlog::error("[ModelConfig] Failed to sync main session after init_client: {}", synced.error());
  }

  set_status(startup, Ready{});
  emit("ready", "启动完成", "done");
  co_return Status{};
}

Task<Result<json>> bootstrap_openclaw(app::AppHandlePtr app, OpenClawStartupState& startup, OpenClawState& openclaw,
                                      gateway_client::OpenClawWsState& ws) {
  auto outcome = co_await prepare_openclaw_start(std::move(app), startup, openclaw, ws);
  if (!outcome) co_return fail(outcome.error());
  co_return json(nullptr);
}

}  // namespace kestrimon::gateway_process
