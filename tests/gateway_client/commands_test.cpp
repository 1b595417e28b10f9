// The page's gateway commands against the scripted gateway: what goes on the wire, what comes back.
#include "gateway_client/commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/data_dir.hpp"
#include "gateway_client/client_core.hpp"
#include "gateway_config/gateway_config.hpp"
#include "support/fake_app.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::gateway_client;
using namespace std::chrono_literals;
using async::block_on;
using kestrimon::testing::FakeGateway;

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  kestrimon::testing::TempDir dir;
  std::shared_ptr<kestrimon::testing::FakeApp> app = std::make_shared<kestrimon::testing::FakeApp>();
  OpenClawWsState state;
  std::shared_ptr<FakeGateway> gw;
  std::vector<std::pair<std::string, json>> calls;  // method, params as received
  std::mutex calls_mutex;
  std::function<FakeGateway::Reply(const std::string&, const json&)> reply = [](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.payload = {{"ok", true}};
    return r;
  };

  // What the client made from `state` reads.
  Settings& settings() { return *state.settings; }

  void SetUp() override {
    app::set_data_dir_override(dir.path());
    settings().token_source = gateway_config::client_token_source();
    settings().request_timeout = 500ms;
    settings().connect_poll = 20ms;
    settings().backoff = {100ms};
    set_app_handle(state, app);
    kestrimon::testing::write_file(dir.path() / ".openclaw.json", R"({"gateway":{"auth":{"token":"tok-fixture"}}})");
    FakeGateway::Options gateway_options;
    gateway_options.expected_token = "tok-fixture";
    gw = FakeGateway::start(gateway_options);
    settings().url = gw->url();
    gw->on_request([this](const std::string& method, const json& params) {
      {
        std::lock_guard lock(calls_mutex);
        calls.emplace_back(method, params);
      }
      return reply(method, params);
    });
  }
  void TearDown() override {
    if (auto c = current_ws_client(state)) block_on(disconnect_ws_client(*c));
    gw->stop();
    app::set_data_dir_override(std::nullopt);
  }
  std::vector<std::pair<std::string, json>> sent() {
    std::lock_guard lock(calls_mutex);
    return calls;
  }
};

}  // namespace

TEST_F(CommandsTest, EachCommandSendsItsMethodAndParams) {
  struct Case {
    const char* what;
    std::function<Result<json>()> run;
    std::string method;
    std::string params;  // compact, keys in wire order
  };
  const json image = {{"type", "image"}, {"mimeType", "image/png"}, {"fileName", "a.png"}, {"content", "QUJD"}, {"extra", 1}};
  const std::vector<Case> cases = {
      {"abort", [&] { return block_on(abort_chat(state, "run-1", std::string("  s1 "))); }, "chat.abort",
       R"({"runId":"run-1","sessionKey":"s1"})"},
      {"history", [&] { return block_on(get_chat_history(state, 0, std::nullopt)); }, "chat.history",
       R"({"limit":0,"sessionKey":"agent:main:main"})"},
      {"list default", [&] { return block_on(list_chat_sessions(state, std::nullopt)); }, "sessions.list",
       R"({"includeDerivedTitles":true,"includeGlobal":false,"includeLastMessage":true,"includeUnknown":false,"limit":50})"},
      {"list max", [&] { return block_on(list_chat_sessions(state, 4294967295ull)); }, "sessions.list",
       R"({"includeDerivedTitles":true,"includeGlobal":false,"includeLastMessage":true,"includeUnknown":false,"limit":4294967295})"},
      {"delete", [&] { return block_on(delete_chat_session(state, std::string(" "))); }, "sessions.delete",
       R"({"deleteTranscript":true,"key":"agent:main:main"})"},
      {"reset", [&] { return block_on(reset_chat_session(state, std::string("k"))); }, "sessions.reset",
       R"({"key":"k","reason":"reset"})"},
      {"nodes", [&] { return block_on(list_openclaw_nodes(state)); }, "node.list", "{}"},
      {"send without attachments",
       [&] { return block_on(send_to_openclaw(state, " hi ", std::nullopt, json::array())); }, "chat.send", ""},
      {"send with an image", [&] { return block_on(send_to_openclaw(state, "", std::string("s"), json::array({image}))); },
       "chat.send", ""},
  };
  for (const auto& c : cases) {
    size_t before = sent().size();
    auto r = c.run();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    auto all = sent();
    ASSERT_EQ(all.size(), before + 1) << c.what;
    EXPECT_EQ(all.back().first, c.method) << c.what;
    if (!c.params.empty()) {
      EXPECT_EQ(all.back().second.dump(), c.params) << c.what;
    }
  }
  auto all = sent();
  // chat.send: the key returned is the idempotency key sent; attachments only when not empty.
  const json& plain = all[all.size() - 2].second;
  EXPECT_EQ(plain.dump().find("attachments"), std::string::npos);
  EXPECT_EQ(plain["message"], " hi ");
  EXPECT_EQ(plain["deliver"], false);
  const json& with_image = all.back().second;
  EXPECT_EQ(with_image["attachments"].dump(),
            R"([{"content":"QUJD","extra":1,"fileName":"a.png","mimeType":"image/png","type":"image"}])");
  EXPECT_EQ(with_image["message"], "");
  EXPECT_EQ(with_image["sessionKey"], "s");
}

