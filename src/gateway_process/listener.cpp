// Who listens on the gateway port: a connection that carries the gateway token goes only to the
// gateway we started, never to a program that took the port after our gateway ended.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

using async::Task;

constexpr const char* kPeerGone = "the gateway closed the connection before it could be checked";

// Our gateway's process: the held manager's child, and the launch the pid file records (a restart
// has its new gateway there before the manager enters the state). A recorded id counts only while
// the process carries the launch's marker, so an id reused by another program is not ours.
std::vector<Pid> own_gateway_roots(std::optional<Pid> managed) {
  std::vector<Pid> roots;
  if (managed) roots.push_back(*managed);
  auto content = files::read_text(app::data_dir() / kPidFileName);
  if (!content) return roots;
  auto record = read_pid_record(*content);
  if (!record || !platform::is_process_alive(record->pid)) return roots;
  if (platform::process_env_var(record->pid, "OPENCLAW_MANAGED_MARKER") == record->marker) roots.push_back(record->pid);
  return roots;
}

// The processes holding a socket, sorted into ours and the others.
struct Holders {
  bool known = true;  // the holders could be looked up
  std::string lookup_error;
  std::vector<Pid> all;
  std::vector<Pid> foreign;
};

Holders sort_holders(std::optional<Pid> managed, Result<std::vector<Pid>> found) {
  Holders out;
  if (!found) {
    out.known = false;
    out.lookup_error = found.error();
    return out;
  }
  out.all = std::move(*found);
  if (out.all.empty()) return out;
  std::set<Pid> ours;
  for (Pid root : own_gateway_roots(managed)) {
    ours.insert(root);
    for (Pid d : platform::descendants_of(root)) ours.insert(d);
  }
  for (Pid pid : out.all)
    if (!ours.contains(pid)) out.foreign.push_back(pid);
  return out;
}

std::optional<Pid> managed_gateway(OpenClawState& openclaw) {
  std::lock_guard lock(openclaw.m);
  if (!openclaw.manager) return std::nullopt;
  return managed_child_pid(*openclaw.manager);
}

std::string describe_process(Pid pid) {
  auto name = platform::process_name(pid);
  return fmt::format("{} PID {}", name ? text::utf8_lossy(*name) : std::string("未知程序"), pid);
}

}  // namespace

std::string foreign_listener_text(uint16_t port, const std::vector<Pid>& pids) {
  std::string who;
  for (Pid pid : pids) who += (who.empty() ? "" : "、") + describe_process(pid);
  // A listener whose process we cannot see belongs to another account.
  if (who.empty()) who = "另一个账户的程序";
  return fmt::format("{} 端口已被其他进程占用（{}），不会向它发送网关令牌，请先手动关闭后再启动", port, who);
}

Task<Status> verify_gateway_listener(OpenClawState& openclaw) {
  const std::optional<Pid> managed = managed_gateway(openclaw);
  const uint16_t port = openclaw.settings.gateway_port;
  auto work = [managed, port] { return sort_holders(managed, platform::listening_pids(port)); };
  const Holders listeners = co_await async::run_blocking(std::move(work));
  if (!listeners.known)
    co_return fail(fmt::format("无法确认 {} 端口的监听进程: {}", port, listeners.lookup_error));
  if (!listeners.foreign.empty()) co_return fail(foreign_listener_text(port, listeners.foreign));
  // Nobody we can see listens: either the port is closed (a connection simply fails) or the
  // listener is a process of another account.
  if (listeners.all.empty() && co_await is_port_open(openclaw.settings))
    co_return fail(foreign_listener_text(port, {}));
  co_return Status{};
}

Task<PeerVerdict> verify_gateway_peer(OpenClawState& openclaw, uint16_t local_port) {
  const std::optional<Pid> managed = managed_gateway(openclaw);
  const uint16_t port = openclaw.settings.gateway_port;
  auto work = [managed, port, local_port] {
    return sort_holders(managed, platform::connection_peer_pids(local_port, port));
  };
  const Holders peers = co_await async::run_blocking(std::move(work));
  if (!peers.known)
    co_return PeerVerdict{fail(fmt::format("无法确认 {} 端口的连接进程: {}", port, peers.lookup_error)), true};
  if (!peers.foreign.empty()) co_return PeerVerdict{fail(foreign_listener_text(port, peers.foreign)), true};
  if (!peers.all.empty()) co_return PeerVerdict{};
  // Nobody we can see holds the far end: a process of another account, or a gateway that has
  // closed it already. Who listens tells the two apart.
  if (auto listener = co_await verify_gateway_listener(openclaw); !listener) co_return PeerVerdict{listener, true};
  co_return PeerVerdict{fail(kPeerGone), false};
}

void report_foreign_listener(OpenClawState& openclaw, const std::string& text) {
  spdlog::warn("[OpenClaw] Not connecting to the gateway port: {}", text);
  app::AppHandlePtr app;
  std::optional<OpenClawStartupState> startup;
  {
    std::lock_guard lock(openclaw.exit_watch->m);
    app = openclaw.exit_watch->app;
    startup = openclaw.exit_watch->startup;
  }
  if (startup) {
    std::unique_lock lock(*startup->lock);
    *startup->status = Failed{format_bootstrap_failure(text)};
  }
  emit_bootstrap_progress(app, "wait-ready", text, "failed");
}

namespace {

Task<Status> guard_connect(OpenClawState* openclaw) {
  auto verified = co_await verify_gateway_listener(*openclaw);
  if (!verified) report_foreign_listener(*openclaw, verified.error());
  co_return verified;
}

Task<Status> guard_open_connection(OpenClawState* openclaw, uint16_t local_port) {
  auto verdict = co_await verify_gateway_peer(*openclaw, local_port);
  if (verdict.foreign) report_foreign_listener(*openclaw, verdict.status.error());
  co_return verdict.status;
}

}  // namespace

ws::PeerCheck gateway_connect_guard(OpenClawState& openclaw) {
  return {[openclaw = &openclaw] { return guard_connect(openclaw); },
          [openclaw = &openclaw](uint16_t local_port) { return guard_open_connection(openclaw, local_port); }};
}

}  // namespace kestrimon::gateway_process
