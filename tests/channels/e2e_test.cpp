// End to end with the real pinned gateway, one gateway shared by the cases, in a network (and
// mount) namespace of this process's own.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

#include "../gateway_process/fixture.hpp"
#include "app/data_dir.hpp"
#include "channels/channels.hpp"
#include "core/async.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/internal.hpp"
#include "support/fake_app.hpp"
#include "support/e2e_process.hpp"
#include "../gateway_process/fixture.hpp"
#include "support/test_log.hpp"

namespace kestrimon::channels {
namespace {

namespace fs = std::filesystem;
namespace gc = gateway_client;
namespace gp = gateway_process;
using namespace std::chrono_literals;
using testing::eventually;
using testing::logs;
using testing::read_file;

// The cases save, read and clear channel settings while one gateway runs, and compare the
// configuration file, the gateway's own config.get answer and the log. main fills the two globals
// below before the tests run; SetUpTestSuite starts the gateway if the network is usable, and
// SetUp skips each case if it is not. The cases build on each other in file order: the Weixin case
// expects the Feishu entry of the first, and the clear case expects the plugin entry that the
// Weixin save left behind.
testing::PrivateNetwork g_network;
// Holds a reason until main copies in the real outcome, so the mount case is skipped rather than
// run when nothing was set up.
std::string g_mount_error = "not tried";

// Searched for as plain text in the whole config.get answer, so it has to be a value that nothing
// else there contains.
constexpr const char* kAppId = "cli_e2e_feishu_a1b2c3";
constexpr const char* kBotToken = "e2e-bot-token-5f2a9c";

json config_file(const fs::path& data) { return json::parse(read_file(data / ".openclaw.json")); }

// The gateway's own view of its configuration, through the page's connection.
Result<json> gateway_config_view(gc::OpenClawWsState& ws) {
  // Failures come back as error text instead of failing the test, so a caller can poll this while
  // the gateway is still restarting.
  auto ready = async::block_on(gc::ensure_gateway_connected(ws));
  if (!ready) return fail(ready.error());
  auto client = gc::current_ws_client(ws);
  if (!client) return fail("no client");
  return async::block_on(gc::gateway_request(*client, "config.get", json::object()));
}

class ChannelsE2E : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the data folder, declared first, outlives the
  // states whose gateway works in it.
  struct Shared {
    testing::TempDir data;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    gp::OpenClawStartupState startup;
    gp::OpenClawState openclaw;
    gc::OpenClawWsState ws;
    Result<json> bootstrap = fail("not run");
  };
  static inline Shared* shared = nullptr;

  static void SetUpTestSuite() {
    if (!g_network.ok) return;
    shared = new Shared();
    // Has to precede the bootstrap, whose configuration the cases later read from this same
    // folder.
    app::set_data_dir_override(shared->data.path());
    shared->openclaw.settings.program_dir = fs::path(KESTRIMON_RUNTIME_DIR);
    shared->openclaw.settings.dev_dir.reset();
    // The first two values return in the configuration joined by a slash: "bq" and "fake-model"
    // become the primary model "bq/fake-model".
    gateway_config::set_model_config_values({"bq", "fake-model", "Fake Model", "sk-test", "http://127.0.0.1:18990/v1"});
    shared->ws.settings->token_source = gateway_config::client_token_source();
    gc::set_app_handle(shared->ws, shared->app);
    // The outcome is stored rather than asserted here, so SetUp can report the error in each case
    // that needed the gateway.
    shared->bootstrap = async::block_on(gp::bootstrap_openclaw(shared->app, shared->startup, shared->openclaw, shared->ws));
  }
  static void TearDownTestSuite() {
    if (!shared) return;
    // The client is disconnected before the manager is taken out and dropped; the delete comes
    // last because both steps use members of the shared object.
    if (auto client = gc::current_ws_client(shared->ws)) async::block_on(gc::disconnect_ws_client(*client));
    gp::drop_manager(gp::take_manager(shared->openclaw));
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
    // The pointer is set here, because SetUpTestSuite returns early on the same network condition
    // that was just checked.
    ASSERT_TRUE(shared->bootstrap) << "the shared gateway did not start: " << shared->bootstrap.error();
    // Only lines after this mark count, so nothing logged by the first start can satisfy the
    // restart checks.
    log_start = logs().mark();
  }
  void TearDown() override {
    // The variable's presence is enough; its value is not looked at.
    if (HasFailure() || std::getenv("KESTRIMON_E2E_PRINT_LOG"))
      for (const auto& line : logs().since(log_start)) std::fprintf(stderr, "%s\n", line.c_str());
  }

