#pragma once
// The gateway process manager's own pieces: paths, the manager, the pid file and process
// termination, the pairing repair and the bootstrap steps. Only this folder and its tests use them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/product.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_process/gateway_process.hpp"
#include "platform/platform.hpp"

namespace kestrimon::gateway_process {

using platform::Pid;

inline constexpr uint16_t kBootstrapCallbackPort = product::kCallbackPort;
inline constexpr const char* kPidFileName = "openclaw-gateway.pid.json";
inline constexpr const char* kStartTimeout = "Timeout waiting for OpenClaw to start";

// ---------------------------------------------------------------------------------------------
// Paths

fs::path program_dir(const Settings& settings);
fs::path find_openclaw_dir(const Settings& settings);
fs::path find_node_runtime(const Settings& settings);
fs::path entry_script_path(const Settings& settings);  // openclaw.mjs in the package folder
fs::path extensions_dir(const Settings& settings);
bool is_installed(const Settings& settings);

// The WeChat channel plugin's package, installed beside the gateway package.
inline constexpr const char* kWeixinPluginId = "openclaw-weixin";
fs::path weixin_plugin_dir(const Settings& settings);
// The gateway loads the plugins of its agent's workspace from <workspace>/.openclaw/extensions,
// each only while its plugins.entries member is switched on. Links the channel plugins we carry
// there (replacing a link of ours that points elsewhere, removing it when the package is gone);
// a folder or file someone else put at that place is left alone. Problems are logged, not fatal:
// the gateway runs without the plugin.
void link_channel_plugins(const fs::path& workspace, const Settings& settings);

// ---------------------------------------------------------------------------------------------
// The manager of one gateway child

// The pid file's record of one launch.
struct ManagedProcessRecord {
  uint32_t pid = 0;
  std::string marker;
  uint64_t started_at_ms = 0;
  std::string entry;
  bool operator==(const ManagedProcessRecord&) const = default;
};

class OpenClawManager {
 public:
  OpenClawManager(fs::path config_dir, Settings settings);
  // Dropping a manager runs its stop flow.
  ~OpenClawManager();
  OpenClawManager(const OpenClawManager&) = delete;
  OpenClawManager& operator=(const OpenClawManager&) = delete;

  const fs::path& config_dir() const { return config_dir_; }
  const Settings& settings() const { return settings_; }
  // The pid record of the running launch, if any.
  std::optional<ManagedProcessRecord> record();
  // The pid file now belongs to another manager: this one's stop flow no longer reads or removes it.
  void release_pid_file() { owns_pid_file_ = false; }

 private:
  friend async::Task<Status> start_gateway_process(OpenClawManager&, uint16_t);
  friend Status stop_gateway(OpenClawManager&);
  friend Status assign_job_object(OpenClawManager&, const platform::Child&);
  friend void close_job_object(OpenClawManager&);
  friend std::optional<Pid> managed_child_pid(OpenClawManager&);

  friend void watch_gateway_exit(OpenClawManager&, std::weak_ptr<GatewayExitWatch>);

