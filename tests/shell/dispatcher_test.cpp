#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/data_dir.hpp"
#include "gateway_process/console.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::shell;
using kestrimon::testing::TempDir;
using kestrimon::gateway_process::console_page_path;
using kestrimon::gateway_process::official_website_target;
using kestrimon::gateway_process::OfficialWebsiteTarget;
using kestrimon::gateway_process::strip_token_pairs;

namespace {

struct Dispatch {
  ManagedStates states;
  std::vector<std::string> opened;
  CommandContext ctx{states, nullptr, [this](const std::string& url) -> Status {
                       opened.push_back(url);
                       return {};
                     }};
  // Returns nothing when the name is unknown, else the answer.
  std::optional<std::pair<bool, std::string>> call(const std::string& cmd, const json& args) {
    auto r = std::make_shared<kestrimon::testing::RecordingResponder>();
    if (!invoke_handler(ctx, cmd, args, r)) return std::nullopt;
    return r->wait();
  }
};

}  // namespace

TEST(Dispatcher, TableHasAll42CommandsWithTenAnsweredAtOnce) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 42u);
  std::set<std::string> at_once;
  for (const auto& c : table)
    if (c.mode == Mode::AtOnce) at_once.insert(c.name);
  EXPECT_EQ(at_once, (std::set<std::string>{"get_connection_status", "get_device_serial", "get_feishu_config",
                                            "get_model_config", "get_openclaw_startup_status", "open_official_website",
                                            "set_official_model_provider", "set_official_model_provider_models",
                                            "stop_openclaw", "upsert_custom_model_config"}));
}

TEST(Dispatcher, ArgumentErrorsAndUnknownNames) {
  TempDir dir;
  app::set_data_dir_override(dir.path());
  Dispatch d;
  struct Case {
    const char* cmd;
    json args;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"abort_chat", json::object(),
       "invalid args `runId` for command `abort_chat`: command abort_chat missing required key runId"},
      {"abort_chat", {{"runId", 5}}, "invalid args `runId` for command `abort_chat`: invalid type: integer `5`"},
      {"get_chat_history", {{"limit", -1}}, "invalid args `limit` for command `get_chat_history`: "},
      {"get_chat_history", {{"limit", 2.5}}, "invalid args `limit` for command `get_chat_history`: "},
      {"get_chat_history", {{"limit", 4294967296ull}}, "invalid args `limit` for command `get_chat_history`: "},
      {"get_chat_history", {{"limit", 10}, {"sessionKey", 1}}, "invalid args `sessionKey` for command `get_chat_history`: "},
      {"list_chat_sessions", {{"limit", "50"}}, "invalid args `limit` for command `list_chat_sessions`: "},
      {"start_openclaw", {{"callbackPort", 70000}}, "invalid args `callbackPort` for command `start_openclaw`: "},
      {"send_to_openclaw", {{"message", "hi"}, {"userId", "u"}},
       "invalid args `messageId` for command `send_to_openclaw`: command send_to_openclaw missing required key messageId"},
      {"send_to_openclaw", {{"message", "hi"}, {"userId", "u"}, {"messageId", "m"}, {"attachments", "x"}},
       "invalid args `attachments` for command `send_to_openclaw`: "},
      {"import_skill", {{"sourcePath", "/x"}, {"scope", "shared"}, {"overwrite", "yes"}},
       "invalid args `overwrite` for command `import_skill`: "},
      {"set_official_model_provider_models", {{"models", json::object()}},
       "invalid args `models` for command `set_official_model_provider_models`: "},
  };
  for (const auto& c : cases) {
    auto answer = d.call(c.cmd, c.args);
    ASSERT_TRUE(answer) << c.cmd;
    EXPECT_FALSE(answer->first) << c.cmd;
    EXPECT_TRUE(answer->second.starts_with(c.want_prefix)) << c.cmd << ": " << answer->second;
  }
  for (const char* unknown : {"nope", "Abort_chat", "abort_cha", "ABORT_CHAT", ""}) EXPECT_FALSE(d.call(unknown, json::object()));
  app::set_data_dir_override(std::nullopt);
}

TEST(Dispatcher, OptionalArgumentsMayBeAbsentOrNull) {
  ArgReader a("list_chat_sessions", json::object());
  auto limit = a.optional_integer("limit", 0xFFFFFFFF);
  ASSERT_TRUE(limit);
  EXPECT_FALSE(*limit);
  ArgReader b("get_chat_history", {{"limit", 100}, {"sessionKey", nullptr}});
  EXPECT_EQ(b.integer("limit", 0xFFFFFFFF).value(), 100u);
  EXPECT_FALSE(b.optional_string("sessionKey").value());
  ArgReader c("start_openclaw", {{"callbackPort", 30889}});
  EXPECT_EQ(c.integer("callbackPort", 0xFFFF).value(), 30889u);
}

