// OpenClawManager: the launch of the gateway child, its job, its output readers and its stop flow.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "app/logger.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_config/reload_watch.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

using async::Task;

// Copies one output pipe of the gateway into our log until the child closes it, and shows each line
// to the reload watch. The reader keeps going after a bad line: a reader that stopped would leave
// the pipe full and block the gateway.
Task<void> log_gateway_output(std::unique_ptr<platform::PipeReader> reader,
                              [[maybe_unused]] gateway_config::ReloadWatch::Stream followed, bool is_stderr) {
  for (;;) {
    auto line = co_await reader->read_line();
    if (!line) break;
    gateway_config::gateway_reload_watch().observe(*line);
    if (is_stderr)
      spdlog::info("[OpenClaw:err] {}", text::utf8_lossy(*line));
    else
      spdlog::info("[OpenClaw] {}", text::utf8_lossy(*line));
  }
}

// Each reader follows its stream in the reload watch from the child's start until the pipe closes.
Task<void> log_gateway_stdout(std::unique_ptr<platform::PipeReader> reader,
                              gateway_config::ReloadWatch::Stream followed) {
  // The follow handle moves into the inner coroutine, which never reads it but holds it for as
  // long as its loop runs.
  co_await log_gateway_output(std::move(reader), std::move(followed), false);
}

Task<void> log_gateway_stderr(std::unique_ptr<platform::PipeReader> reader,
                              gateway_config::ReloadWatch::Stream followed) {
  co_await log_gateway_output(std::move(reader), std::move(followed), true);
}

}  // namespace

OpenClawManager::OpenClawManager(fs::path config_dir, Settings settings)
    : config_dir_(std::move(config_dir)), settings_(std::move(settings)) {}

// Answers a copy, and only while a child is held: a stop takes the child and clears the record
// under the same lock.
std::optional<ManagedProcessRecord> OpenClawManager::record() {
  std::lock_guard lock(child_m_);
  if (!child_) return std::nullopt;
  return record_;
}

// Destroying a manager is what stops its gateway, so this can block while the process ends. An
// exception that left a destructor would end the whole program, which is why both handlers stop it
// here.
OpenClawManager::~OpenClawManager() {
  try {
    spdlog::info("[OpenClaw] OpenClawManager drop");
    (void)stop_gateway(*this);
  } catch (const std::exception& e) {
    spdlog::error("[OpenClaw] Stop flow of a dropped manager failed: {}", e.what());
  } catch (...) {
  }
}

// Attaches the child first and swaps the job in afterwards, so a failure leaves the manager's
// present job as it was. The job that was replaced is closed outside the lock.
Status assign_job_object(OpenClawManager& manager, const platform::Child& child) {
  auto job = platform::attach_job(child);
  if (!job) return fail(fmt::format("Failed to read child raw handle for Job Object: {}", job.error()));
  std::unique_ptr<platform::Job> old;
  {
    std::lock_guard lock(manager.job_m_);
    old = std::exchange(manager.job_, std::move(*job));
  }
  if (old) old->close();
  return {};
}

// Moving the job out under the lock leaves a null pointer behind, so a second call finds nothing
// to close.
void close_job_object(OpenClawManager& manager) {
  std::unique_ptr<platform::Job> job;
  {
    std::lock_guard lock(manager.job_m_);
    job = std::move(manager.job_);
  }
  if (job) job->close();
}

// Answers an id only for a child that still runs. A child that has ended stays in child_ until the
// stop flow takes it, so an empty answer does not mean that child_ is empty.
std::optional<Pid> managed_child_pid(OpenClawManager& manager) {
  std::lock_guard lock(manager.child_m_);
  if (!manager.child_ || manager.child_->try_wait()) return std::nullopt;
  return manager.child_->pid();
}