  fs::path config_dir_;
  Settings settings_;
  std::mutex child_m_;
  std::shared_ptr<platform::Child> child_;
  // Set when the stop flow takes the child out: its end was asked for.
  std::shared_ptr<std::atomic<bool>> stop_asked_;
  std::optional<ManagedProcessRecord> record_;
  std::mutex job_m_;
  std::unique_ptr<platform::Job> job_;
  std::atomic<bool> owns_pid_file_{true};
};

// Launches the gateway into `manager` (nothing happens when it already holds a child).
async::Task<Status> start_gateway_process(OpenClawManager& manager, uint16_t callback_port);

// The gateway reads a session index it cannot parse as empty and later writes over it: one damaged
// file would take every conversation off the list while the transcripts stay on disk. Run before
// each launch: a readable index is copied to "sessions.json.last-good" (0600); an unreadable one
// is moved aside and the last good copy put in its place. Problems are logged, never fatal.
fs::path session_index_path(const fs::path& state_dir);
void guard_session_index(const fs::path& state_dir);
// A gateway that starts finds the reply runs its predecessor left "running" and replays them with a
// prompt of its own, into which the user's next message is folded and lost. Run before each launch
// (no gateway is running then): every running entry of each agent's session index becomes "failed",
// as the gateway marks a run it cannot resume. An unreadable index is left to the guard above.
void end_interrupted_runs(const fs::path& state_dir);
Status assign_job_object(OpenClawManager& manager, const platform::Child& child);
void close_job_object(OpenClawManager& manager);
// The held child's id while it runs; nothing without a child or once it has ended.
std::optional<Pid> managed_child_pid(OpenClawManager& manager);

// Drops a manager on the blocking pool (its stop flow kills and waits).
async::Task<void> drop_manager_off_thread(std::unique_ptr<OpenClawManager> manager);

// The port answers but no running manager is held: stops the gateway named by the pid file (when
// it is ours) and waits for the port to close. True when the port is still open afterwards.
async::Task<bool> clear_unmanaged_gateway(std::string log_tag, Settings settings);

// Watches the manager's running child; when it ends without the stop flow having asked it to,
// the watch (if it still exists) hears of it. install_manager starts it.
void watch_gateway_exit(OpenClawManager& manager, std::weak_ptr<GatewayExitWatch> watch);
// "退出码 1", or "信号 9 (SIGKILL)" for a child that a signal ended.
std::string gateway_exit_text(int code, std::optional<int> signal);
// Points the exit watch of `openclaw` at the start-up status and the page.
void watch_gateway_exits(OpenClawState& openclaw, app::AppHandlePtr app, const OpenClawStartupState& startup);
// The status becomes Failed with "OpenClaw 进程已退出: <how>" (long form) and the page hears it as a
// failed "start-process" step.
void report_unasked_gateway_exit(GatewayExitWatch& watch, const std::string& how);

// True when `openclaw` holds a manager whose child still runs.
bool holds_running_manager(OpenClawState& openclaw);
// Puts `manager` into the state; a manager it replaces is dropped (and the new launch's pid
// record, which that drop removes, is written again).
void install_manager(OpenClawState& openclaw, std::unique_ptr<OpenClawManager> manager);

// ---------------------------------------------------------------------------------------------
// Pid file, process termination, port probe and port clearing

std::string write_pid_record(const ManagedProcessRecord& record);
std::optional<ManagedProcessRecord> read_pid_record(std::string_view text);
Status write_pid_file(const fs::path& folder, const ManagedProcessRecord& record);
void remove_pid_file(const fs::path& path);

void force_kill_process_tree(Pid pid);
void wait_for_process_exit(Pid pid, std::chrono::milliseconds timeout);
bool stop_pid_file_process(const fs::path& path);
Result<std::vector<Pid>> force_kill_port_occupants(uint16_t port);
// A TCP connection to 127.0.0.1 on the gateway port within the probe time-out.
async::Task<bool> is_port_open(Settings settings);

std::string format_pid_list(const std::vector<Pid>& pids);  // "[4242, 5151]"

// The listener on the gateway port is ours: the held manager's child, the pid file's launch (with
// its marker) or one of their descendants. Fails with foreign_listener_text when another program
// listens (one we cannot see counts as another account's), or when the listeners cannot be found.
async::Task<Status> verify_gateway_listener(OpenClawState& openclaw);
// Checks that the far end of our open connection from `local_port` to the gateway port is held
// by our gateway (ours as verify_gateway_listener tells it). `foreign` marks a refusal that names
// another program (or says the holders cannot be found) rather than a far end already closed.
struct PeerVerdict {
  Status status;
  bool foreign = false;
};
async::Task<PeerVerdict> verify_gateway_peer(OpenClawState& openclaw, uint16_t local_port);
// "18889 端口已被其他进程占用（python3 PID 4242），…"; no ids: a program of another account.
std::string foreign_listener_text(uint16_t port, const std::vector<Pid>& pids);
// The start-up status becomes Failed with `text` (long form) and the page hears a failed "wait-ready".
void report_foreign_listener(OpenClawState& openclaw, const std::string& text);
std::string port_conflict_text(uint16_t port);

// ---------------------------------------------------------------------------------------------
// Pairing repair

struct BackendGatewayBootstrapResult {
  bool ok = false;
  std::optional<std::string> request_id;
  std::optional<std::string> error;
  bool operator==(const BackendGatewayBootstrapResult&) const = default;
};

extern const char* const kBackendGatewayBootstrapScript;
extern const char* const kApproveDeviceScript;

Result<BackendGatewayBootstrapResult> read_bootstrap_result(std::string_view text);
std::string bootstrap_error_text(const std::optional<std::string>& error);
// "exit code: 3" (a code with the top bit set in hexadecimal: "exit code: 0x80000003").
std::string exit_status_text(int code);
async::Task<Result<BackendGatewayBootstrapResult>> run_backend_gateway_bootstrap(std::string token, Settings settings);
async::Task<Status> repair_backend_gateway_scopes(Settings settings);
// Starts the repair's first bootstrap script while the gateway is still starting, so Node loads
// the gateway's modules meanwhile; the script talks to the gateway only once the repair gives it
// its turn (run_backend_gateway_bootstrap). Nothing is started when the repair will not be needed.
void prestart_backend_gateway_bootstrap(const Settings& settings);

// ---------------------------------------------------------------------------------------------
// Bootstrap

async::Task<Status> prepare_openclaw_start(app::AppHandlePtr app, OpenClawStartupState& startup,
                                           OpenClawState& openclaw, gateway_client::OpenClawWsState& ws);
void emit_bootstrap_progress(const app::AppHandlePtr& app, std::string_view step, std::string_view message,
                             std::string_view status);
ordered_json write_bootstrap_progress(std::string_view step, std::string_view message, std::string_view status);
std::string format_bootstrap_failure(std::string_view message);
// The one lock that serialises bootstraps (and start_openclaw).
async::AsyncMutex& bootstrap_lock();

// Probes the port up to `probes` times with the probe pause after each probe that finds it open;
// true when a probe found it closed.
async::Task<bool> wait_port_closed(int probes, Settings settings);

}  // namespace kestrimon::gateway_process
