// The command table: every page command by name, its mode, and how its arguments reach its body.
#include "agent_settings/agent_settings.hpp"
#include "channels/channels.hpp"
#include "gateway_client/commands.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/console.hpp"
#include "gateway_process/gateway_process.hpp"
#include "gateway_protocol/device_identity.hpp"
#include "remote_bridge/remote_bridge.hpp"
#include "shell/dispatcher.hpp"

namespace kestrimon::shell {
namespace {

using async::Task;
namespace gc = gateway_client;
namespace as = agent_settings;

// Evaluates the read once and binds its value to a new local, or leaves the enclosing function
// with the reader's error text. It expands to several statements, so it cannot be the unbraced
// body of an `if`, and a name can be used once per scope. Its plain `return` restricts it to the
// `now` bodies.
#define TRY_ARG(var, expr)                          \
  auto var##_arg = (expr);                          \
  if (!var##_arg) return fail(var##_arg.error());   \
  auto var = std::move(*var##_arg)

// The same for coroutine bodies, where a plain `return` does not compile. With the optional
// readers an absent key is a success holding an empty optional, so only a value of the wrong type
// ends the command here.
#define CO_TRY_ARG(var, expr)                        \
  auto var##_arg = (expr);                           \
  if (!var##_arg) co_return fail(var##_arg.error()); \
  auto var = std::move(*var##_arg)

// The largest limit accepted, 4294967295. The reader also picks the type name in its error text
// from this number, so 4294967296 is rejected with "expected u32".
constexpr uint64_t kU32 = 0xFFFFFFFFull;

// Builds one row per command. Each row fills the function that matches its mode and leaves the
// other null, and the dispatcher trusts the mode when it chooses which to call. Names must stay
// unique, because the lookup stops at the first match and a second row of the same name would
// never run.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  // For bodies that wait. The reader is passed by value so that the coroutine owns its arguments
  // after the invoking call has returned; the context is only referenced and must outlive the
  // task.
  auto task = [&](const char* name, std::function<Task<Result<json>>(CommandContext&, ArgReader)> f) {
    t.push_back({name, Mode::Task, nullptr, std::move(f)});
  };
  // For bodies that finish within the invoking call, which is why they can borrow the reader. They
  // hold up the calling thread until they return, so work that waits belongs in a `task` row.
  auto now = [&](const char* name, std::function<Result<json>(CommandContext&, const ArgReader&)> f) {
    t.push_back({name, Mode::AtOnce, std::move(f), nullptr});
  };

  // Arguments are read in order before the call is made, so the first bad one decides the error
  // text and nothing has been started by then. The locals live in the coroutine frame until the
  // awaited call finishes. The other task bodies follow the same pattern.
  task("abort_chat", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(run_id, a.string("runId"));
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    co_return co_await gc::abort_chat(c.states.ws, run_id, session_key);
  });
  // The unnamed reader means that arguments sent with the call are ignored, not rejected.
  task("bootstrap_openclaw", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await gateway_process::bootstrap_openclaw(c.app, c.states.startup, c.states.openclaw, c.states.ws);
  });
  // Works on the same `app_state` and `ws` that `init_client` is given.
  task("cleanup_client", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await remote_bridge::cleanup_client(c.states.app_state, c.states.ws);
  });
  task("clear_weixin_config", [](CommandContext&, ArgReader) -> Task<Result<json>> {
    co_return co_await channels::clear_weixin_config();
  });
  task("create_chat_session", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(label, a.optional_string("label"));
    co_return co_await gc::create_chat_session(c.states.ws, label);
  });
  task("delete_chat_session", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    co_return co_await gc::delete_chat_session(c.states.ws, session_key);
  });
  task("force_kill_openclaw_port_occupants", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await gateway_process::force_kill_openclaw_port_occupants(c.states.openclaw.settings);
  });
  // `limit` is required here, whereas `list_chat_sessions` lets it be left out.
  task("get_chat_history", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(limit, a.integer("limit", kU32));
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    co_return co_await gc::get_chat_history(c.states.ws, limit, session_key);
  });
  now("get_connection_status", [](CommandContext& c, const ArgReader&) -> Result<json> {
    return remote_bridge::get_connection_status(c.states.app_state);
  });
  // Unpacked by hand: the error is passed on as it is, and the serial is wrapped as a JSON value
  // for the page.
  now("get_device_serial", [](CommandContext&, const ArgReader&) -> Result<json> {
    auto serial = gateway_protocol::get_device_serial();
    if (!serial) return fail(serial.error());
    return json(*serial);
  });
  // No return type is written, so it is deduced from the called function, whose result must
  // convert to `Result<json>`.
  now("get_feishu_config", [](CommandContext&, const ArgReader&) { return channels::get_feishu_config(); });
  now("get_model_config", [](CommandContext&, const ArgReader&) { return gateway_config::get_model_config(); });
  now("get_openclaw_startup_status", [](CommandContext& c, const ArgReader&) {
    return gateway_process::get_openclaw_startup_status(c.states.startup);
  });
  // Receives only the settings part of the gateway state, as `force_kill_openclaw_port_occupants`
  // does.
  task("get_openclaw_status", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await gateway_process::get_openclaw_status(c.states.openclaw.settings);
  });
  task("get_openclaw_ws_status", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await gc::get_openclaw_ws_status(c.states.ws);
  });
  task("get_security_settings", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await as::get_security_settings(c.states.ws, c.env.agent_settings);
  });
  task("get_skills_list", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await as::get_skills_list(c.states.ws);
  });
  task("get_weixin_qrcode", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await channels::get_weixin_qrcode(c.env.channels);
  });
  task("get_weixin_qrcode_status", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(qrcode, a.string("qrcode"));
    co_return co_await channels::get_weixin_qrcode_status(c.env.channels, qrcode);
  });
  task("import_skill", [](CommandContext&, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(source_path, a.string("sourcePath"));
    CO_TRY_ARG(scope, a.string("scope"));
    CO_TRY_ARG(overwrite, a.boolean("overwrite"));
    co_return co_await as::import_skill(source_path, scope, overwrite);
  });
  // `params` is taken as raw JSON and parsed by the bridge's own reader. A failure is worded like
  // the reader's mismatch text, spelled out because that helper is private: an error "X" becomes
  // "invalid args `params` for command `init_client`: X". Only parsed parameters reach
  // `init_client`, so a bad call changes no state.
  task("init_client", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(raw, a.any("params"));
    auto params = remote_bridge::read_init_params(raw);
    if (!params) co_return fail("invalid args `params` for command `init_client`: " + params.error());
    co_return co_await remote_bridge::init_client(std::move(*params), c.states.app_state, c.states.ws, c.app);
  });
  task("is_weixin_plugin_enabled", [](CommandContext&, ArgReader) -> Task<Result<json>> {
    co_return co_await channels::is_weixin_plugin_enabled();
  });
  // An absent or null `limit` arrives as an empty optional, which leaves the choice of a default
  // to the callee.
  task("list_chat_sessions", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(limit, a.optional_integer("limit", kU32));
    co_return co_await gc::list_chat_sessions(c.states.ws, limit);
  });
  task("list_openclaw_nodes", [](CommandContext& c, ArgReader) -> Task<Result<json>> {
    co_return co_await gc::list_openclaw_nodes(c.states.ws);
  });
  // The ways of opening a URL and a file come from the context, so whoever builds the context can
  // replace them.
  now("open_official_website", [](CommandContext& c, const ArgReader& a) -> Result<json> {
    TRY_ARG(base_url, a.string("baseUrl"));
    return gateway_process::open_official_website(base_url, {c.open_url, c.open_file});
  });
  // Rejects each call with a text telling the user that folder picking is not supported on this
  // platform and that the path should be typed in. The row keeps the name known, so the page gets
  // this text and not an unknown command.
  task("pick_skill_directory", [](CommandContext&, ArgReader) -> Task<Result<json>> {
    co_return fail("当前平台暂不支持系统文件夹选择，请先手动填写目录路径");
  });
  task("reset_chat_session", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    co_return co_await gc::reset_chat_session(c.states.ws, session_key);
  });
  task("resolve_exec_approval", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(id, a.string("id"));
    CO_TRY_ARG(decision, a.string("decision"));
    co_return co_await gc::resolve_exec_approval(c.states.ws, id, decision);
  });
  task("save_feishu_config", [](CommandContext&, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(app_id, a.string("appId"));
    CO_TRY_ARG(app_secret, a.string("appSecret"));
    co_return co_await channels::save_feishu_config(app_id, app_secret);
  });
  // The check has to come before the call, which moves `settings` away. Its error gets the same
  // prefix as a reader mismatch, so the page sees one format for all bad arguments.
  task("save_security_settings", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(settings, a.any("settings"));
    if (auto read = as::check_security_settings_value(settings); !read)
      co_return fail("invalid args `settings` for command `save_security_settings`: " + read.error());
    co_return co_await as::save_security_settings(c.states.ws, std::move(settings), c.env.agent_settings);
  });
  task("save_weixin_config", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(payload, a.any("payload"));
    co_return co_await channels::save_weixin_config(payload, c.states.openclaw, c.env.channels);
  });
  task("send_chat_ws", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(message, a.string("message"));
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    co_return co_await gc::send_chat_ws(c.states.ws, message, session_key);
  });
  // `userId` and `messageId` must still be present as strings, or the call is rejected before
  // anything is sent. `attachments` may be absent or null; if given it must be an array, whose
  // elements are not examined here.
  task("send_to_openclaw", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(message, a.string("message"));
    CO_TRY_ARG(user_id, a.string("userId"));
    CO_TRY_ARG(message_id, a.string("messageId"));
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    CO_TRY_ARG(attachments, a.optional_array("attachments"));
    (void)user_id, (void)message_id;  // accepted and not used
    co_return co_await gc::send_to_openclaw(c.states.ws, message, session_key, attachments);
  });
  // Both keys are optional, and null counts as absent, so the callee cannot tell a cleared
  // `nodeId` from one that was not sent.
  task("set_chat_exec_target", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(session_key, a.optional_string("sessionKey"));
    CO_TRY_ARG(node_id, a.optional_string("nodeId"));
    co_return co_await as::set_chat_exec_target(c.states.ws, session_key, node_id);
  });
  // Only `modelId` is required; the other four reach the callee as optionals, so it can tell an
  // omitted key from an empty string.
  task("set_model_config", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(provider_key, a.optional_string("providerKey"));
    CO_TRY_ARG(model_id, a.string("modelId"));
    CO_TRY_ARG(model_name, a.optional_string("modelName"));
    CO_TRY_ARG(api_key, a.optional_string("apiKey"));
    CO_TRY_ARG(base_url, a.optional_string("baseUrl"));
    co_return co_await gateway_config::set_model_config(c.states.ws, provider_key, model_id, model_name, api_key,
                                                        base_url);
  });
  now("set_official_model_provider", [](CommandContext&, const ArgReader& a) -> Result<json> {
    TRY_ARG(api_key, a.string("apiKey"));
    TRY_ARG(base_url, a.string("baseUrl"));
    return gateway_config::set_official_model_provider(api_key, base_url);
  });
  // Only the outer type is checked here: an empty array passes, and so do elements of any kind.
  now("set_official_model_provider_models", [](CommandContext&, const ArgReader& a) -> Result<json> {
    TRY_ARG(models, a.array("models"));
    return gateway_config::set_official_model_provider_models(models);
  });
  // The 0xFFFF bound is what makes the narrowing cast lossless: 65535 passes, while 65536 is
  // rejected with "expected u16" instead of wrapping to 0. Zero is accepted here.
  task("start_openclaw", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(callback_port, a.integer("callbackPort", 0xFFFF));
    co_return co_await gateway_process::start_openclaw(static_cast<uint16_t>(callback_port), c.states.openclaw);
  });
  // Runs inside the invoking call, while `start_openclaw` is a task on the same state, so a stop
  // can arrive while a start is still in progress.
  now("stop_openclaw", [](CommandContext& c, const ArgReader&) { return gateway_process::stop_openclaw(c.states.openclaw); });
  task("test_feishu_connection", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(app_id, a.string("appId"));
    CO_TRY_ARG(app_secret, a.string("appSecret"));
    co_return co_await channels::test_feishu_connection(c.env.channels, app_id, app_secret);
  });
  // `enabled` must be a JSON boolean; the string "true" or the number 1 is rejected.
  task("toggle_skill", [](CommandContext& c, ArgReader a) -> Task<Result<json>> {
    CO_TRY_ARG(skill_key, a.string("skillKey"));
    CO_TRY_ARG(enabled, a.boolean("enabled"));
    co_return co_await as::toggle_skill(c.states.ws, skill_key, enabled, c.env.agent_settings);
  });
  // Unlike `set_model_config`, this needs every key except `providerKey`.
  now("upsert_custom_model_config", [](CommandContext&, const ArgReader& a) -> Result<json> {
    TRY_ARG(id, a.string("id"));
    TRY_ARG(provider_key, a.optional_string("providerKey"));
    TRY_ARG(model_id, a.string("modelId"));
    TRY_ARG(model_name, a.string("modelName"));
    TRY_ARG(api_key, a.string("apiKey"));
    TRY_ARG(base_url, a.string("baseUrl"));
    return gateway_config::upsert_custom_model_config(id, provider_key, model_id, model_name, api_key, base_url);
  });
  // The two helpers refer to the local `t` and end with this function. The stored bodies capture
  // nothing, so no row refers back to it.
  return t;
}

}  // namespace

// Built on the first call and then shared; the language makes that first initialisation
// thread-safe. The table is never changed afterwards, so pointers to its rows stay valid for tasks
// still running.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace kestrimon::shell
