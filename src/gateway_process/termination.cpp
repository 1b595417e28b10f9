// The pid file of the managed gateway, process-tree kills, the port probe and the port clearing.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kExitPoll = 100ms;
constexpr auto kForcedKillWait = 1000ms;

// Ids that a kill must never reach: the idle and init processes and this program itself.
bool protected_pid(Pid pid) { return pid <= 1 || pid == static_cast<Pid>(::getpid()); }

}  // namespace

std::string write_pid_record(const ManagedProcessRecord& record) {
  ordered_json j;
  j["pid"] = record.pid;
  j["marker"] = record.marker;
  j["started_at_ms"] = record.started_at_ms;
  j["entry"] = record.entry;
  return dump_pretty(j);
}

// A record is accepted only whole: bad JSON, a missing key or a wrong type yields nullopt, so no
// caller gets a pid without its marker.
std::optional<ManagedProcessRecord> read_pid_record(std::string_view text) {
  auto parsed = files::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto pid = j.find("pid");
  auto marker = j.find("marker");
  auto started = j.find("started_at_ms");
  auto entry = j.find("entry");
  if (pid == j.end() || marker == j.end() || started == j.end() || entry == j.end()) return std::nullopt;
  // The range is checked on the 64-bit value before the cast below: 4294967296 would otherwise be
  // cut to pid 0. Negative and fractional numbers already fail the unsigned test.
  if (!pid->is_number_unsigned() || pid->get<uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  if (!marker->is_string() || !started->is_number_unsigned() || !entry->is_string()) return std::nullopt;
  return ManagedProcessRecord{static_cast<uint32_t>(pid->get<uint64_t>()), marker->get<std::string>(),
                              started->get<uint64_t>(), entry->get<std::string>()};
}

Status write_pid_file(const fs::path& folder, const ManagedProcessRecord& record) {
  const fs::path path = folder / kPidFileName;
  std::string content;
  try {
    content = write_pid_record(record);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialize pidfile: {}", e.what()));
  }
  // Readers (the stop flow, a second instance) never see a half-written record.
  if (auto written = files::write_atomic(path, content); !written)
    return fail(fmt::format("Failed to write pidfile {}: {}", text::path_text(path), written.error()));
  return {};
}

void remove_pid_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Blocks the calling thread, polling until the process is gone or the time is up, and does not
// tell the caller which of the two happened. With a limit of 1000 ms and a pause of 100 ms it
// looks about ten times at most.
void wait_for_process_exit(Pid pid, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (!platform::is_process_alive(pid)) return;
    std::this_thread::sleep_for(kExitPoll);
  }
}

void force_kill_process_tree(Pid pid) {
  spdlog::info("[OpenClaw] Force stopping PID {} via taskkill /T /F", pid);
  if (protected_pid(pid)) return;
  platform::kill_process_tree(pid);
  wait_for_process_exit(pid, kForcedKillWait);
}

// True means that the kill was attempted, not that the process has ended. An unreadable or
// malformed file stays in place, the file of a dead process is removed, and a marker that is
// absent or different leaves both process and file alone.
bool stop_pid_file_process(const fs::path& path) {
  auto content = files::read_text(path);
  if (!content) return false;
  auto record = read_pid_record(*content);
  if (!record) return false;
  const Pid pid = record->pid;
  if (!platform::is_process_alive(pid)) {
    spdlog::info("[OpenClaw] Stale pidfile found (pid {} not alive), removing {}", pid, text::path_text(path));
    remove_pid_file(path);
    return false;
  }
  // The process is ours only when it carries the marker of the launch that wrote the record: an
  // id reused by another program never has it.
  auto marker = platform::process_env_var(pid, "OPENCLAW_MANAGED_MARKER");
  if (protected_pid(pid) || !marker || *marker != record->marker) {
    spdlog::warn("[OpenClaw] PID {} does not match marker from pidfile, skip kill to avoid accidental termination",
                 pid);
    return false;
  }
  spdlog::info("[OpenClaw] Stopping managed process from pidfile (pid={}, marker={})", pid, record->marker);
  force_kill_process_tree(pid);
  remove_pid_file(path);
  return true;
}

Result<bool> stop_gateway_from_pid_file() { return stop_pid_file_process(app::data_dir() / kPidFileName); }

// Goes after the listeners on the port without a marker check and returns their pids. An empty
// list means that nothing listened or that only protected processes did; the pid file is then
// kept.
Result<std::vector<Pid>> force_kill_port_occupants(uint16_t port) {
  auto listening = platform::listening_pids(port);
  if (!listening) return fail(fmt::format("Failed to query port {} via netstat: {}", port, listening.error()));
  std::vector<Pid> pids;
  for (Pid pid : *listening) {
    if (protected_pid(pid)) {
      spdlog::warn("[OpenClaw] Not killing PID {} listening on port {}: protected process", pid, port);
      continue;
    }
    pids.push_back(pid);
  }
  if (pids.empty()) return pids;
  // The kills run one after another, each with its own wait of up to about a second, so three
  // processes that do not exit hold this call for about three seconds.
  for (Pid pid : pids) force_kill_process_tree(pid);
  remove_pid_file(app::data_dir() / kPidFileName);
  return pids;
}

namespace {

// Runs on a strand of its own: the time-out handler and the probe's own path both close the
// socket, and two threads closing one descriptor could close an unrelated one that reused it.
async::Task<bool> probe_port_on_strand(uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::steady_timer timer(ex, timeout);
  // The handler shares ownership of the socket because it can run after this coroutine has
  // finished and its frame is gone.
  timer.async_wait([socket](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    // Closing makes the pending connect finish with an error, which is how the time limit ends the
    // wait below.
    socket->close(ignored);
  });
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // The error comes back as a value instead of an exception, since a refused connection is a
  // normal answer here.
  auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // The timer may close the socket after the connect succeeded but before this coroutine resumes.
  // The error is then clear, and the second test still reports the port as not open.
  const bool open = !ec && socket->is_open();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return open;
}

}  // namespace

async::Task<bool> is_port_open(Settings settings) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_port_on_strand(settings.gateway_port, settings.probe_timeout),
                                    asio::use_awaitable);
}

// Returns true at the first probe that cannot connect, and a probe that times out counts as closed
// too. With 30 probes, a port that stays open costs 30 probes and 30 pauses, the last pause
// included, before the false.
async::Task<bool> wait_port_closed(int probes, Settings settings) {
  for (int i = 0; i < probes; ++i) {
    if (!co_await is_port_open(settings)) co_return true;
    co_await async::sleep_for(settings.probe_pause);
  }
  co_return false;
}

std::string format_pid_list(const std::vector<Pid>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

std::string port_conflict_text(uint16_t port) {
  return fmt::format("{} 端口已被其他进程占用，当前不会自动关闭未知进程，请先手动关闭后再启动", port);
}

}  // namespace kestrimon::gateway_process