  const fs::path& data() const { return shared->data.path(); }
  std::optional<platform::Pid> gateway_pid() {
    // Held across both the null check and the pid read, so they concern the same manager.
    std::lock_guard lock(shared->openclaw.m);
    return shared->openclaw.manager ? gp::managed_child_pid(*shared->openclaw.manager) : std::nullopt;
  }
  size_t log_start = 0;
};

TEST_F(ChannelsE2E, FeishuSaveLeavesTheGatewayRunningWithTheEntryItReads) {
  const auto pid = gateway_pid();
  // Without this, two empty pids would compare equal below and the "keeps running" check would
  // pass with no gateway at all.
  ASSERT_TRUE(pid);
  ASSERT_EQ(async::block_on(save_feishu_config(kAppId, "e2e-app-secret")), json(nullptr));
  EXPECT_EQ(config_file(data())["channels"]["feishu"]["appId"], kAppId);
  EXPECT_EQ(config_file(data())["agents"]["defaults"]["model"]["primary"], "bq/fake-model") << "the rest is kept";

  // The gateway reads the new entry from the file on its own; it keeps running.
  std::string last;
  EXPECT_TRUE(eventually([&] {
    auto view = gateway_config_view(shared->ws);
    last = view ? view->dump() : view.error();
    return view && last.find(kAppId) != std::string::npos;
  }, 30s)) << "config.get never showed channels.feishu: " << last.substr(0, 2000);
  EXPECT_EQ(gateway_pid(), pid);
  EXPECT_TRUE(platform::is_process_alive(*pid));
  EXPECT_TRUE(async::block_on(gp::is_port_open(shared->openclaw.settings)));
  EXPECT_FALSE(logs().contains("e2e-app-secret", log_start)) << "the App Secret reached the log";
}

TEST_F(ChannelsE2E, WeixinSaveEnablesTheEntriesAndRestartsTheGateway) {
  const auto old_pid = gateway_pid();
  ASSERT_TRUE(old_pid);
  const json payload = {{"baseurl", "https://ilinkai.weixin.qq.com"},
                        {"bot_token", kBotToken},
                        {"ilink_bot_id", "e2e@im.bot"},
                        {"ilink_user_id", "user@im.wechat"}};
  // Default settings carry no replaced gateway_restart, so this goes through the real restart. The
  // checks that follow do not poll: the call must return only once the new gateway holds the port.
  auto saved = async::block_on(save_weixin_config(payload, shared->openclaw, Settings{}));
  ASSERT_EQ(saved, json(nullptr)) << (saved ? "" : saved.error());

  // A new gateway holds the port, with the entries intact after its own configuration rewrite.
  EXPECT_FALSE(platform::is_process_alive(*old_pid));
  const auto new_pid = gateway_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, *old_pid);
  EXPECT_TRUE(async::block_on(gp::is_port_open(shared->openclaw.settings)));
  EXPECT_TRUE(logs().contains("info [OpenClaw] Ready", log_start));
  EXPECT_TRUE(logs().contains("info [Weixin] OpenClaw 重启完成，微信配置已生效", log_start));
  const json doc = config_file(data());
  // The accounts object stays empty because the account itself goes into the store folder; the
  // configuration only enables the channel.
  EXPECT_EQ(doc["channels"]["openclaw-weixin"], json::parse(R"({"accounts":{},"enabled":true})"));
  EXPECT_EQ(doc["plugins"]["entries"]["openclaw-weixin"], json::parse(R"({"enabled":true})"));
  EXPECT_EQ(doc["channels"]["feishu"]["appId"], kAppId);
  EXPECT_TRUE(doc["gateway"]["auth"]["token"].is_string());
  EXPECT_TRUE(async::block_on(is_weixin_plugin_enabled()).value());
  EXPECT_TRUE(fs::exists(data() / "openclaw-weixin" / "accounts" / "e2e-im-bot.json"));
  EXPECT_FALSE(logs().contains(kBotToken, log_start)) << "the bot token reached the log";