// Launches in a fixed order: configuration, folders and session indexes, spawn, pid file, job,
// output readers, and last the child's entry in the manager. Because child_ is set at the very
// end, a failed start leaves the manager without a child, and the failures after the pid is known
// kill the new process tree themselves.
Task<Status> start_gateway_process(OpenClawManager& manager, uint16_t callback_port) {
  const Settings& settings = manager.settings_;
  const fs::path node = find_node_runtime(settings);
  const fs::path entry = entry_script_path(settings);
  const fs::path project = find_openclaw_dir(settings);
  const fs::path config_dir = manager.config_dir_;
  const fs::path config_file = config_dir / gateway_config::kConfigFileName;
  const fs::path extensions = extensions_dir(settings);
  const fs::path node_modules = project / "node_modules";
  const fs::path workspace = config_dir / "workspace";
  const std::string port = std::to_string(settings.gateway_port);

  spdlog::info("========== OpenClaw Configuration ==========");
  spdlog::info("[config] Mode: {}", "Production");
  spdlog::info("[config] Node path: {}", text::path_text(node));
  spdlog::info("[config] OpenClaw entry: {}", text::path_text(entry));
  spdlog::info("[config] Project dir: {}", text::path_text(project));
  spdlog::info("[config] Config dir: {}", text::path_text(config_dir));
  spdlog::info("[config] User config: {}", text::path_text(config_file));
  spdlog::info("[config] Extensions dir: {}", text::path_text(extensions));
  spdlog::info("[config] Callback port: {}", callback_port);
  spdlog::info("============================================");

  {
    std::lock_guard lock(manager.child_m_);
    // Any held child counts as started, even one that has ended since; stop_gateway must take it
    // before a new launch can happen. The braces release the lock before the first co_await, so it
    // is never held across a suspension.
    if (manager.child_) co_return Status{};
  }

  std::error_code ec;
  if (!fs::exists(node, ec)) co_return fail(fmt::format("Node runtime not found: {}", text::path_text(node)));
  if (!fs::exists(entry, ec)) co_return fail(fmt::format("openclaw.mjs not found: {}", text::path_text(entry)));

  // The refresh chooses the token and writes it into the configuration; the child gets the same.
  auto token = co_await gateway_config::refresh_gateway_config(config_dir);
  if (!token) co_return fail(token.error());

  spdlog::info("[OpenClaw] Starting via Node: {} {}", text::path_text(node), text::path_text(entry));
  spdlog::info("[OpenClaw] Config dir: {}", text::path_text(config_dir));
  spdlog::info("[OpenClaw] Project dir: {}", text::path_text(project));

  // The folder work runs on the blocking pool, so the closure takes its own copies of the path and
  // the settings. Only a workspace that cannot be created fails the launch; a missing channel
  // plugin is logged by the link step and the gateway starts without it.
  auto make_workspace = [workspace, settings]() -> Status {
    std::error_code err;
    fs::create_directories(workspace, err);
    if (err) return fail(fmt::format("Failed to create workspace directory: {}", err.message()));
    link_channel_plugins(workspace, settings);
    return {};
  };
  auto created = co_await async::run_blocking(std::move(make_workspace));
  if (!created) co_return fail(created.error());
  auto guard_index = [config_dir] {
    end_interrupted_runs(config_dir);  // first, so the good copy kept next holds no run to replay
    guard_session_index(config_dir);
  };
  co_await async::run_blocking(std::move(guard_index));
  spdlog::info("[OpenClaw] Workspace: {}", text::path_text(workspace));
  spdlog::info("[OpenClaw] Working directory: {}", text::path_text(project));

  close_job_object(manager);

  // A fresh marker for each launch goes both into the child's environment and into the pid file.
  // The listener check compares the two, so a recorded id that now belongs to another program does
  // not pass as our gateway.
  const std::string marker = uuid_v4();
  platform::SpawnOptions options;
  options.program = node;
  options.args = {entry.string(), "gateway", "--port", port, "--verbose"};
  options.cwd = project;
  options.env_set = {
      {"OPENCLAW_CONFIG_PATH", config_file.string()},
      {"OPENCLAW_HOME", config_dir.string()},
      {"OPENCLAW_STATE_DIR", config_dir.string()},
      {"OPENCLAW_GATEWAY_TOKEN", *token},
      {"OPENCLAW_GATEWAY_PORT", port},
      {"OPENCLAW_SERVICE_KIND", "gateway"},
      {"OPENCLAW_SERVICE_MARKER", "1"},
      {"OPENCLAW_BUNDLED_PLUGINS_DIR", text::path_text(extensions)},
      {"OPENCLAW_EXTENSIONS_DIR", text::path_text(extensions)},
      {"OPENCLAW_SKIP_USER_PLUGINS", "1"},
      {"OPENCLAW_INSECURE_PLUGIN_PATHS", "1"},
      {"NODE_PATH", text::path_text(node_modules)},
      {"NODE_ENV", "production"},
      {"OPENCLAW_MANAGED_MARKER", marker},
      // Colour codes would land in our log as escape sequences.
      {"NO_COLOR", "1"},
  };
  // Both pipes need a reader for the child's whole life, which the two tasks spawned further down
  // provide.
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto spawned = platform::spawn(options);
  if (!spawned) co_return fail(fmt::format("Failed to start OpenClaw: {}", spawned.error()));
  std::shared_ptr<platform::Child> child = std::move(*spawned);

  const Pid pid = child->pid();
  spdlog::info("[OpenClaw] Process started (PID: {})", pid);
  // The id goes into the pid file and into the kill calls below, and to POSIX kill an id of 0
  // means the caller's own process group.
  if (pid == 0) co_return fail("Failed to read OpenClaw child PID");

  ManagedProcessRecord record{pid, marker, unix_time_ms(), text::path_text(entry)};
  if (auto written = write_pid_file(config_dir, record); !written) {
    spdlog::error("[OpenClaw] Failed to persist pidfile: {}", written.error());
    // Without a pid file a later cleanup could not find this process, so it must not outlive the
    // failed start. The kill blocks and therefore leaves this thread.
    auto kill = [pid] { force_kill_process_tree(pid); };
    co_await async::run_blocking(std::move(kill));
    co_return fail(written.error());
  }

  if (auto attached = assign_job_object(manager, *child); !attached) {
    spdlog::error("[OpenClaw] Failed to attach Job Object: {}", attached.error());
    auto kill = [pid] { force_kill_process_tree(pid); };
    co_await async::run_blocking(std::move(kill));
    co_return fail(attached.error());
  }

  spdlog::info("[OpenClaw] pidfile written: pid={}, marker={}", pid, marker);
  spdlog::info("[OpenClaw] Log file: {}", text::path_text(app::current_log_path()));

  gateway_config::ReloadWatch& reloads = gateway_config::gateway_reload_watch();
  // follow() is called here, before the reader task runs, so the watch counts the stream from the
  // launch on and not from its first line.
  if (auto out = child->take_stdout()) async::spawn(log_gateway_stdout(std::move(out), reloads.follow()));
  if (auto err = child->take_stderr()) async::spawn(log_gateway_stderr(std::move(err), reloads.follow()));

  {
    // The child, its record and its stop flag change under one lock, so they belong to the same
    // launch for whoever reads them. The flag is a new object each time: the exit watcher of an
    // earlier launch keeps the old one and is not reset by this.
    std::lock_guard lock(manager.child_m_);
    manager.child_ = std::move(child);
    manager.record_ = record;
    manager.stop_asked_ = std::make_shared<std::atomic<bool>>(false);
  }
  co_return Status{};
}