TEST(Dispatcher, OfficialWebsiteQueryRewriting) {
  struct Case {
    std::string base;
    Result<OfficialWebsiteTarget> want;
  };
  auto console = [](const char* url) { return OfficialWebsiteTarget{url, true}; };
  auto plain = [](const char* url) { return OfficialWebsiteTarget{url, false}; };
  const std::vector<Case> cases = {
      // The gateway's console here: the token goes in the fragment, where the console reads it.
      {"http://localhost:18889/console?token=old&x=1#top", console("http://localhost:18889/console?x=1#top&token=T+%2B")},
      {"  http://127.0.0.1:18889/  ", console("http://127.0.0.1:18889/#token=T+%2B")},
      {"http://127.0.0.1:18889", console("http://127.0.0.1:18889/#token=T+%2B")},
      {"http://[::1]:18889/?q=%E4%B8%AD%20x#token=old&a=1", console("http://[::1]:18889/?q=%E4%B8%AD+x#a=1&token=T+%2B")},
      {"HTTP://LocalHost:18889/#Token=keep", console("http://LocalHost:18889/#Token=keep&token=T+%2B")},
      // Any other loopback address, port or scheme: the token stays home.
      {"http://127.0.0.1:18181/?token=old", plain("http://127.0.0.1:18181/")},
      {"HTTPS://127.10.0.1/p?Token=keep&a=b+c&token=x&token=y", plain("https://127.10.0.1/p?Token=keep&a=b+c")},
      {"https://127.0.0.1:18889/", plain("https://127.0.0.1:18889/")},
      {"http://127.0.0.2:18889/", plain("http://127.0.0.2:18889/")},
      {"http://[::1]/?q=%E4%B8%AD%20x", plain("http://[::1]/?q=%E4%B8%AD+x")},
      {"https://example.com/console?token=old&x=1#top", plain("https://example.com/console?x=1#top")},
      {"https://example.com/", plain("https://example.com/")},
      {"http://127.0.0.1:18889@example.com/", plain("http://127.0.0.1:18889@example.com/")},
      // A backslash ends the host as a slash does, as browsers read it.
      {"http://example.com\\@127.0.0.1/", plain("http://example.com/@127.0.0.1/")},
      {"http://127.0.0.1.example.com:18889/", plain("http://127.0.0.1.example.com:18889/")},
      {"ftp://127.0.0.1:18889/", plain("ftp://127.0.0.1:18889/")},
      {"mailto:x@127.0.0.1", plain("mailto:x@127.0.0.1")},
      {"   ", fail("Official website URL is empty")},
      {"console/page", fail("Invalid official website URL console/page: relative URL without a base")},
      {"http://:80/", fail("Invalid official website URL http://:80/: empty host")},
  };
  for (const auto& c : cases) {
    auto got = official_website_target(c.base, "T +");
    EXPECT_EQ(got, c.want) << c.base << " -> " << (got ? got->url : got.error());
  }
  auto pairs = strip_token_pairs("token=old&x=1&&y&Token=2");
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", ""}, {"Token", "2"}}));
}

