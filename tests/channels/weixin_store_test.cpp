// The WeChat account store, the channel's activation in `.openclaw.json` and the restart step.
#include <regex>

#include "app/product.hpp"
#include "fixture.hpp"
#include "gateway_process/gateway_process.hpp"

namespace kestrimon::channels::test {
namespace {

namespace gp = gateway_process;


// Builds a confirmed login answer in the shape that save_weixin_config takes. Tests vary the bot,
// the user and the token; the status is extra, since a save also succeeds without it.
json payload(const std::string& bot, const std::string& user, const std::string& token = "tok-1") {
  return {{"baseurl", "https://ilinkai.weixin.qq.com"}, {"bot_token", token}, {"ilink_bot_id", bot}, {"ilink_user_id", user},
          {"status", "confirmed"}};
}

// Runs the real store code on files below data() but replaces the gateway restart with a recorder,
// so no process is started and a test can choose how the restart ends through restart_result.
class WeixinStoreTest : public ChannelTest {
 protected:
  // The base class goes first so that nothing it prepares can replace the hook installed
  // afterwards.
  void SetUp() override {
    ChannelTest::SetUp();
    // A coroutine lambda reaches its captures through the closure object, so the closure must
    // outlive the returned task. Keeping it in the settings, a member of the fixture, gives it
    // that lifetime.
    settings.gateway_restart = [this](
                                   gp::OpenClawState&, uint16_t port, std::chrono::milliseconds limit,
                                   gp::RestartObserver observe) -> async::Task<std::expected<void, gp::RestartError>> {
      ++restarts;
      last_port = port;
      last_limit = limit;
      // The observer may be empty, hence the test before the call. Reporting the Starting step is
      // what brings the start line into the log that the first save checks.
      if (observe) observe(gp::RestartStep::Starting, "");
      co_return restart_result;
    };
  }
  fs::path folder() const { return data() / "openclaw-weixin"; }
  fs::path accounts() const { return folder() / "accounts"; }
  fs::path index() const { return folder() / "accounts.json"; }
  fs::path config() const { return data() / ".openclaw.json"; }
  Result<json> save(const json& p) { return run(save_weixin_config(p, state, settings)); }

  gp::OpenClawState state;
  int restarts = 0;
  uint16_t last_port = 0;
  std::chrono::milliseconds last_limit{0};
  // A default-constructed expected<void> holds success, so a test that does not set this sees a
  // restart that worked.
  std::expected<void, gp::RestartError> restart_result;
};

// Each @ and each dot becomes one hyphen; runs are not shortened and upper case is kept, so
// "x..y@@" turns into "x--y--".
TEST(WeixinAccountId, NormalisationAndFileNameCheck) {
  EXPECT_EQ(account_id_from_bot_id("AbC@im.bot"), "AbC-im-bot");
  EXPECT_EQ(account_id_from_bot_id("x..y@@"), "x--y--");
  struct Case {
    std::string id;
    bool ok;
  };
  // Device names are compared without regard to case and without the extension, so "con" and
  // "aux.json" fail, while "con-x" and "COM10" are ordinary names. The text with the NUL is built
  // with an explicit length of 3, because a plain literal would end after "a" and be a valid id.
  const std::vector<Case> cases = {
      {"b0t-im-bot", true},  {"中文账号", true},     {"con-x", true},      {"COM10", true},      {"a b", true},
      {"", false},           {"a/b", false},         {"a\\b", false},      {"c:d", false},       {std::string("a\0b", 3), false},
      {"tab\tx", false},     {"del\x7f", false},     {"a<b", false},       {"a>b", false},       {"a\"b", false},
      {"a|b", false},        {"a?b", false},         {"a*b", false},       {"trailing ", false}, {"CON", false},
      {"con", false},        {"Nul", false},         {"aux.json", false},  {"PRN", false},       {"COM1", false},
      {"lpt9", false},       {"LPT0", false},        {"../x", false},      {"..\\x", false},
  };
  // The function returns a fault or nothing, so an id is good when the optional is empty.
  for (const auto& c : cases) EXPECT_EQ(!account_id_fault(c.id).has_value(), c.ok) << "id: " << c.id;
}

// The fraction is left out when it is zero and otherwise takes the shortest of 3, 6 or 9 digits
// that loses nothing: 120 ms is written as .120, and a single nanosecond needs all nine.
TEST(WeixinSavedAt, Rfc3339WithNumericOffsetAndShortestFraction) {
  using namespace std::chrono;
  const sys_days day = 2026y / December / 17;
  const auto base = system_clock::time_point(day) + 8h + 5min + 9s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0ns, "2026-12-17T08:05:09+00:00"},
      {120ms, "2026-12-17T08:05:09.120+00:00"},
      {123456us, "2026-12-17T08:05:09.123456+00:00"},
      {1ns, "2026-12-17T08:05:09.000000001+00:00"},
      {999999999ns, "2026-12-17T08:05:09.999999999+00:00"},
  };
  // The cast is needed because nanoseconds do not convert implicitly to a coarser clock duration.
  // The nanosecond rows depend on a system clock with ticks that fine.
  for (const auto& c : cases)
    EXPECT_EQ(format_saved_at(base + duration_cast<system_clock::duration>(c.fraction)), c.text);
  EXPECT_EQ(format_saved_at(system_clock::time_point(sys_days(1970y / January / 1))), "1970-01-01T00:00:00+00:00");
}