  // The restarted gateway finds the WeChat plugin that lies beside its package and loads it for
  // the channel entry.
  EXPECT_TRUE(fs::is_symlink(data() / "workspace" / ".openclaw" / "extensions" / "openclaw-weixin"));
  EXPECT_TRUE(eventually([&] { return logs().contains("[plugins] loading openclaw-weixin from ", log_start); }, 60s));
  // These two absence checks come after the wait for the loading line, since before it they would
  // prove nothing.
  EXPECT_FALSE(logs().contains("plugin not found: openclaw-weixin", log_start));
  EXPECT_FALSE(logs().contains("unknown channel id: openclaw-weixin", log_start));

  // The page's connection comes back to the new gateway by itself. The plugin's first load
  // compiles its sources and holds the gateway's event loop for a minute or more on a loaded machine.
  std::string last;
  EXPECT_TRUE(eventually([&] {
    auto view = gateway_config_view(shared->ws);
    last = view ? view->dump() : view.error();
    return view && last.find("openclaw-weixin") != std::string::npos;
  }, 240s)) << last.substr(0, 2000);
}

TEST_F(ChannelsE2E, ClearRemovesTheStoreAndLeavesTheGatewayAlone) {
  const auto pid = gateway_pid();
  // An extra file beside the saved account shows that the whole folder is removed, not just the
  // files a save creates.
  testing::write_file(data() / "openclaw-weixin" / "accounts" / "other.sync.json", "{}");
  EXPECT_EQ(async::block_on(clear_weixin_config()), json(nullptr));
  EXPECT_FALSE(fs::exists(data() / "openclaw-weixin"));
  EXPECT_EQ(gateway_pid(), pid);
  EXPECT_TRUE(async::block_on(gp::is_port_open(shared->openclaw.settings)));
  EXPECT_EQ(config_file(data())["plugins"]["entries"]["openclaw-weixin"]["enabled"], true)
      << "the configuration is not touched";
}

TEST_F(ChannelsE2E, ClearReportsAStoreItCannotRemove) {
  if (!g_mount_error.empty()) GTEST_SKIP() << "no private mount namespace: " << g_mount_error;
  const fs::path folder = data() / "openclaw-weixin";
  testing::write_file(folder / "accounts" / "kept.json", "{}");
  // A read-only bind mount of the store: not even root may delete in it.
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Linux ignores the read-only flag on the call that creates a bind mount, so it takes this
  // second, remounting call to apply it.
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  // The result is kept and the mount detached before it is checked, because a failing ASSERT
  // returns at once and would leave the folder read-only for the later clean-up.
  auto r = async::block_on(clear_weixin_config());
  ::umount2(folder.c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's own reason follows it and may differ.
  EXPECT_EQ(r.error().rfind("删除微信配置目录失败: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::exists(folder / "accounts" / "kept.json"));
  EXPECT_TRUE(logs().contains("warning [Weixin] 删除微信配置目录失败: ", log_start));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrimon::channels

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  kestrimon::testing::E2EProcess process(&argc, argv, "channels-e2e", /*private_mounts=*/true);
  // Both values are copied before RUN_ALL_TESTS, because SetUpTestSuite and the mount case read
  // them from the globals.
  kestrimon::channels::g_network = process.network();
  kestrimon::channels::g_mount_error = process.mount_error();
  return process.finish(RUN_ALL_TESTS());
}