TEST(Dispatcher, OpenOfficialWebsiteReadsTheTokenFirstAndNeverShowsIt) {
  TempDir dir;
  app::set_data_dir_override(dir.path());
  Dispatch d;
  auto missing = d.call("open_official_website", {{"baseUrl", "   "}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->first);
  EXPECT_TRUE(missing->second.starts_with("Failed to read OpenClaw config ")) << missing->second;

  kestrimon::testing::write_file(dir / ".openclaw.json", R"({"gateway":{"auth":{"token":"  secret-tok  "}}})");
  auto blank = d.call("open_official_website", {{"baseUrl", "   "}});
  EXPECT_EQ(blank->second, "Official website URL is empty");

  d.ctx.open_url = [](const std::string&) -> Status { return fail("no handler"); };
  auto failed = d.call("open_official_website", {{"baseUrl", " https://example.com/?a=1 "}});
  EXPECT_EQ(failed->second, "Failed to open official website https://example.com/?a=1: no handler");
  d.ctx.open_file = [](const std::string&) -> Status { return fail("no handler"); };
  failed = d.call("open_official_website", {{"baseUrl", " http://127.0.0.1:18889/?token=old "}});
  EXPECT_EQ(failed->second, "Failed to open official website http://127.0.0.1:18889/?token=old: no handler");
  d.ctx.open_url = [&](const std::string& u) -> Status {
    d.opened.push_back(u);
    return {};
  };
  ASSERT_TRUE(d.call("open_official_website", {{"baseUrl", "https://example.com/?a=1"}})->first);
  EXPECT_EQ(d.opened.back(), "https://example.com/?a=1");
  app::set_data_dir_override(std::nullopt);
}

// The desktop's opener is a program any account can watch (/proc/<pid>/cmdline and environ): the
// console's address with its token goes through a private page in the data folder instead.
TEST(Dispatcher, GatewayConsoleTokenNeverReachesTheOpenersArgumentsOrEnvironment) {
  TempDir dir;
  TempDir bin;
  app::set_data_dir_override(dir.path());
  const std::string token = "tok-7Q3mZ9xV2b";
  kestrimon::testing::write_file(dir / ".openclaw.json",
                                 R"({"gateway":{"auth":{"token":")" + token + R"("}}})");
  const auto record = bin / "record";
  kestrimon::testing::write_file(bin / "xdg-open", "#!/bin/sh\n{ printf 'arg:%s\\n' \"$@\"; env; } > \"" +
                                                      record.string() + ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" +
                                                      record.string() + "\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);

  // Both roads end at the desktop's opener, as in the program.
  Dispatch d;
  d.ctx.open_url = [](const std::string& url) { return platform::open_with_default_handler(url); };
  auto opened = d.call("open_official_website", {{"baseUrl", "http://127.0.0.1:18889/?x=1#top"}});
  ASSERT_TRUE(opened && opened->first) << (opened ? opened->second : "");
  for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(std::filesystem::exists(record)) << "the opener never ran";
  const std::string seen = kestrimon::testing::read_file(record);
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_NE(seen.find("arg:" + console_page_path().string() + "\n"), std::string::npos) << seen;

  // The page: private, in the data folder, forwarding to the console with the token.
  EXPECT_EQ(console_page_path().parent_path(), dir.path());
  const auto perms = std::filesystem::status(console_page_path()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string page = kestrimon::testing::read_file(console_page_path());
  EXPECT_NE(page.find(R"(content="0;url=http://127.0.0.1:18889/?x=1#top&amp;token=)" + token + "\""), std::string::npos)
      << page;
  app::set_data_dir_override(std::nullopt);
}

TEST(Dispatcher, AtOnceAnswersAndTaskBodiesThatAreNotBuiltYet) {
  TempDir dir;
  app::set_data_dir_override(dir.path());
  Dispatch d;
  EXPECT_EQ(d.call("get_connection_status", json::object())->second,
            R"({"message":"Client not initialized","status":"disconnected"})");
  EXPECT_EQ(d.call("get_openclaw_startup_status", json::object())->second, R"("NotStarted")");
  EXPECT_EQ(d.call("pick_skill_directory", json::object())->second, "当前平台暂不支持系统文件夹选择，请先手动填写目录路径");
  EXPECT_EQ(d.call("get_skills_list", json::object())->second, "App handle not set") << "a gateway command takes its road";
  EXPECT_EQ(d.call("import_skill", {{"sourcePath", " "}, {"scope", "shared"}, {"overwrite", false}})->second,
            "技能目录路径不能为空");
  EXPECT_EQ(d.call("save_security_settings", {{"settings", {{"sandbox", 1}}}})->second,
            "invalid args `settings` for command `save_security_settings`: invalid type: integer, expected struct "
            "SecuritySandboxSettings at `sandbox`");
  app::set_data_dir_override(std::nullopt);
}

TEST(Dispatcher, ClientSessionCommandsReadTheirParams) {
  TempDir dir;
  app::set_data_dir_override(dir.path());
  Dispatch d;
  EXPECT_EQ(d.call("init_client", json::object())->second,
            "invalid args `params` for command `init_client`: command init_client missing required key params");
  EXPECT_EQ(d.call("init_client", {{"params", {{"user_id", 1}, {"device_id", 2}, {"gateway_url", "wss://g"}}}})->second,
            "invalid args `params` for command `init_client`: missing field `token`");
  EXPECT_EQ(d.call("init_client", {{"params", json::array({-1, 2, "t", "wss://g"})}})->second,
            "invalid args `params` for command `init_client`: user_id: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(d.call("cleanup_client", json::object())->second, "null");
  EXPECT_EQ(d.call("get_connection_status", json::object())->second,
            R"({"message":"Client not initialized","status":"disconnected"})");
  app::set_data_dir_override(std::nullopt);
}