TEST_F(CommandsTest, ResultsAndGatewayErrorTexts) {
  reply = [](const std::string& method, const json& params) {
    FakeGateway::Reply r;
    if (method == "chat.abort") r.payload = {{"aborted", true}};
    if (method == "chat.history") r.payload = nullptr;
    if (method == "sessions.create") r.payload = {{"key", params["key"]}, {"entry", {{"label", params.value("label", "")}}}};
    if (method == "sessions.delete") {
      r.ok = false;
      r.error_message = "Cannot delete the main session (agent:main:main).";
    }
    if (method == "chat.send") r.payload = {{"runId", params["idempotencyKey"]}};
    return r;
  };
  EXPECT_EQ(block_on(abort_chat(state, "r", std::nullopt)).value(), json(nullptr)) << "abort answers null";
  EXPECT_EQ(block_on(get_chat_history(state, 100, std::nullopt)).value(), json(nullptr));
  auto deleted = block_on(delete_chat_session(state, std::nullopt));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Cannot delete the main session (agent:main:main).");

  const std::regex key_form("^agent:main:kestrimon-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = block_on(create_chat_session(state, std::string("  标 签 ")));
  auto b = block_on(create_chat_session(state, std::string("   ")));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match((*a)["key"].get<std::string>(), key_form));
  EXPECT_NE((*a)["key"], (*b)["key"]);
  EXPECT_EQ((*a)["entry"]["label"], "标 签");
  auto creates = sent();
  EXPECT_FALSE(creates.back().second.contains("label")) << "a blank label is not sent";

  auto run1 = block_on(send_chat_ws(state, "same", std::nullopt));
  auto run2 = block_on(send_chat_ws(state, "same", std::nullopt));
  ASSERT_TRUE(run1 && run2);
  EXPECT_NE(*run1, *run2);
  EXPECT_EQ(sent().back().second["idempotencyKey"], *run2);
}

TEST_F(CommandsTest, ApprovalFallsBackToPluginApprovalsOnlyForUnknownIds) {
  std::string exec_error = "Unknown Or Expired Approval Id";
  bool exec_silent = false;
  reply = [&](const std::string& method, const json&) {
    FakeGateway::Reply r;
    if (method == "exec.approval.resolve") {
      if (exec_silent) r.send = false;
      r.ok = false;
      r.error_message = exec_error;
    }
    if (method == "plugin.approval.resolve") r.payload = {{"plugin", true}};
    return r;
  };
  auto methods_after = [&](size_t before) {
    std::vector<std::string> m;
    auto all = sent();
    for (size_t i = before; i < all.size(); ++i) m.push_back(all[i].first);
    return m;
  };

  size_t before = sent().size();
  auto fallback = block_on(resolve_exec_approval(state, "abc", "allow-once"));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)["plugin"], true);
  EXPECT_EQ(methods_after(before), (std::vector<std::string>{"exec.approval.resolve", "plugin.approval.resolve"}));
  EXPECT_EQ(sent().back().second.dump(), R"({"decision":"allow-once","id":"abc"})");

  before = sent().size();
  ASSERT_TRUE(block_on(resolve_exec_approval(state, "plugin:xyz", "deny")));
  EXPECT_EQ(methods_after(before), (std::vector<std::string>{"plugin.approval.resolve"}));
  EXPECT_EQ(sent().back().second["id"], "plugin:xyz");

  exec_error = "approval denied by policy";
  before = sent().size();
  auto other = block_on(resolve_exec_approval(state, "Plugin:abc", "deny"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "approval denied by policy");
  EXPECT_EQ(methods_after(before), (std::vector<std::string>{"exec.approval.resolve"}));

  exec_silent = true;
  before = sent().size();
  auto timed_out = block_on(resolve_exec_approval(state, "abc", "deny"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Request timeout");
  EXPECT_EQ(methods_after(before).size(), 1u) << "a time-out is not retried as a plugin approval";
}

TEST_F(CommandsTest, StatusAndConnectionFailures) {
  auto status = block_on(get_openclaw_ws_status(state));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"connected":true,"error":null})");

  OpenClawWsState no_gateway{.settings = std::make_shared<Settings>(settings())};
  set_app_handle(no_gateway, app);
  no_gateway.settings->url = "ws://127.0.0.1:1";
  no_gateway.settings->connect_polls = 3;
  auto down = block_on(list_chat_sessions(no_gateway, std::nullopt));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "OpenClaw connection timeout");
  auto again = block_on(get_openclaw_ws_status(no_gateway));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "OpenClaw not connected");
  if (auto c = current_ws_client(no_gateway)) block_on(disconnect_ws_client(*c));
}

TEST_F(CommandsTest, ANewSessionStartsOnTheCurrentModel) {
  struct Case {
    const char* name;
    std::function<std::string()> model;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a current model", [] { return std::string(" bq/deepseek-v3 "); }, "bq/deepseek-v3"},
      {"none chosen", [] { return std::string(); }, std::nullopt},
      {"not wired", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().session_model = c.model;
    ASSERT_TRUE(block_on(create_chat_session(state, std::string("新会话"))));
    const json params = sent().back().second;
    EXPECT_EQ(params.contains("model") ? std::optional<std::string>(params["model"]) : std::nullopt, c.sent)
        << params.dump();
  }
}

TEST_F(CommandsTest, SendAnswersTheRunThatCarriesTheMessage) {
  json answer;
  reply = [&](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.payload = answer;
    return r;
  };
  answer = {{"runId", "run-under-way"}, {"status", "in_flight"}};
  EXPECT_EQ(block_on(send_to_openclaw(state, "again", std::nullopt, std::nullopt)).value(), json("run-under-way"));
  answer = {{"ok", true}, {"aborted", false}, {"runIds", json::array()}};
  EXPECT_EQ(block_on(send_chat_ws(state, "停止", std::nullopt)).value(), json(nullptr)) << "a stop word starts no run";
}