// Follows one save into an empty folder through all its effects: the account record, the index,
// the configuration and one restart. A successful save answers with JSON null.
TEST_F(WeixinStoreTest, FirstSaveWritesRecordIndexAndConfigurationAndRestarts) {
  ASSERT_EQ(save(payload("b0t@im.bot", "u1@im.wechat", "secret-bot-token")), json(nullptr));

  // The record: golden with the time of saving in its place.
  std::string record = read_file(accounts() / "b0t-im-bot.json");
  std::smatch m;
  // Group 1 spans the time without its quotes and allows no fraction or one of 3, 6 or 9 digits.
  // The match keeps iterators into record, so record has to be a named string that stays alive and
  // unchanged until the group is used.
  ASSERT_TRUE(std::regex_search(record, m, std::regex(R"re("savedAt": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")re")))
      << record;
  // The position and length are read before the text changes; after this call the match must not
  // be used again.
  record.replace(m.position(1), m.length(1), "SAVED_AT");
  EXPECT_EQ(record, golden("weixin_account.json"));
  // The record holds the bot token, so only the owner may read or write it. The mask leaves the
  // permission bits and drops special ones such as set-user-ID.
  EXPECT_EQ(fs::status(accounts() / "b0t-im-bot.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(index()), golden("weixin_index.json"));
  EXPECT_EQ(read_file(config()), golden("weixin_openclaw_new.json"));

  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(last_port, product::kCallbackPort);
  EXPECT_EQ(last_limit, 120000ms);
  const std::string log = log_text();
  EXPECT_EQ(log.find("secret-bot-token"), std::string::npos);
  // These are fragments searched for one by one, so their presence is checked but not their order.
  for (const char* line : {
           "info [Weixin] 准备保存配置: state_dir=",
           "account_id=b0t@im.bot, normalized_id=b0t-im-bot",
           "info [Weixin] 创建账户目录: ",
           "info [Weixin] 账户数据已保存到: ",
           "info [Weixin] 账户索引已更新: ",
           "info [Weixin] 插件配置已更新: enabled = true",
           "info [Weixin] OpenClaw 配置已更新: ",
           "info [Weixin] 配置保存完成，账户: b0t-im-bot",
           "info [Weixin] 准备重启 OpenClaw 使微信配置生效...",
           "info [Weixin] 启动 OpenClaw...",
           "info [Weixin] OpenClaw 重启完成，微信配置已生效",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_TRUE(run(is_weixin_plugin_enabled()).value());
}

// A repeated login must not add the id to the index twice, nor treat the bot's own record as an
// older account of the same user and delete it.
TEST_F(WeixinStoreTest, SameBotTwiceKeepsTheIndexAndRewritesTheRecord) {
  ASSERT_TRUE(save(payload("b0t@im.bot", "u1")));
  const std::string index_before = read_file(index());
  const std::string config_before = read_file(config());
  // Planting a known old time makes the check below independent of the clock; two quick saves
  // might otherwise carry the same time.
  write_file(accounts() / "b0t-im-bot.json", R"({"savedAt":"old","userId":"u1"})");
  ASSERT_TRUE(save(payload("b0t@im.bot", "u1", "tok-2")));
  // The raw text is compared, so a rewrite that changed merely the formatting would be noticed.
  EXPECT_EQ(read_file(index()), index_before);
  EXPECT_EQ(read_file(config()), config_before);
  const json record = json::parse(read_file(accounts() / "b0t-im-bot.json"));
  EXPECT_NE(record["savedAt"], "old");
  EXPECT_EQ(record["token"], "tok-2");
  EXPECT_EQ(restarts, 2) << "the gateway restarts even when the configuration did not change";
}

// Older accounts are found by reading the userId of every indexed record. An id whose record
// belongs to another user, does not exist or has a refused name stays in the index.
TEST_F(WeixinStoreTest, NewBotOfTheSameUserReplacesTheOldAccounts) {
  // The two old ids are not neighbours, so the removal has to go on after the first hit. Seen from
  // the accounts folder, "../escape" would lead to the escape.json written below.
  write_file(index(), R"(["old-a", "other-user", "no-file", "old-b", "../escape", "CON"])");
  // An account can have three files that share its id, and none of them may stay behind when it is
  // replaced.
  for (const char* suffix : {".json", ".sync.json", ".context-tokens.json"}) {
    write_file(accounts() / (std::string("old-a") + suffix), R"({"userId":"u1"})");
    write_file(accounts() / (std::string("old-b") + suffix), R"({"userId":"u1"})");
  }
  write_file(accounts() / "other-user.json", R"({"userId":"u2"})");
  // Ids that fail the file-name check are never read or deleted, even with matching content.
  write_file(folder() / "escape.json", R"({"userId":"u1"})");
  write_file(accounts() / "CON.json", R"({"userId":"u1"})");

  ASSERT_TRUE(save(payload("new@bot", "u1")));
  for (const char* suffix : {".json", ".sync.json", ".context-tokens.json"}) {
    EXPECT_FALSE(fs::exists(accounts() / (std::string("old-a") + suffix)));
    EXPECT_FALSE(fs::exists(accounts() / (std::string("old-b") + suffix)));
  }
  EXPECT_TRUE(fs::exists(accounts() / "other-user.json"));
  EXPECT_TRUE(fs::exists(folder() / "escape.json"));
  EXPECT_TRUE(fs::exists(accounts() / "CON.json"));
  // The remaining ids keep their order and the new one goes to the end, with "new@bot" normalised
  // to "new-bot".
  EXPECT_EQ(json::parse(read_file(index())),
            json::parse(R"(["other-user", "no-file", "../escape", "CON", "new-bot"])"));
  EXPECT_TRUE(logged("info [Weixin] 发现同一用户的旧账户: old-a, 将删除"));
  EXPECT_TRUE(logged("info [Weixin] 发现同一用户的旧账户: old-b, 将删除"));
}

// A file that cannot be understood stops the save and is left as it is, since writing a fresh one
// would lose what the user had. The steps run as account file, index, configuration, restart, and
// a failure ends the chain at that point.
TEST_F(WeixinStoreTest, UnreadableIndexOrConfigurationIsNeverReplaced) {
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
    const char* error_start;
    bool config_untouched;  // the configuration step was not reached
  };
  const std::vector<Case> cases = {
      {"index holds an object", index(), R"({"ids":["a"]})", "读取账户索引失败: ", true},
      {"index holds numbers", index(), R"([1, 2])", "读取账户索引失败: ", true},
      {"index is not JSON", index(), R"(["a", )", "读取账户索引失败: ", true},
      {"configuration is not JSON", config(), R"({"gateway": {"port": 18889}, )", "读取配置失败: ", false},
      {"configuration is an array", config(), R"([1])", "读取配置失败: ", false},
      {"channels is a text", config(), R"({"channels":"x"})", "读取配置失败: ", false},
      {"plugins.entries is a list", config(), R"({"plugins":{"entries":[]}})", "读取配置失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty store, so that a file left by the row before cannot decide the
    // outcome.
    fs::remove_all(folder());
    fs::remove(config());
    const std::string config_text = R"({"gateway":{"port":18889},"keep":"me"})";
    // A valid configuration is written first and the broken file second. In the configuration rows
    // both are the same path, so the order decides which content remains.
    write_file(config(), config_text);
    write_file(c.file, c.content);
    // The counter runs on through all rows, so it is compared with its value before this save.
    const int before = restarts;
    auto r = save(payload("b@x", "u"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.file.filename().string()), std::string::npos) << "the error names the file";
    EXPECT_EQ(read_file(c.file), c.content) << "left as it was";
    // Only an index failure comes before the configuration step; the other rows already compared
    // that file through c.file.
    if (c.config_untouched) {
      EXPECT_EQ(read_file(config()), config_text);
    }
    EXPECT_EQ(restarts, before) << "no restart after a failed save";
    // The account file is written before the index is read and is not rolled back, so a later save
    // simply overwrites it.
    EXPECT_TRUE(fs::exists(accounts() / "b-x.json")) << "the account file stays written";
  }
}

TEST_F(WeixinStoreTest, ConfigurationEntriesAreSetOnlyWhereNeeded) {
  // Enabled plugin with other members and a channel with accounts: no rewrite, restart all the same.
  const std::string ready = R"({"channels":{"openclaw-weixin":{"accounts":{"a":{}},"enabled":false}},"plugins":{"entries":{"openclaw-weixin":{"enabled":true,"extra":1}}},"z":null})";
  write_file(config(), ready);
  // The channel is switched off here but has accounts, and this is enough to leave it alone; a
  // save does not turn its switch back on.
  ASSERT_TRUE(save(payload("b@x", "u")));
  EXPECT_EQ(read_file(config()), ready);
  EXPECT_EQ(restarts, 1);

  // A text "true" is no switch: the entry is replaced whole; nulls count as empty objects.
  write_file(config(), R"({"channels":null,"plugins":{"entries":{"openclaw-weixin":{"enabled":"true","x":2}},"slots":{"memory":"none"}},"gateway":{"port":18889}})");
  // The text "true" must count as off before the save, otherwise the entry would be taken as ready
  // and not replaced.
  EXPECT_FALSE(run(is_weixin_plugin_enabled()).value());
  ASSERT_TRUE(save(payload("b@x", "u")));
  // The golden file also covers the unrelated members, here the slots and the gateway port.
  EXPECT_EQ(read_file(config()), golden("weixin_openclaw_merged.json"));
  EXPECT_TRUE(run(is_weixin_plugin_enabled()).value());

  // A channel entry without accounts is set anew even when the plugin is on.
  write_file(config(), R"({"channels":{"openclaw-weixin":{"enabled":true}},"plugins":{"entries":{"openclaw-weixin":{"enabled":true}}}})");
  ASSERT_TRUE(save(payload("b@x", "u")));
  // The rest of the file is not compared here; the point is that the missing accounts object was
  // added and the channel is on.
  EXPECT_EQ(json::parse(read_file(config()))["channels"]["openclaw-weixin"], json::parse(R"({"accounts":{},"enabled":true})"));
}

// The four members are checked in a fixed order, baseurl, bot_token, ilink_bot_id, ilink_user_id,
// and the first one missing names the error. Checking them all before the first write means a
// refused payload leaves no trace.
TEST_F(WeixinStoreTest, PayloadMembersAreCheckedInOrderBeforeAnythingIsWritten) {
  struct Case {
    json payload;
    const char* error;
  };
  // A member of another type counts as missing, such as the number 1 or null, but an empty text
  // does not. The file-name check comes last and works on the normalised id: "../b" becomes
  // "--/b", whose slash is still refused.
  const std::vector<Case> cases = {
      {json::object(), "缺少 baseurl 参数"},
      {json::array(), "缺少 baseurl 参数"},
      {{{"bot_token", "t"}, {"ilink_bot_id", "b"}, {"ilink_user_id", "u"}}, "缺少 baseurl 参数"},
      {{{"baseurl", 1}, {"bot_token", "t"}}, "缺少 baseurl 参数"},
      {{{"baseurl", ""}, {"bot_token", nullptr}}, "缺少 bot_token 参数"},
      {{{"baseurl", ""}, {"bot_token", ""}, {"ilink_user_id", "u"}}, "缺少 ilink_bot_id 参数"},
      {{{"baseurl", ""}, {"bot_token", ""}, {"ilink_bot_id", "b"}}, "缺少 ilink_user_id 参数"},
      {{{"baseurl", ""}, {"bot_token", ""}, {"ilink_bot_id", "../b"}, {"ilink_user_id", "u"}}, "无效的账户 ID: "},
      {{{"baseurl", ""}, {"bot_token", ""}, {"ilink_bot_id", "CON"}, {"ilink_user_id", "u"}}, "无效的账户 ID: "},
      {{{"baseurl", ""}, {"bot_token", ""}, {"ilink_bot_id", ""}, {"ilink_user_id", "u"}}, "无效的账户 ID: "},
  };
  for (const auto& c : cases) {
    auto r = save(c.payload);
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  // Neither the folder nor the configuration may exist after all the refused rows together.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(restarts, 0);
  // Empty texts are accepted (the id is the only one that must name a file).
  EXPECT_TRUE(save({{"baseurl", ""}, {"bot_token", ""}, {"ilink_bot_id", "b"}, {"ilink_user_id", ""}}));
}

// The restart comes after the writing, so its failure makes the save answer with an error although
// the account is stored. The step in the error picks the message: StartFailed reads as a failed
// restart, NotReady as a start that took too long.
TEST_F(WeixinStoreTest, RestartFailuresKeepTheSavedFilesAndSayWhy) {
  restart_result = std::unexpected(gp::RestartError{gp::RestartStep::StartFailed, "spawn failed"});
  EXPECT_EQ(save(payload("b@x", "u")), fail("配置已保存，但重启 OpenClaw 失败: spawn failed"));
  restart_result = std::unexpected(gp::RestartError{gp::RestartStep::NotReady, "Timeout waiting for OpenClaw to start"});
  EXPECT_EQ(save(payload("b@x", "u")), fail("配置已保存，但 OpenClaw 启动超时: Timeout waiting for OpenClaw to start"));
  EXPECT_TRUE(fs::exists(accounts() / "b-x.json"));
  EXPECT_TRUE(run(is_weixin_plugin_enabled()).value());
}

// Clearing a store that does not exist is a success, not an error; the log then has the start and
// end lines but none about a deleted folder.
TEST_F(WeixinStoreTest, ClearRemovesTheStoreAndLeavesTheConfiguration) {
  EXPECT_EQ(run(clear_weixin_config()), json(nullptr));
  EXPECT_TRUE(logged("info [Weixin] 开始清除微信配置: "));
  EXPECT_TRUE(logged("info [Weixin] 微信配置清除完成"));
  // This has to be checked before the second clearing, which does write that line.
  EXPECT_FALSE(logged("微信配置目录已删除"));

  ASSERT_TRUE(save(payload("b@x", "u")));
  // A companion file that the save did not create must go too, since the whole folder is removed.
  write_file(accounts() / "b-x.sync.json", "{}");
  const std::string config_text = read_file(config());
  EXPECT_EQ(run(clear_weixin_config()), json(nullptr));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(read_file(config()), config_text);
  EXPECT_TRUE(logged("info [Weixin] 微信配置目录已删除: "));
  EXPECT_TRUE(run(is_weixin_plugin_enabled()).value()) << "the plugin switch is not the store";
}

// Only the JSON boolean true in the plugin entry switches the plugin on. The text "true", the
// number 1, a switch in the channel entry and a root that is no object all read as off.
TEST_F(WeixinStoreTest, PluginSwitchIsReadFromTheConfiguration) {
  struct Case {
    const char* content;  // nullptr: no file
    bool enabled;
    const char* line;
  };
  const std::vector<Case> cases = {
      {nullptr, false, "info [Weixin] .openclaw.json 不存在，插件未启用"},
      {"{not json", false, "warning [Weixin] 解析 .openclaw.json 失败"},
      {R"({"plugins":{"entries":{"openclaw-weixin":{"enabled":true}}}})", true, "info [Weixin] 插件状态检查: enabled = true"},
      {R"({"plugins":{"entries":{"openclaw-weixin":{"enabled":"true"}}}})", false, "info [Weixin] 插件状态检查: enabled = false"},
      {R"({"plugins":{"entries":{"openclaw-weixin":{"enabled":1}}}})", false, "enabled = false"},
      {R"({"channels":{"openclaw-weixin":{"enabled":true}}})", false, "enabled = false"},
      {R"([true])", false, "enabled = false"},
  };
  // Even a missing or broken configuration gives a successful answer of false, and the log line
  // tells the reason.
  for (const auto& c : cases) {
    fs::remove(config());
    if (c.content) write_file(config(), c.content);
    EXPECT_EQ(run(is_weixin_plugin_enabled()), json(c.enabled)) << (c.content ? c.content : "no file");
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
  EXPECT_TRUE(logged("info [Weixin] 检查插件状态，配置文件路径: "));
  // A configuration that cannot be read at all (a folder in its place).
  fs::remove(config());
  // The file had to be removed first, because a folder cannot be created where a file stands.
  // Opening the folder as a file then fails in another way than a missing file does, which leads
  // to the third kind of log line.
  fs::create_directories(config());
  EXPECT_EQ(run(is_weixin_plugin_enabled()), json(false));
  EXPECT_TRUE(logged("warning [Weixin] 读取 .openclaw.json 失败: "));
}

}  // namespace
}  // namespace kestrimon::channels::test
