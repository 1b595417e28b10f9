// The pairing repair: two small Node.js programs run inside the gateway package's own code, one
// that connects as the gateway's backend client and one that approves a pending pairing request.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/internal.hpp"

namespace asio = boost::asio;

namespace kestrimon::gateway_process {

using async::Task;

// Connects once as the backend client and prints one JSON object with ok, requestId and error. A
// refused connection still exits with 0 and says ok false, so a non-zero code means that the
// script itself failed. The first event settles the outcome: the close that follows a stop, or the
// 8 second timer, changes nothing after that. JSON.stringify leaves out undefined fields, so
// requestId can be absent. The field names must match read_bootstrap_result.
const char* const kBackendGatewayBootstrapScript = R"JS(
import { existsSync, readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const runtimePath = process.env.OPENCLAW_BOOTSTRAP_RUNTIME_PATH;
const gatewayUrl = process.env.OPENCLAW_BOOTSTRAP_GATEWAY_URL;
const gatewayToken = process.env.OPENCLAW_BOOTSTRAP_GATEWAY_TOKEN;
const { GatewayClient } = await import(pathToFileURL(runtimePath).href);

// Started ahead of its turn, the script waits for its go file ("go", or "skip" to end) before it
// talks to the gateway.
const goPath = process.env.KESTRIMON_REPAIR_GO_PATH;
if (goPath) {
  const until = Date.now() + 120000;
  while (!existsSync(goPath)) {
    if (Date.now() > until) process.exit(4);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  if (readFileSync(goPath, "utf8").trim() !== "go") process.exit(0);
  // Its modules loaded early, the script would meet a gateway that has opened its port but is
  // still starting; it first waits for the gateway to answer a plain HTTP request, as the time
  // spent loading would otherwise have given it.
  const httpUrl = gatewayUrl.replace(/^ws/, "http");
  const answerBy = Date.now() + 60000;
  while (Date.now() < answerBy) {
    try {
      await fetch(httpUrl, { signal: AbortSignal.timeout(5000) });
      break;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

let client = null;
const outcome = await new Promise((resolve) => {
  let settled = false;
  const finish = async (payload) => {
    if (settled) return;
    settled = true;
    try {
      if (client && typeof client.stopAndWait === "function") {
        await client.stopAndWait({ timeoutMs: 250 });
      }
    } catch {
      // the outcome is known; a failed stop changes nothing
    }
    resolve(payload);
  };
  client = new GatewayClient({
    url: gatewayUrl,
    token: gatewayToken,
    clientName: "gateway-client",
    clientDisplayName: "agent",
    mode: "backend",
    role: "operator",
    scopes: ["operator.write", "operator.approvals"],
    onHelloOk: () => {
      void finish({ ok: true });
    },
    onConnectError: (err) => {
      const details = err && typeof err === "object" && err.details && typeof err.details === "object" ? err.details : null;
      const requestId = details && typeof details.requestId === "string" ? details.requestId : undefined;
      const error = err instanceof Error ? err.message : String(err);
      void finish({ ok: false, requestId, error });
    },
    onClose: (code, reason) => {
      void finish({ ok: false, error: `gateway closed (${code}): ${reason}` });
    },
  });
  client.start();
  const timer = setTimeout(() => {
    void finish({ ok: false, error: "timeout" });
  }, 8000);
  if (typeof timer.unref === "function") timer.unref();
});

process.stdout.write(
  JSON.stringify({ ok: outcome.ok, requestId: outcome.requestId, error: outcome.error }),
  () => process.exit(0),
);
)JS";

// Approves one request and tells the outcome by its exit code: 0 with a JSON object on stdout, 2
// for an unknown request, 3 for a refusal, the last two with their reason on stderr. Each exit
// waits for the write's callback, as leaving earlier could cut the text off.
// approve_device_pairing passes that stderr text on as its error.
const char* const kApproveDeviceScript = R"JS(
import { pathToFileURL } from "node:url";

const requestId = process.env.OPENCLAW_PAIR_REQUEST_ID;
const modulePath = process.env.OPENCLAW_DEVICE_BOOTSTRAP_PATH;
const { approveDevicePairing } = await import(pathToFileURL(modulePath).href);

const approved = await approveDevicePairing(requestId, { callerScopes: ["operator.admin"] });
if (!approved) {
  process.stderr.write(`unknown requestId: ${requestId}\n`, () => process.exit(2));
} else if (approved.status === "forbidden") {
  // The refusal names the scope it lacks, or at least its reason.
  process.stderr.write(`missing scope: ${approved.scope ?? approved.reason}\n`, () => process.exit(3));
} else {
  const device = approved.device ?? null;
  const result = {
    requestId: approved.requestId,
    deviceId: device?.deviceId ?? null,
    scopes: device?.approvedScopes ?? device?.scopes ?? [],
  };
  process.stdout.write(JSON.stringify(result), () => process.exit(0));
}
)JS";

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The script's inputs travel in the environment, so no value has to be quoted into JavaScript.
// Both outputs are captured because callers take the result from stdout and the reason of a
// failure from stderr.
platform::SpawnOptions script_options(const char* script, Env env, const Settings& settings) {
  platform::SpawnOptions o;
  o.program = find_node_runtime(settings);
  o.args = {"-e", script};
  o.cwd = find_openclaw_dir(settings);
  o.env_set = std::move(env);
  o.capture_stdout = true;
  o.capture_stderr = true;
  return o;
}

std::string decoded_trimmed(std::string_view bytes) { return text::trim(text::utf8_lossy(bytes)); }

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The first bootstrap script, started ahead of its turn and waiting for its go file.
struct EarlyBootstrap {
  // The token the script was started with; a later turn with another token cannot use this script.
  std::string token;
  // The script's own temporary folder, where the go file appears. Whoever takes the struct also
  // has to remove it.
  fs::path go_dir;
  // Used only for the duration in the log.
  std::chrono::steady_clock::time_point started;
  // Receives the captured output, or the error, once the process has ended.
  async::OneShot<Result<platform::Output>>::Receiver output;
};

// Guards g_early and is held only to swap it, never during a wait.
std::mutex g_early_mutex;
std::optional<EarlyBootstrap> g_early;

// Empties the slot as it answers, so of two callers only one gets the script and the duty to give
// it a turn or discard it.
std::optional<EarlyBootstrap> take_early() {
  std::lock_guard lock(g_early_mutex);
  return std::exchange(g_early, std::nullopt);
}

// Writes the go file whole (temp + rename), so the script never reads half of it.
bool give_turn(const EarlyBootstrap& early, std::string_view word) {
  std::error_code ec;
  const fs::path go = early.go_dir / "go";
  const fs::path tmp = early.go_dir / "go.tmp";
  {
    // The block closes the stream before the rename. A failed flush returns first, so an
    // incomplete word never gets the name the script looks for.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << word;
    if (!out.flush()) return false;
  }
  fs::rename(tmp, go, ec);
  return !ec;
}

// Passes the result through a one-shot channel, which lets the script start now and another task
// wait for it later.
async::Task<void> collect_output(platform::SpawnOptions options, std::chrono::milliseconds limit,
                                 async::OneShot<Result<platform::Output>>::Sender done) {
  done.send(co_await platform::run_capture(std::move(options), limit));
}

// An early script that will not get its turn: told to end, its folder removed once it has.
async::Task<void> discard_early(EarlyBootstrap early) {
  // The script still has to read the go file from this folder, so the folder stays until the
  // script has ended or ten seconds have passed.
  if (give_turn(early, "skip")) (void)co_await early.output.wait(std::chrono::seconds(10));
  std::error_code ec;
  fs::remove_all(early.go_dir, ec);
}

// Does nothing when no early script is held. The ending runs as its own task, so the caller does
// not wait for it.
void discard_early_bootstrap() {
  if (auto early = take_early()) async::spawn(discard_early(std::move(*early)));
}

// A missing key and a null both give an empty optional; a value of another type is an error and is
// not converted.
Result<std::optional<std::string>> optional_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Takes the script's stdout apart strictly: only ok is required, a repeated key is refused, and
// unknown keys are ignored. {"ok":false,"requestId":"r1"} gives ok false, request_id "r1" and no
// error text. An answer with ok false is still a successful read.
Result<BackendGatewayBootstrapResult> read_bootstrap_result(std::string_view text) {
  auto parsed = files::parse_json(text, /*refuse_duplicate_keys=*/true);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected an object");
  const json& j = *parsed;
  BackendGatewayBootstrapResult result;
  auto ok = j.find("ok");
  if (ok == j.end()) return fail("missing field `ok`");
  if (!ok->is_boolean()) return fail("invalid type for `ok`: expected a boolean");
  result.ok = ok->get<bool>();
  auto request_id = optional_text(j, "requestId");
  if (!request_id) return fail(request_id.error());
  auto error = optional_text(j, "error");
  if (!error) return fail(error.error());
  result.request_id = std::move(*request_id);
  result.error = std::move(*error);
  return result;
}

std::string bootstrap_error_text(const std::optional<std::string>& error) {
  return error ? *error : std::string("unknown bootstrap error");
}

// Codes with the top bit set are shown as unsigned hexadecimal: 3 gives "exit code: 3", while -1
// gives "exit code: 0xffffffff".
std::string exit_status_text(int code) {
  const auto bits = static_cast<uint32_t>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

namespace {

// Shared by the early and the direct start, so both scripts see the same data folder, gateway
// address and token. The go path is added only for the early one.
Env bootstrap_env(std::string token, const Settings& settings) {
  const fs::path data = app::data_dir();
  const fs::path package = find_openclaw_dir(settings);
  Env env = {
      {"OPENCLAW_CONFIG_PATH", (data / gateway_config::kConfigFileName).string()},
      {"OPENCLAW_HOME", data.string()},
      {"OPENCLAW_STATE_DIR", data.string()},
      {"OPENCLAW_BOOTSTRAP_RUNTIME_PATH", (package / "dist" / "plugin-sdk" / "gateway-runtime.js").string()},
      {"OPENCLAW_BOOTSTRAP_GATEWAY_URL", fmt::format("ws://127.0.0.1:{}", settings.gateway_port)},
      {"OPENCLAW_BOOTSTRAP_GATEWAY_TOKEN", std::move(token)},
      {"NODE_ENV", "production"},
  };
  return env;
}

}  // namespace

namespace {

// Starting covers whatever accepts a connection but does not answer 200. It is the only value that
// keeps wait_gateway_ready_path polling.
enum class Readiness { Ready, Starting, Gone };

// One GET of the gateway's readiness path: Ready when it answers 200 (its sidecars have started and
// it takes handshakes), Gone when nothing listens. On a strand of its own, as the port probe, for
// the time-out's close.
async::Task<Readiness> gateway_answers_ready_on_strand(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still run after this coroutine has ended.
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::steady_timer timer(ex, std::chrono::seconds(5));
  timer.async_wait([socket](const boost::system::error_code& ec) {
    // A cancelled timer also calls its handler, with an error; only a real expiry may close the
    // socket.
    if (ec) return;
    boost::system::error_code ignored;
    // Closing makes the pending connect, write or read complete with an error, which is how the
    // five seconds bound all three steps.
    socket->close(ignored);
  });
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Stays Gone unless the connect succeeds, so a refused and a timed-out connect look the same to
  // the caller.
  Readiness ready = Readiness::Gone;
  auto [connect_ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (!connect_ec) {
    ready = Readiness::Starting;
    const std::string request = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto [write_ec, written] =
        co_await asio::async_write(*socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    std::array<char, 16> head{};  // "HTTP/1.1 200 ..."
    if (!write_ec) {
      auto [read_ec, got] =
          co_await asio::async_read(*socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      // "HTTP/1.1" takes the positions 0 to 7, so the four characters from 8 on are " 200" for a
      // ready gateway and, say, " 503" for one that is not. The length check keeps substr in range
      // when the answer is cut short. The read error can be ignored, because got counts the bytes
      // that did arrive.
      if (got >= 12 && std::string_view(head.data(), got).substr(8, 4) == " 200") ready = Readiness::Ready;
    }
  }
  timer.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return ready;
}

// The scripts, when they ran, also gave a starting gateway the time to finish its start; without
// them the connection that follows would meet a gateway still refusing handshakes. Waits, within
// the readiness wait's own bound, until the gateway says it is ready.
async::Task<void> wait_gateway_ready_path(Settings settings) {
  // Gives up silently after ready_probes tries. The caller learns nothing about the outcome and
  // goes on in each case.
  for (int i = 0; i < settings.ready_probes; ++i) {
    // The strand keeps the timer's handler and the probe from touching the socket at the same time
    // on a pool with several threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (co_await asio::co_spawn(strand, gateway_answers_ready_on_strand(settings.gateway_port), asio::use_awaitable) !=
        Readiness::Starting)
      co_return;  // ready, or no gateway to wait for
    co_await async::sleep_for(settings.probe_pause);
  }
}

// The repair has nothing to learn when the device already holds its scopes, or when the pairing
// files show the backend client as a device the gateway accepts without pairing.
bool repair_has_nothing_to_do() {
  return gateway_config::gateway_device_token_has_operator_scopes() ||
         gateway_config::backend_gateway_pairing_is_settled();
}

}  // namespace

// Starts the script before the repair needs it, so Node's loading time overlaps with the gateway's
// start. This is only a head start: each early return leaves g_early empty, and the repair then
// runs the script itself. An earlier script is discarded first, so that no two wait at once.
void prestart_backend_gateway_bootstrap(const Settings& settings) {
  discard_early_bootstrap();
  if (repair_has_nothing_to_do()) return;
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / gateway_config::kConfigFileName);
  if (!token) return;  // the repair reports it in its turn
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / ("kestrimon-repair-" + uuid_v4());
  // create_directory answers false when the folder already exists, so only a folder made by this
  // call is used.
  if (ec || !fs::create_directory(dir, ec) || ec) return;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  EarlyBootstrap early{*token, dir, std::chrono::steady_clock::now(), {}};
  Env env = bootstrap_env(*token, settings);
  // This variable is what makes the script wait; without it the script connects at once.
  env.emplace_back("KESTRIMON_REPAIR_GO_PATH", (dir / "go").string());
  auto [tx, rx] = async::OneShot<Result<platform::Output>>::make();
  early.output = std::move(rx);
  // The script waits up to two minutes for its turn; the deadline covers that and its own run.
  const auto limit = settings.script_deadline + std::chrono::milliseconds(120000);
  async::spawn(
      collect_output(script_options(kBackendGatewayBootstrapScript, std::move(env), settings), limit, std::move(tx)));
  spdlog::debug("[OpenClaw] Backend gateway bootstrap script started ahead of its turn");
  std::lock_guard lock(g_early_mutex);
  g_early = std::move(early);
}

// Uses the waiting early script if there is one for this token, and otherwise starts a new one.
// Two kinds of failure stay apart: a failed Result means the script did not run or gave no
// readable answer, while ok false inside a good Result means the gateway refused the connection.
Task<Result<BackendGatewayBootstrapResult>> run_backend_gateway_bootstrap(std::string token, Settings settings) {
  const auto turn = std::chrono::steady_clock::now();
  // Remains the answer when the wait ends with neither a value nor a time-out.
  Result<platform::Output> output = fail("the output of the program was lost");
  auto early = take_early();
  // The token is compared before the word is written, so a script with an old token never gets its
  // go. If the word cannot be written, the other branch discards the script and starts afresh.
  if (early && early->token == token && give_turn(*early, "go")) {
    // The deadline counts from the turn here and not from the script's start, so the time spent
    // waiting is not held against it.
    auto waited = co_await early->output.wait(settings.script_deadline);
    if (waited.status == async::WaitStatus::Value) {
      output = std::move(*waited.value);
    } else if (waited.status == async::WaitStatus::Timeout) {
      output = fail(fmt::format("timed out after {} ms", settings.script_deadline.count()));
    }
    std::error_code ec;
    fs::remove_all(early->go_dir, ec);
    spdlog::debug("[OpenClaw] Backend gateway bootstrap script took {:.0f} ms from its turn ({:.0f} ms since it started)",
                  ms_since(turn), ms_since(early->started));
  } else {
    if (early) async::spawn(discard_early(std::move(*early)));
    // The script limits its own wait; the outer deadline catches a runtime that never ends.
    Env env = bootstrap_env(std::move(token), settings);
    output = co_await platform::run_capture(script_options(kBackendGatewayBootstrapScript, std::move(env), settings),
                                            settings.script_deadline);
    spdlog::debug("[OpenClaw] Backend gateway bootstrap script took {:.0f} ms", ms_since(turn));
  }
  if (!output) co_return fail("Failed to run backend gateway bootstrap: " + output.error());
  if (output->exit_code != 0)
    co_return fail("Backend gateway bootstrap command failed: " + decoded_trimmed(output->err));
  const std::string out = decoded_trimmed(output->out);
  auto result = read_bootstrap_result(out);
  if (!result)
    co_return fail(
        fmt::format("Failed to parse backend gateway bootstrap result: {} (stdout: {})", result.error(), out));
  co_return std::move(*result);
}

// Answers the script's stdout as it came. On failure it picks the first text it finds: stderr,
// then stdout, then the exit code.
Task<Result<std::string>> approve_device_pairing(std::string request_id, Settings settings) {
  const fs::path data = app::data_dir();
  const fs::path node = find_node_runtime(settings);
  const fs::path module = find_openclaw_dir(settings) / "dist" / "plugin-sdk" / "device-bootstrap.js";
  std::error_code ec;
  // Checked first so that the error names the missing file; otherwise the caller would get the
  // text of a failed spawn or import.
  if (!fs::exists(node, ec)) co_return fail("Node runtime not found: " + text::path_text(node));
  if (!fs::exists(module, ec))
    co_return fail("OpenClaw device bootstrap runtime not found: " + text::path_text(module));

  const fs::path config = data / gateway_config::kConfigFileName;
  spdlog::info("[OpenClaw] Approving device locally: {} via Node: {}", request_id, text::path_text(node));
  spdlog::info("[OpenClaw] Full command:");
  spdlog::info(
      "  OPENCLAW_CONFIG_PATH={} OPENCLAW_HOME={} OPENCLAW_STATE_DIR={} OPENCLAW_DEVICE_BOOTSTRAP_PATH={} "
      "OPENCLAW_PAIR_REQUEST_ID={} NODE_ENV=production \\",
      text::path_text(config), text::path_text(data), text::path_text(data), text::path_text(module), request_id);
  spdlog::info("{} -e <approve-device-script>", text::path_text(node));

  Env env = {
      {"OPENCLAW_CONFIG_PATH", config.string()}, {"OPENCLAW_HOME", data.string()},
      {"OPENCLAW_STATE_DIR", data.string()},     {"OPENCLAW_DEVICE_BOOTSTRAP_PATH", module.string()},
      {"OPENCLAW_PAIR_REQUEST_ID", request_id},  {"NODE_ENV", "production"},
  };
  auto output = co_await platform::run_capture(script_options(kApproveDeviceScript, std::move(env), settings),
                                               settings.script_deadline);
  if (!output) co_return fail("Failed to run device approve command: " + output.error());
  if (output->exit_code == 0) co_return text::utf8_lossy(output->out);

  std::string err = decoded_trimmed(output->err);
  // The prefix has 7 characters: "Error: missing scope: x" becomes "missing scope: x".
  if (err.starts_with("Error: ")) err.erase(0, 7);
  if (!err.empty()) co_return fail(err);
  std::string out = decoded_trimmed(output->out);
  if (!out.empty()) co_return fail(out);
  co_return fail(fmt::format("Device approval command failed with status {}", exit_status_text(output->exit_code)));
}

// The function keeps a pointer, so openclaw must outlive it. The settings are copied at each call,
// so later changes to them take effect.
std::function<Task<Result<std::string>>(std::string)> pairing_approver(OpenClawState& openclaw) {
  return [openclaw = &openclaw](std::string request_id) {
    return approve_device_pairing(std::move(request_id), openclaw->settings);
  };
}

// Connects, approves the pending request if the gateway refuses, and connects again to see whether
// that helped. The ways out before the first connect discard the early script, which would
// otherwise wait for a turn that never comes; after that, run_backend_gateway_bootstrap has
// already taken it.
Task<Status> repair_backend_gateway_scopes(Settings settings) {
  if (gateway_config::gateway_device_token_has_operator_scopes()) {
    discard_early_bootstrap();
    co_return Status{};
  }
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / gateway_config::kConfigFileName);
  if (!token) {
    discard_early_bootstrap();
    co_return fail(token.error());
  }
  if (gateway_config::backend_gateway_pairing_is_settled()) {
    discard_early_bootstrap();
    spdlog::info("[OpenClaw] Backend gateway device is not paired and nothing waits: no repair needed");
    // No script runs on this path, so the gateway's readiness has to be waited for explicitly.
    co_await wait_gateway_ready_path(settings);
    co_return Status{};
  }

  spdlog::info("[OpenClaw] Repairing backend gateway device scopes");
  auto first = co_await run_backend_gateway_bootstrap(*token, settings);
  if (!first) co_return fail(first.error());
  if (first->ok) {
    spdlog::info("[OpenClaw] Backend gateway device scopes ready");
    co_return Status{};
  }

  std::optional<std::string> request_id = first->request_id;
  // The refusal does not have to carry a request id; the pairing files are then searched for our
  // own pending request.
  if (!request_id) request_id = gateway_config::find_own_pending_pair_request();
  // Without an id there is nothing to approve, so the first connection's own error is the best
  // reason to give.
  if (!request_id)
    co_return fail("Backend gateway pairing repair failed: " + first->error.value_or("pairing request id unavailable"));

  spdlog::info("[OpenClaw] Approving backend gateway pairing request: {}", *request_id);
  auto approved = co_await approve_device_pairing(*request_id, settings);
  if (!approved) co_return fail(approved.error());

  // The first run took the early script, so this one normally pays for a full start of Node.
  auto second = co_await run_backend_gateway_bootstrap(*token, settings);
  if (!second) co_return fail(second.error());
  // The stored device token counts as well: once it holds the operator scopes the repair has
  // reached its goal, even if this connection failed for another reason.
  if (second->ok || gateway_config::gateway_device_token_has_operator_scopes()) {
    spdlog::info("[OpenClaw] Backend gateway device scopes repaired");
    co_return Status{};
  }
  co_return fail("Backend gateway scope repair failed after approval: " + bootstrap_error_text(second->error));
}

}  // namespace kestrimon::gateway_process