// Takes the child out under the lock and does the slow work without it. A second call finds no
// child and only looks at the pid file, which covers a gateway left by an earlier run of the
// program.
Status stop_gateway(OpenClawManager& manager) {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lock(manager.child_m_);
    child = std::move(manager.child_);
    manager.record_.reset();
    // Set before any signal goes out: the exit watcher reads the flag once the process has ended
    // and would otherwise report this stop as a crash.
    if (manager.stop_asked_) *manager.stop_asked_ = true;
  }
  const fs::path pid_file = manager.config_dir_ / kPidFileName;

  if (!child) {
    // A manager that has given up the pid file must not follow it, since the file then names
    // another manager's gateway.
    if (!manager.owns_pid_file_ || !stop_pid_file_process(pid_file)) spdlog::info("[OpenClaw] No process to stop");
    close_job_object(manager);
    return {};
  }

  // A child that has already ended gets no signal, only the cleanup.
  if (!child->try_wait()) {
    const Pid pid = child->pid();
    spdlog::info("[OpenClaw] Stopping managed process (PID: {})...", pid);
    // A polite end first (the gateway shuts down cleanly on SIGTERM), then the forced one: once
    // in a while it stays alive after its own shutdown.
    platform::kill_process_tree(pid, manager.settings_.child_exit_wait);
    close_job_object(manager);
    child->kill();
    // The same setting is passed to the polite stop and to this wait, so allow for both when you
    // change it.
    wait_for_process_exit(pid, manager.settings_.child_exit_wait);
  } else {
    spdlog::info("[OpenClaw] Stopping process...");
    close_job_object(manager);
  }

  // Removed only after the process was dealt with, so that until then the record can still lead a
  // cleanup to it.
  if (manager.owns_pid_file_) remove_pid_file(pid_file);
  spdlog::info("[OpenClaw] Stop flow finished for in-memory child handle");
  child.reset();
  return {};
}

// Only moves the pointer under the lock. The caller destroys the manager afterwards, so the stop
// flow in its destructor does not hold up others who need openclaw.m.
std::unique_ptr<OpenClawManager> take_manager(OpenClawState& openclaw) {
  std::lock_guard lock(openclaw.m);
  return std::move(openclaw.manager);
}

// Runs the stop flow on the calling thread; drop_manager_off_thread is the variant for coroutines.
void drop_manager(std::unique_ptr<OpenClawManager> manager) { manager.reset(); }

Task<void> drop_manager_off_thread(std::unique_ptr<OpenClawManager> manager) {
  if (!manager) co_return;
  // The closure holds the only reference, so the stop flow runs on the blocking pool.
  auto drop = [m = std::shared_ptr<OpenClawManager>(std::move(manager))]() mutable { m.reset(); };
  co_await async::run_blocking(std::move(drop));
}

