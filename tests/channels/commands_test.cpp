// The channel commands through the page's dispatcher: argument keys, modes and answers.
#include <gtest/gtest.h>

#include <future>

#include "app/data_dir.hpp"
#include "channels/channels.hpp"
#include "shell/dispatcher.hpp"
#include "support/fake_http_service.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::channels {
namespace {

using namespace shell;
using testing::FakeHttpService;

// Runs commands by name, as the page does, without a window. The initializer of ctx uses states,
// so states has to be declared first.
struct Dispatch {
  ManagedStates states;
  CommandContext ctx{states, nullptr, [](const std::string&) -> Status { return {}; }};
  std::pair<bool, std::string> call(const std::string& cmd, const json& args) {
    auto r = std::make_shared<testing::RecordingResponder>();
    // An unknown command is reported at once, without waiting for an answer. Otherwise wait()
    // gives the success flag and the answer as text.
    if (!invoke_handler(ctx, cmd, args, r)) return {false, "<unknown command>"};
    return r->wait();
  }
};

TEST(ChannelCommands, ReachTheirBodiesWithThePagesKeys) {
  testing::TempDir dir;
  app::set_data_dir_override(dir.path());
  testing::FakeIlinkService ilink;
  testing::FakeFeishuService feishu;
  Dispatch d;
  // Both services are pointed at local fakes before the first command, so no call goes out to the
  // network.
  d.ctx.env.channels.weixin_base_url = ilink.base_url();
  d.ctx.env.channels.feishu_base_url = feishu.base_url();

  for (const auto& [cmd, key] : std::vector<std::pair<std::string, std::string>>{
           {"get_weixin_qrcode_status", "qrcode"},
           {"save_weixin_config", "payload"},
           {"save_feishu_config", "appId"},
           {"test_feishu_connection", "appId"}}) {
    auto r = d.call(cmd, json::object());
    EXPECT_FALSE(r.first);
    // rfind with position 0 tests for a prefix; the wording after it is left open.
    EXPECT_EQ(r.second.rfind("invalid args `" + key + "` for command `" + cmd + "`", 0), 0u) << r.second;
  }
  // With appId given, the complaint moves on to appSecret, so the keys are checked one after the
  // other.
  EXPECT_EQ(d.call("test_feishu_connection", {{"appId", "a"}}).second.rfind("invalid args `appSecret`", 0), 0u);

  // These calls build on each other: null before anything is saved, then the saved pair, with
  // enabled set to true although it was not passed.
  EXPECT_EQ(d.call("get_feishu_config", json::object()), std::make_pair(true, std::string("null")));
  EXPECT_EQ(d.call("save_feishu_config", {{"appId", "a"}, {"appSecret", "s"}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(d.call("get_feishu_config", json::object()).second, R"({"appId":"a","appSecret":"s","enabled":true})");
  EXPECT_EQ(d.call("is_weixin_plugin_enabled", json::object()), std::make_pair(true, std::string("false")));
  EXPECT_EQ(d.call("clear_weixin_config", json::object()), std::make_pair(true, std::string("null")));
  // The payload key is there, so this error comes from the command's own body and not from the
  // check of arguments.
  EXPECT_EQ(d.call("save_weixin_config", {{"payload", {{"baseurl", "b"}}}}),
            std::make_pair(false, std::string("缺少 bot_token 参数")));

  ilink.answer_qrcode(FakeHttpService::json_answer(R"({"ret":1})"));
  ilink.answer_status(FakeHttpService::json_answer(R"({"ret":0,"status":"wait"})"));
  feishu.answer_token(FakeHttpService::json_answer(R"({"code":10003})"));
  // The service's answer is passed on as it is, even with a ret other than 0.
  EXPECT_EQ(d.call("get_weixin_qrcode", json::object()).second, R"({"ret":1})");
  EXPECT_EQ(d.call("get_weixin_qrcode_status", {{"qrcode", "q"}}).second, R"({"ret":0,"status":"wait"})");
  const auto tested = d.call("test_feishu_connection", {{"appId", "a"}, {"appSecret", "s"}});
  // The command itself succeeds although the credentials were rejected; the verdict is in the JSON
  // it returns.
  EXPECT_TRUE(tested.first);
  EXPECT_EQ(json::parse(tested.second)["message"], "Invalid App ID. Please check and try again.");
  // The override applies to the whole process and would otherwise still name this folder after its
  // removal.
  app::set_data_dir_override(std::nullopt);
}

}  // namespace
}  // namespace kestrimon::channels
