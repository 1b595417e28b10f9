// The security screen's two commands: read the settings from the gateway and the approvals file,
// and save them to both.
#include "agent_settings/agent_settings.hpp"
#include "agent_settings/internal.hpp"
#include "core/text.hpp"

namespace kestrimon::agent_settings {
namespace {

using async::Task;
namespace gc = gateway_client;

// The two sources fail differently. An approvals file that cannot be read ends the call with an
// error, while a gateway that cannot be reached only adds a warning, so the page still gets
// settings built from the file and the defaults.
Task<Result<ordered_json>> build_security_settings_response(gc::OpenClawWsState& state, Settings cfg) {
  auto approvals = load_exec_approvals();
  if (!approvals) co_return fail(approvals.error());
  json warnings = json::array();
  auto snapshot = co_await fetch_config_snapshot(state);
  if (!snapshot) warnings.push_back("OpenClaw config 暂不可用：" + snapshot.error());
  // Null covers both no snapshot and a snapshot without a config; security_settings_from_config
  // then finds every config path missing and falls back to defaults. The pointer aims into
  // snapshot, which must outlive its use.
  const json* config = snapshot && snapshot->config ? &*snapshot->config : nullptr;
  const SecuritySettings settings = security_settings_from_config(config, approvals->document);
  const bool sandbox_available = sandbox_runtime_available(cfg);
  if (settings.sandbox.mode != SandboxMode::Off && !sandbox_available)
    warnings.push_back(std::string(kSandboxUnavailableWarning));

  auto text_or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out;
  out["settings"] = to_json(settings);
  // True only when config.get was answered and its payload could be read, so an open socket alone
  // does not count as connected.
  out["openclawConnected"] = snapshot.has_value();
  out["openclawConfigPath"] = snapshot ? text_or_null(snapshot->path) : ordered_json(nullptr);
  out["openclawConfigHash"] = snapshot ? text_or_null(snapshot->hash) : ordered_json(nullptr);
  out["execApprovalsPath"] = text::path_text(approvals->path);
  out["warnings"] = std::move(warnings);
  out["sandboxAvailable"] = sandbox_available;
  co_return out;
}

// The approvals file as it stands now, refused when it exists but does not parse: its entries
// under `agents` belong to the gateway and must not be lost to a fresh document.
Result<ExecApprovals> load_writable_approvals() {
  // A file that does not parse comes back as a success with broken set, so both checks are needed
  // before the document may be written back.
  auto approvals = load_exec_approvals();
  if (!approvals) return fail(approvals.error());
  if (approvals->broken)
    return fail("exec approvals 文件不是有效的 JSON，已停止保存（文件保持原样）: " + text::path_text(approvals->path));
  return approvals;
}

}  // namespace

// The connection is awaited first because the pointer is taken from the state afterwards. A null
// pointer becomes an error here, so callers can dereference a successful result without testing it
// again.
Task<Result<gc::ClientPtr>> connected_client(gc::OpenClawWsState& state) {
  auto ready = co_await gc::ensure_gateway_connected(state);
  if (!ready) co_return fail(ready.error());
  auto client = gc::current_ws_client(state);
  if (!client) co_return fail("OpenClaw WebSocket not initialized");
  co_return client;
}

Task<Result<OpenClawConfigSnapshot>> fetch_config_snapshot(gc::OpenClawWsState& state) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  auto payload = co_await gc::gateway_request(**client, "config.get", json::object());
  if (!payload) co_return fail(payload.error());
  auto snapshot = read_config_snapshot(*payload);
  if (!snapshot) co_return fail("failed to parse config.get payload: " + snapshot.error());
  co_return std::move(*snapshot);
}

// Runs the same reader as the save and keeps only its error; the record is dropped, and nothing is
// normalized or sent.
Status check_security_settings_value(const json& value) {
  auto s = read_security_settings(value);
  if (!s) return fail(s.error());
  return {};
}

Task<Result<json>> get_security_settings(gc::OpenClawWsState& state, Settings cfg) {
  auto response = co_await build_security_settings_response(state, cfg);
  if (!response) co_return fail(response.error());
  co_return json(*response);
}

// The steps run from checks to writes: read the value, fetch the config, test the approvals file,
// then config.set, sessions.patch and the file. Nothing is rolled back, so an error after
// config.set leaves the gateway's new config in place.
Task<Result<json>> save_security_settings(gc::OpenClawWsState& state, json value, Settings cfg) {
  auto read = read_security_settings(value);
  if (!read) co_return fail(read.error());
  const SecuritySettings settings = normalize_security_settings(std::move(*read));

  auto snapshot = co_await fetch_config_snapshot(state);
  if (!snapshot) co_return fail(snapshot.error());
  if (!snapshot->hash) co_return fail("OpenClaw config hash missing; reload and retry");
  // Without the gateway's document a save would send a configuration built from nothing and
  // replace the whole of it (token, models, channels).
  if (!snapshot->config || !snapshot->config->is_object())
    co_return fail("OpenClaw config missing from config.get; reload and retry");
  // The whole fetched document is edited and sent back, so keys outside the security settings
  // survive the save.
  json config = std::move(*snapshot->config);
  apply_security_settings_to_config(config, settings);

  // A broken or unreadable approvals file stops the save before the gateway changes.
  if (auto check = load_writable_approvals(); !check) co_return fail(check.error());

  // The client is taken again because fetch_config_snapshot kept its own to itself, and the state
  // may have changed across the await.
  auto client = gc::current_ws_client(state);
  if (!client) co_return fail("OpenClaw WebSocket not initialized");
  std::string raw;
  try {
    raw = dump_pretty(config);
  } catch (const std::exception& e) {
    co_return fail(std::string("failed to serialize config: ") + e.what());
  }
  // The hash that came with this document goes back as baseHash, tying the save to the version
  // that was edited.
  json set_params = {{"raw", std::move(raw)}, {"baseHash", *snapshot->hash}};
  auto saved = co_await gc::gateway_request(*client, "config.set", std::move(set_params));
  if (!saved) co_return fail("failed to save openclaw config: " + saved.error());

  json patch = {{"key", gc::session_key_or_default(std::nullopt)},
                {"execSecurity", text_name(settings.exec.security)},
                {"execAsk", text_name(settings.exec.ask)}};
  // The approvals file is not yet written here, so a failure leaves it with its former defaults
  // although the config is saved.
  auto patched = co_await gc::gateway_request(*client, "sessions.patch", std::move(patch));
  if (!patched) co_return fail("OpenClaw config 已保存，但默认聊天会话策略刷新失败: " + patched.error());

  // Read again: the gateway may have added entries since the check.
  auto approvals = load_writable_approvals();
  if (!approvals) co_return fail(approvals.error());
  apply_security_settings_to_approvals(approvals->document, settings);
  if (auto w = write_json_file(approvals->path, approvals->document); !w)
    co_return fail("OpenClaw config 已保存，但 exec approvals 写入失败: " + w.error());

  // The answer is read afresh from both sources, so the page shows the merged values now in force,
  // not an echo of what it sent.
  auto response = co_await build_security_settings_response(state, cfg);
  if (!response) co_return fail(response.error());
  co_return json(*response);
}

}  // namespace kestrimon::agent_settings