// Answers whether the port is still open after the cleanup, so true means that something still
// listens there. The wait for the port to close happens only when a process was really stopped;
// the other two outcomes go straight to the probe.
Task<bool> clear_unmanaged_gateway(std::string tag, Settings settings) {
  spdlog::warn("{} Found running gateway without in-memory manager, trying pidfile cleanup", tag);
  auto work = [] { return stop_gateway_from_pid_file(); };
  auto cleaned = co_await async::run_blocking(std::move(work));
  if (!cleaned) {
    spdlog::warn("{} pidfile cleanup failed: {}", tag, cleaned.error());
  } else if (!*cleaned) {
    spdlog::info("{} No managed pidfile process found for cleanup", tag);
  } else {
    (void)co_await wait_port_closed(20, settings);
  }
  co_return co_await is_port_open(settings);
}

// An exit code of 1 without a signal gives "退出码 1", and signal 9 gives "信号 9 (SIGKILL)".
// sigabbrev_np answers the name without its SIG prefix, and null for a number it does not know,
// which is then shown bare.
std::string gateway_exit_text(int code, std::optional<int> signal) {
  if (!signal) return fmt::format("退出码 {}", code);
  const char* name = ::sigabbrev_np(*signal);
  if (!name) return fmt::format("信号 {}", *signal);
  return fmt::format("信号 {} (SIG{})", *signal, name);
}

namespace {

// Holds shared references to the child and the flag, so it can outlast the manager. The exit watch
// is held weakly: once its owner is gone, the exit is logged but reported to nobody.
Task<void> wait_for_gateway_exit(std::shared_ptr<platform::Child> child, std::shared_ptr<std::atomic<bool>> asked,
                                 std::weak_ptr<GatewayExitWatch> watch) {
  const int code = co_await child->wait();
  if (asked->load()) co_return;
  const std::string how = gateway_exit_text(code, child->term_signal());
  spdlog::warn("[OpenClaw] Process exited without being asked to (PID: {}, {})", child->pid(),
               child->term_signal() ? fmt::format("signal {}", *child->term_signal()) : fmt::format("exit code {}", code));
  if (auto w = watch.lock()) report_unasked_gateway_exit(*w, how);
}

}  // namespace

// Call it after a successful start, as there is no child to watch before. The child and the flag
// are read under one lock so that they come from the same launch.
void watch_gateway_exit(OpenClawManager& manager, std::weak_ptr<GatewayExitWatch> watch) {
  std::shared_ptr<platform::Child> child;
  std::shared_ptr<std::atomic<bool>> asked;
  {
    std::lock_guard lock(manager.child_m_);
    child = manager.child_;
    asked = manager.stop_asked_;
  }
  if (!child || !asked) return;
  async::spawn(wait_for_gateway_exit(std::move(child), std::move(asked), std::move(watch)));
}

// Takes openclaw.m and then, inside managed_child_pid, the manager's child_m_. Code that holds
// child_m_ must not ask for openclaw.m, or the two can deadlock.
bool holds_running_manager(OpenClawState& openclaw) {
  std::lock_guard lock(openclaw.m);
  return openclaw.manager && managed_child_pid(*openclaw.manager).has_value();
}

bool managed_gateway_running(OpenClawState& openclaw) { return holds_running_manager(openclaw); }

// Puts a started manager in place and ends the one it replaces. A null manager empties the slot;
// there is no new record then, so the replaced manager keeps the pid file and its stop flow cleans
// it up.
void install_manager(OpenClawState& openclaw, std::unique_ptr<OpenClawManager> manager) {
  // The record and the watch both need the pointer, which the exchange below moves away.
  const auto record = manager ? manager->record() : std::nullopt;
  std::unique_ptr<OpenClawManager> replaced;
  if (manager) watch_gateway_exit(*manager, openclaw.exit_watch);
  {
    std::lock_guard lock(openclaw.m);
    replaced = std::exchange(openclaw.manager, std::move(manager));
  }
  if (!replaced) return;
  // The pid file holds the new launch's record by now: the replaced manager's stop flow must
  // neither stop the process it names (the new gateway) nor remove it.
  if (record) replaced->release_pid_file();
  // Ends the old gateway here, outside openclaw.m, on the calling thread.
  replaced.reset();
}

}  // namespace kestrimon::gateway_process

// Defined where the class is complete, so a unique_ptr can destroy a manager in code that sees
// only its declaration.
void std::default_delete<kestrimon::gateway_process::OpenClawManager>::operator()(
    kestrimon::gateway_process::OpenClawManager* manager) const {
  delete manager;
}
