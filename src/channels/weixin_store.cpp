// The WeChat account store in `openclaw-weixin`, the channel's activation in `.openclaw.json`,
// and the gateway restart that makes the gateway's plugin pick the account up.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <mutex>
#include <vector>

#include "app/data_dir.hpp"
#include "channels/internal.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"

namespace kestrimon::channels {
namespace {

using async::Task;
namespace gp = gateway_process;

// The same text as the plugin id, but used as a folder below the data directory; the id below
// names entries in the configuration.
constexpr const char* kFolder = "openclaw-weixin";
constexpr const char* kPluginId = "openclaw-weixin";

// Log lines gathered while the configuration lock is held and written once it is released.
class LogBook {
 public:
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    // Formatted at once, so the arguments need not live until flush.
    lines_.emplace_back(spdlog::level::info, fmt::format(f, std::forward<Args>(args)...));
  }
  void flush() {
    // The line is passed as an argument and not as the format, so braces in a path or id are not
    // read as placeholders.
    for (auto& [level, line] : lines_) spdlog::log(level, "{}", line);
    // Emptied so that a second flush does not repeat the lines.
    lines_.clear();
  }

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// The first four come from the payload as given; `account_id` is derived from `bot_id` and has
// passed account_id_fault, so it may be used in file names.
struct SaveInput {
  std::string baseurl, bot_token, bot_id, user_id, account_id;
};

// Reports the first member that is missing or no text, in the order of the table. Empty texts are
// accepted except for the bot id, whose empty account id is refused by the check at the end.
Result<SaveInput> read_payload(const json& payload) {
  static constexpr std::array<std::pair<const char*, const char*>, 4> kMembers = {{
      {"baseurl", "缺少 baseurl 参数"},
      {"bot_token", "缺少 bot_token 参数"},
      {"ilink_bot_id", "缺少 ilink_bot_id 参数"},
      {"ilink_user_id", "缺少 ilink_user_id 参数"},
  }};
  std::array<std::string, 4> values;
  for (size_t i = 0; i < kMembers.size(); ++i) {
    // The payload is const, and indexing a const object with a missing name is undefined, so
    // `contains` has to come first.
    const json* v = payload.is_object() && payload.contains(kMembers[i].first) ? &payload[kMembers[i].first] : nullptr;
    if (!v || !v->is_string()) return fail(kMembers[i].second);
    values[i] = v->get<std::string>();
  }
  SaveInput in{values[0], values[1], values[2], values[3], account_id_from_bot_id(values[2])};
  if (auto fault = account_id_fault(in.account_id)) return fail("无效的账户 ID: " + *fault);
  return in;
}

// Serializes first and writes second, so a document that cannot be serialized leaves the old file
// untouched. The two texts let the caller's message tell which stage failed.
Status write_document(const fs::path& file, const json& doc, files::Mode mode, const char* serialize_text,
                      const char* write_text) {
  std::string text;
  try {
    text = dump_pretty(doc);
  } catch (const std::exception& e) {
    return fail(std::string(serialize_text) + e.what());
  }
  if (auto w = files::write_atomic(file, text, mode); !w) return fail(std::string(write_text) + w.error());
  return {};
}

// Steps B to E of the save, under the configuration lock; blocking.
Status save_files(const SaveInput& in, std::chrono::system_clock::time_point now, LogBook& log) {
  const fs::path data = app::data_dir();
  const fs::path folder = data / kFolder;
  const fs::path accounts = folder / "accounts";
  const fs::path index_file = folder / "accounts.json";
  // Covers the index as well as the configuration, since both are read, changed and written back.
  // Clearing the WeChat folder and saving Feishu take the same lock.
  std::lock_guard guard(gateway_config::config_file_lock());

  // B. The account file.
  std::error_code ec;
  // Tested first only so that the log line appears just when the folder is really created.
  if (!fs::is_directory(accounts, ec)) {
    fs::create_directories(accounts, ec);
    if (ec) return fail("创建账户目录失败: " + ec.message());
    log.info("[Weixin] 创建账户目录: {}", text::path_text(accounts));
  }
  const fs::path account_file = accounts / (in.account_id + ".json");
  // Saving the same account again replaces its whole record, with a new token and time.
  ordered_json record;
  record["baseUrl"] = in.baseurl;
  record["savedAt"] = format_saved_at(now);
  record["token"] = in.bot_token;
  record["userId"] = in.user_id;
  if (auto w = write_document(account_file, record, files::Mode::Private, "序列化账户数据失败: ", "写入账户数据失败: "); !w)
    return w;
  log.info("[Weixin] 账户数据已保存到: {}", text::path_text(account_file));

  // C. The index: never replaced when it cannot be read as a list of texts.
  auto index_doc = read_json_document(index_file);
  // Stops with the new account file already written; neither the index nor the configuration has
  // been changed at this point.
  if (!index_doc) return fail("读取账户索引失败: " + index_doc.error());
  std::vector<std::string> ids;
  // Without an index file the list stays empty, and the new id below creates the file.
  if (*index_doc) {
    const json& list = **index_doc;
    if (!list.is_array()) return fail(fmt::format("读取账户索引失败: {}: 不是账户 ID 的数组", text::path_text(index_file)));
    for (const auto& id : list) {
      if (!id.is_string())
        return fail(fmt::format("读取账户索引失败: {}: 不是账户 ID 的数组", text::path_text(index_file)));
      ids.push_back(id.get<std::string>());
    }
  }
  // Refers to `ids`, so each call writes the list as it is at that moment: once after adding, once
  // after removing. The index holds ids but no token, hence the other file mode.
  auto write_index = [&]() -> Status {
    return write_document(index_file, json(ids), files::Mode::Normal, "序列化账户索引失败: ", "写入账户索引失败: ");
  };
  // Keeps the index free of a second entry for the account and leaves the file alone when the id
  // is already listed.
  if (std::find(ids.begin(), ids.end(), in.account_id) == ids.end()) {
    ids.push_back(in.account_id);
    if (auto w = write_index(); !w) return w;
    log.info("[Weixin] 账户索引已更新: {}", text::path_text(index_file));
  }

  // D. Older accounts of the same user. Ids from the index name files only when they pass the
  // same check as a new id.
  std::vector<std::string> old_ids;
  for (const auto& id : ids) {
    // The new account must be skipped: its file was just written with this same user id, so it
    // would be found as an old one and deleted.
    if (id == in.account_id || account_id_fault(id)) continue;
    auto content = files::read_text(accounts / (id + ".json"));
    // A file that cannot be read or parsed does not prove whose account it is, so the account is
    // kept.
    if (!content) continue;
    auto doc = parse_untrusted_json(*content);
    if (!doc || !doc->is_object()) continue;
    auto user = doc->find("userId");
    if (user != doc->end() && user->is_string() && user->get_ref<const std::string&>() == in.user_id) {
      log.info("[Weixin] 发现同一用户的旧账户: {}, 将删除", id);
      // Collected first and removed afterwards, because `ids` must not change while the loop runs
      // over it.
      old_ids.push_back(id);
    }
  }
  // The error code keeps fs::remove from throwing, and its value is not examined: an account need
  // not have all three files, and a leftover file does not stop the save.
  for (const auto& id : old_ids)
    for (const char* suffix : {".json", ".sync.json", ".context-tokens.json"}) fs::remove(accounts / (id + suffix), ec);
  if (!old_ids.empty()) {
    // With "a-im" and "b-im" listed for one user, saving "b-im" removes "a-im" and leaves only the
    // new id in the index.
    std::erase_if(ids, [&](const std::string& id) {
      return std::find(old_ids.begin(), old_ids.end(), id) != old_ids.end();
    });
    if (auto w = write_index(); !w) return w;
  }

  // E. The gateway configuration: never replaced when it cannot be read.
  const fs::path config_file = data / gateway_config::kConfigFileName;
  auto config = read_json_document(config_file);
  if (!config) return fail("读取配置失败: " + config.error());
  json doc = *config ? std::move(**config) : json::object();
  const std::string shown = text::path_text(config_file);
  // Gives a pointer into `doc`, so changes made through it are part of what is written later. A
  // missing or null member becomes an empty object; any other type is refused so that a user's
  // value is not overwritten.
  auto object_member = [&](json& parent, const char* name, const char* where) -> Result<json*> {
    json& member = parent[name];
    if (member.is_null()) member = json::object();
    if (!member.is_object()) return fail(fmt::format("读取配置失败: {}: {} 不是对象", shown, where));
    return &member;
  };
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return fail(fmt::format("读取配置失败: {}: 顶层不是对象", shown));
  auto channels = object_member(doc, "channels", "channels");
  if (!channels) return fail(channels.error());
  // Set only when an entry had to be replaced, so saving a further account does not rewrite a
  // configuration that is already set up.
  bool changed = false;
  json& channel = (**channels)[kPluginId];
  // An object with "accounts" is kept as it stands, with its other settings. Anything else,
  // including the null that indexing has just created, is replaced by a fresh entry.
  if (!channel.is_object() || !channel.contains("accounts")) {
    channel = json{{"accounts", json::object()}, {"enabled", true}};
    changed = true;
  }
  auto plugins = object_member(doc, "plugins", "plugins");
  if (!plugins) return fail(plugins.error());
  auto entries = object_member(**plugins, "entries", "plugins.entries");
  if (!entries) return fail(entries.error());
  json& plugin = (**entries)[kPluginId];
  // Only the boolean true counts; the text "true" or the number 1 leads to the entry being
  // replaced.
  const bool enabled = plugin.is_object() && plugin.contains("enabled") && plugin["enabled"].is_boolean() &&
                       plugin["enabled"].get<bool>();
  if (!enabled) {
    plugin = json{{"enabled", true}};
    log.info("[Weixin] 插件配置已更新: enabled = true");
    changed = true;
  }
  if (changed) {
    if (auto w = write_document(config_file, doc, files::Mode::Private, "序列化配置失败: ", "写入配置失败: "); !w)
      return w;
    log.info("[Weixin] OpenClaw 配置已更新: {}", shown);
  }
  log.info("[Weixin] 配置保存完成，账户: {}", in.account_id);
  return {};
}

// Handed to the gateway restart as its progress callback. The detail is used only for the steps
// that report a failure.
void log_restart_step(gp::RestartStep step, const std::string& detail) {
  switch (step) {
    case gp::RestartStep::StoppingManager: spdlog::info("[Weixin] 停止现有 OpenClaw 进程..."); break;
    case gp::RestartStep::StopFailed: spdlog::warn("[Weixin] 停止 OpenClaw 失败: {}", detail); break;
    case gp::RestartStep::StoppingFromPidFile: spdlog::info("[Weixin] 尝试通过 pidfile 停止 OpenClaw..."); break;
    case gp::RestartStep::Starting: spdlog::info("[Weixin] 启动 OpenClaw..."); break;
    case gp::RestartStep::StartFailed: spdlog::error("[Weixin] 启动 OpenClaw 失败: {}", detail); break;
    case gp::RestartStep::WaitingReady: spdlog::info("[Weixin] 等待 OpenClaw 就绪..."); break;
    case gp::RestartStep::NotReady: spdlog::error("[Weixin] OpenClaw 启动超时: {}", detail); break;
  }
}

}  // namespace

// Both characters become the same dash, so the bot id cannot be recovered from the account id.
std::string account_id_from_bot_id(std::string_view bot_id) {
  std::string id(bot_id);
  for (char& c : id)
    if (c == '@' || c == '.') c = '-';
  return id;
}

// Returns the first fault found, worded to follow a prefix. Used for new ids and for those read
// from the index, because both end up in paths below the accounts folder.
std::optional<std::string> account_id_fault(std::string_view id) {
  if (id.empty()) return "为空";
  // Unsigned matters here: as signed values, the bytes of non-ASCII UTF-8 text would be negative
  // and be taken for control characters.
  for (unsigned char c : id) {
    // A separator could lead out of the accounts folder, and a colon has its own meaning in
    // Windows paths.
    if (c == '/' || c == '\\' || c == ':') return "含有路径分隔符或冒号";
    if (c < 0x20 || c == 0x7f) return "含有控制字符";
    if (std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return "含有文件名中不允许的字符";
  }
  if (id.back() == ' ') return "以空格结尾";
  // Windows device names stay reserved with any extension: "CON", "con.txt", "COM1".
  std::string stem = text::ascii_lower(id.substr(0, id.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  bool device = std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end();
  // Exactly four characters with a final digit: "com1" is refused, while "com10" and "compt" pass.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    device = true;
  if (device) return "是 Windows 设备名";
  return std::nullopt;
}

std::string format_saved_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1000000000;
  auto ns = ns_total % 1000000000;
  // Times before 1970 leave a negative remainder. Half a second before the epoch gives 0 seconds
  // and -500000000 ns, corrected to -1 second and 500000000 ns, which prints as 23:59:59.500 on
  // the day before.
  if (ns < 0) {
    ns += 1000000000;
    secs -= 1;
  }
  // Rounds down to the day, also for negative seconds, so the time of day below lies between 0 and
  // 86399. 90061 seconds give 1970-01-02 and a rest of 3661, which is 01:01:01.
  const year_month_day date{floor<days>(sys_seconds{seconds(secs)})};
  const auto of_day = secs - duration_cast<seconds>(sys_days{date}.time_since_epoch()).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), of_day / 3600,
                                of_day / 60 % 60, of_day % 60);
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000 ns is "000005000" and is cut to "000005",
    // while 120000000 ns becomes "120".
    std::string digits = fmt::format("{:09d}", ns);
    if (ns % 1000000 == 0) digits.resize(3);
    else if (ns % 1000 == 0) digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

// Checks the payload, saves the files, then restarts the gateway; each stage runs only if the one
// before succeeded.
Task<Result<json>> save_weixin_config(json payload, gp::OpenClawState& openclaw, Settings settings) {
  auto in = read_payload(payload);
  if (!in) co_return fail(in.error());
  const fs::path data = app::data_dir();
  spdlog::info("[Weixin] 准备保存配置: state_dir={}, account_id={}, normalized_id={}", text::path_text(data), in->bot_id,
               in->account_id);

  LogBook log;
  // The references point into this coroutine's frame, which outlives the awaited work. The time is
  // taken here, before the work may have to wait for the lock.
  auto work = [&in = *in, &log, now = std::chrono::system_clock::now()] { return save_files(in, now, log); };
  Status saved = co_await async::run_blocking(std::move(work));
  // Flushed before the result is examined, so the steps that were completed show in the log even
  // when a later one failed.
  log.flush();
  if (!saved) co_return fail(saved.error());

  spdlog::info("[Weixin] 准备重启 OpenClaw 使微信配置生效...");
  auto restarted = co_await settings.gateway_restart(openclaw, settings.callback_port, settings.gateway_ready_limit,
                                                     &log_restart_step);
  // The files stay saved when the restart fails, and both messages say so. Any step other than
  // StartFailed is reported as a timeout.
  if (!restarted) {
    if (restarted.error().step == gp::RestartStep::StartFailed)
      co_return fail("配置已保存，但重启 OpenClaw 失败: " + restarted.error().text);
    co_return fail("配置已保存，但 OpenClaw 启动超时: " + restarted.error().text);
  }
  spdlog::info("[Weixin] OpenClaw 重启完成，微信配置已生效");
  co_return json(nullptr);
}

// Removes only the account folder; the channel and plugin entries in the configuration stay. A
// folder that is not there counts as success.
Task<Result<json>> clear_weixin_config() {
  const fs::path folder = app::data_dir() / kFolder;
  const std::string shown = text::path_text(folder);
  spdlog::info("[Weixin] 开始清除微信配置: {}", shown);
  // True when something was removed, false when there was nothing to remove. The folder is
  // captured by value, so the work needs nothing from the coroutine.
  auto work = [folder]() -> Result<bool> {
    std::lock_guard guard(gateway_config::config_file_lock());
    std::error_code ec;
    // Looks at the entry itself and does not follow a link, which matches remove_all: a symbolic
    // link is removed, its target is not.
    const auto st = fs::symlink_status(folder, ec);
    if (!fs::exists(st)) return false;
    fs::remove_all(folder, ec);
    if (ec) return fail(ec.message());
    return true;
  };
  auto removed = co_await async::run_blocking(std::move(work));
  if (!removed) {
    spdlog::warn("[Weixin] 删除微信配置目录失败: {}", removed.error());
    co_return fail(fmt::format("删除微信配置目录失败: {}: {}", shown, removed.error()));
  }
  if (*removed) spdlog::info("[Weixin] 微信配置目录已删除: {}", shown);
  spdlog::info("[Weixin] 微信配置清除完成");
  co_return json(nullptr);
}

// Answers true only for a configuration that can be read and has the boolean true at the plugin's
// entry. Every other case, read errors included, is false and not a failure.
Task<Result<json>> is_weixin_plugin_enabled() {
  const fs::path file = app::data_dir() / gateway_config::kConfigFileName;
  spdlog::info("[Weixin] 检查插件状态，配置文件路径: {}", text::path_text(file));
  // The number says how to read the text: 0 is a missing file with no text, 1 a failure with its
  // reason, 2 the file's content.
  auto work = [file]() -> std::pair<int, std::string> {
    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (!fs::exists(st)) return {0, ""};
    // Refuses a folder or device before it is opened for reading; a link to a regular file passes,
    // because fs::status follows links.
    if (!fs::is_regular_file(st)) return {1, "not a regular file"};
    auto content = files::read_text(file);
    if (!content) return {1, content.error()};
    return {2, std::move(*content)};
  };
  auto [kind, content] = co_await async::run_blocking(std::move(work));
  if (kind == 0) {
    spdlog::info("[Weixin] .openclaw.json 不存在，插件未启用");
    co_return json(false);
  }
  if (kind == 1) {
    spdlog::warn("[Weixin] 读取 .openclaw.json 失败: {}", content);
    co_return json(false);
  }
  auto doc = parse_untrusted_json(content);
  if (!doc) {
    spdlog::warn("[Weixin] 解析 .openclaw.json 失败");
    co_return json(false);
  }
  // The pointer is tested before use, so an absent member along the path means not enabled.
  const json* enabled = gateway_config::lookup(*doc, {"plugins", "entries", kPluginId, "enabled"});
  const bool on = enabled && enabled->is_boolean() && enabled->get<bool>();
  spdlog::info("[Weixin] 插件状态检查: enabled = {}", on);
  co_return json(on);
}

}  // namespace kestrimon::channels
