// The chat, session and approval commands against the real pinned gateway, with a loopback fake
// model service. One gateway serves the whole file; the process runs in its own network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "app/product.hpp"
#include "core/base64.hpp"
#include "core/json_file.hpp"
#include "core/uuid.hpp"
#include "core/ws.hpp"
#include "gateway_client/client_core.hpp"
#include "gateway_client/commands.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
#include "gateway_protocol/device_identity.hpp"
#include "gateway_protocol/frames.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "support/e2e_process.hpp"
#include "support/gateway_world.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace std::chrono_literals;
namespace gc = kestrimon::gateway_client;
namespace gp = kestrimon::gateway_process;
namespace fs = std::filesystem;
using async::block_on;

namespace {

constexpr const char* kApiKey = "sk-e2e-model-secret-5f2c";
constexpr const char* kNewApiKey = "sk-e2e-model-secret-after-login-93ad";
constexpr const char* kReply = "你好！这是假模型的回复，用来测试流式输出。";
// A 1x1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

kestrimon::testing::PrivateNetwork g_network;

kestrimon::testing::GatewayWorld* g = nullptr;

// The chat events of one run that reached the page so far.
std::vector<json> chat_events(const std::string& run) {
  std::vector<json> out;
  for (const auto& e : g->app->named("openclaw-chat-event")) {
    auto v = files::parse_json(e.payload);
    if (v && (*v)["payload"].value("runId", "") == run) out.push_back((*v)["payload"]);
  }
  return out;
}

std::optional<json> wait_terminal(const std::string& run, std::chrono::seconds timeout = 120s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : chat_events(run)) {
      const std::string state = e.value("state", "");
      if (state == "final" || state == "error" || state == "aborted") return e;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string content_text(const json& event) {
  auto message = event.find("message");
  if (message == event.end() || !message->is_object() || !message->contains("content")) return {};
  return gateway_protocol::message_content_text((*message)["content"]).value_or("");
}

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
    ASSERT_TRUE(g->bootstrap) << g->bootstrap.error();
  }
};

}  // namespace

TEST_F(GatewayE2E, BootstrapIsReadyAndSessionsListAnswers) {
  EXPECT_EQ(gp::get_openclaw_startup_status(g->startup).value(), json("Ready"));
  auto list = block_on(gc::list_chat_sessions(g->ws, std::nullopt));
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE((*list)["sessions"].is_array());
}

TEST_F(GatewayE2E, ChatStreamsDeltasThenTheModelsReply) {
  auto run = block_on(gc::send_to_openclaw(g->ws, "你好，请回复一句话。", std::nullopt, std::nullopt));
  ASSERT_TRUE(run) << run.error();
  const std::string run_id = run->get<std::string>();
  auto end = wait_terminal(run_id);
  ASSERT_TRUE(end) << "no final event for " << run_id;
  EXPECT_EQ((*end)["state"], "final");
  EXPECT_EQ(content_text(*end), kReply);
  auto events = chat_events(run_id);
  EXPECT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["state"], "delta") << "deltas come before the final";
  // Every chat event also reached the page as a gateway event.
  size_t general = 0;
  for (const auto& e : g->app->named("openclaw-gateway-event"))
    if (e.payload.find(run_id) != std::string::npos && e.payload.find("\"event\":\"chat\"") != std::string::npos) ++general;
  EXPECT_EQ(general, events.size());
}

TEST_F(GatewayE2E, ImageAttachmentReachesTheModel) {
  // A session of its own: a message sent while another run is still active in the same session is
  // folded into that run by the gateway.
  auto session = block_on(gc::create_chat_session(g->ws, std::string("image")));
  ASSERT_TRUE(session) << session.error();
  json attachments = json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"fileName", "dot.png"}, {"content", kPng}}});
  auto run = block_on(gc::send_to_openclaw(g->ws, "", (*session)["key"].get<std::string>(), attachments));
  ASSERT_TRUE(run) << run.error();
  auto end = wait_terminal(run->get<std::string>());
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["state"], "final");
  EXPECT_EQ(content_text(*end), kReply);
  bool saw_image = false;
  for (const auto& r : g->model_requests())
    if (r.dump().find("image_url") != std::string::npos) saw_image = true;
  EXPECT_TRUE(saw_image) << "the model must receive the image";
}

TEST_F(GatewayE2E, AbortEndsASlowReply) {
  auto session = block_on(gc::create_chat_session(g->ws, std::string("abort")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  g->control_model({{"mode", "slow"}});
  auto run = block_on(gc::send_chat_ws(g->ws, "讲一个很长的故事", key));
  ASSERT_TRUE(run) << run.error();
  const std::string run_id = run->get<std::string>();
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (chat_events(run_id).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(chat_events(run_id).empty()) << "the slow reply never started";
  auto aborted = block_on(gc::abort_chat(g->ws, run_id, key));
  g->control_model({{"mode", "normal"}});
  ASSERT_TRUE(aborted) << aborted.error();
  EXPECT_EQ(*aborted, json(nullptr));
  auto end = wait_terminal(run_id, 60s);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["state"], "aborted");
}

TEST_F(GatewayE2E, TheAnswerOfASendIsTheRunThatCarriesIt) {
  auto session = block_on(gc::create_chat_session(g->ws, std::string("repeat")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  const std::string story = "讲一个很长的故事";
  g->control_model({{"mode", "slow"}});
  auto first = block_on(gc::send_to_openclaw(g->ws, story, key, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_string());
  const std::string run = *first;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (chat_events(run).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(chat_events(run).empty()) << "the slow reply never started";

  // The same text again while its run streams: the gateway names that run.
  auto again = block_on(gc::send_to_openclaw(g->ws, story, key, std::nullopt));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, json(run));

  // A remote command with that text follows the same run.
  auto client = gc::current_ws_client(g->ws);
  ASSERT_TRUE(client);
  Result<std::string> followed;
  std::thread t([&] { followed = block_on(gc::chat_and_wait(*client, story, key, 120s)); });
  deadline = std::chrono::steady_clock::now() + 60s;
  auto following = [&] {
    std::lock_guard lock(client->core()->waiters_mutex);
    return client->core()->chat_waiters.count(run) == 1;
  };
  while (!following() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(following()) << "the remote command waits for the run that carries its text";

  // A stop word starts no run: nothing to track, and it stops the one under way.
  auto stop = block_on(gc::send_to_openclaw(g->ws, "停止", key, std::nullopt));
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, json(nullptr));
  auto end = wait_terminal(run, 60s);
  t.join();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["state"], "aborted");
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error(), (*end).value("errorMessage", std::string("Chat aborted")));
  // A remote command that is a stop word ends at once instead of waiting for a run.
  EXPECT_EQ(block_on(gc::chat_and_wait(*client, "stop", key, 120s)), Result<std::string>(std::string("无回复")));
  g->control_model({{"mode", "normal"}});
  {
    std::lock_guard lock(client->core()->runs_mutex);
    for (const auto& [open, session_key] : client->core()->open_runs)
      EXPECT_NE(session_key, key) << "run " << open << " would end later with a stray error event";
  }
}

TEST_F(GatewayE2E, ANewSessionUsesTheCurrentModelBeforeTheGatewayHasReadIt) {
  // Right after a model change the gateway may still run on its configured default; a session
  // made then must use the current model anyway.
  const auto configured = gateway_config::model_config_snapshot();
  auto changed = configured;
  changed.provider_key = "fake";
  changed.model_id = "newer-model";
  gateway_config::set_model_config_values(changed);
  auto session = block_on(gc::create_chat_session(g->ws, std::string("model")));
  gateway_config::set_model_config_values(configured);
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  auto list = block_on(gc::list_chat_sessions(g->ws, 50));
  ASSERT_TRUE(list) << list.error();
  json row;
  for (const auto& s : (*list)["sessions"])
    if (s.value("key", "") == key) row = s;
  ASSERT_TRUE(row.is_object()) << list->dump();
  EXPECT_EQ(row.value("model", ""), "newer-model") << row.dump();
  EXPECT_EQ(row.value("modelProvider", ""), "fake") << row.dump();
  EXPECT_TRUE(block_on(gc::delete_chat_session(g->ws, key)));
}

// The gateway takes a new key into the configuration its runs use only after its file watcher
// has seen the write and waited out its debounce. The message the page sends as soon as the
// change is answered (the first one after a new login) must already go out with the new key.
TEST_F(GatewayE2E, TheFirstMessageAfterAKeyChangeCarriesTheNewKey) {
  const auto configured = gateway_config::model_config_snapshot();
  const fs::path config_file = app::data_dir() / gateway_config::kConfigFileName;
  auto change_to = [&](const std::string& key) {
    return block_on(gateway_config::set_model_config(g->ws, configured.provider_key, configured.model_id,
                                                     configured.model_name, key, configured.base_url));
  };
  enum class When {
    AfterTheChange,  // the change has answered
    // The page sends when the user does, whether or not its model sync after a login has answered:
    // the file holds the new key, the gateway may not.
    DuringTheChange,
    // A new login replaces our client: the change is made while none is connected, and the message
    // goes out on the next one.
    WithoutAClient,
  };
  struct Round {
    std::string key;
    std::string previous_key;
    When when;
  };
  const Round rounds[] = {
      {kNewApiKey, kApiKey, When::AfterTheChange},
      {kApiKey, kNewApiKey, When::DuringTheChange},
      {kNewApiKey, kApiKey, When::WithoutAClient},
  };
  int round = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(++round);
    if (r.when == When::WithoutAClient) {
      if (auto client = gc::current_ws_client(g->ws)) block_on(gc::disconnect_ws_client(*client));
      g->ws.client->replace(nullptr);
      auto changed = change_to(r.key);
      ASSERT_TRUE(changed) << changed.error();
    }
    auto session = block_on(gc::create_chat_session(g->ws, "key " + std::to_string(round)));
    ASSERT_TRUE(session) << session.error();
    std::future<Result<json>> change;
    if (r.when != When::WithoutAClient) change = std::async(std::launch::async, [&] { return change_to(r.key); });
    if (r.when == When::DuringTheChange) {
      auto written = [&] {
        const std::string text = kestrimon::testing::read_file(config_file);
        return text.find(r.key) != std::string::npos && text.find(r.previous_key) == std::string::npos;
      };
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(written()) << "the change never wrote the new key";
    } else if (r.when == When::AfterTheChange) {
      auto changed = change.get();
      ASSERT_TRUE(changed) << changed.error();
    }
    const std::string text = "换了钥匙以后的第一句话，第 " + std::to_string(round) + " 次";
    auto run = block_on(gc::send_to_openclaw(g->ws, text, (*session)["key"].get<std::string>(), std::nullopt));
    ASSERT_TRUE(run) << run.error();
    if (r.when == When::DuringTheChange) {
      auto changed = change.get();
      ASSERT_TRUE(changed) << changed.error();
    }
    auto end = wait_terminal(run->get<std::string>());
    ASSERT_TRUE(end) << "no final event";
    EXPECT_EQ((*end)["state"], "final") << end->dump();
    std::optional<std::string> sent_with;
    for (const auto& request : g->model_requests())
      if (!sent_with && request["body"].dump().find(text) != std::string::npos)
        sent_with = request["headers"].value("authorization", "");
    ASSERT_TRUE(sent_with) << "the model never saw the message";
    const bool previous = *sent_with == "Bearer " + r.previous_key;
    EXPECT_TRUE(*sent_with == "Bearer " + r.key)
        << "the message went out with " << (previous ? "the previous key" : "another key");
    EXPECT_TRUE(block_on(gc::delete_chat_session(g->ws, (*session)["key"].get<std::string>())));
  }
  auto restored = change_to(kApiKey);
  ASSERT_TRUE(restored) << restored.error();
}

TEST_F(GatewayE2E, HistoryHoldsTheExchange) {
  auto history = block_on(gc::get_chat_history(g->ws, 100, std::nullopt));
  ASSERT_TRUE(history) << history.error();
  const std::string text = (*history)["messages"].dump();
  EXPECT_NE(text.find("你好，请回复一句话。"), std::string::npos);
  EXPECT_NE(text.find("这是假模型的回复"), std::string::npos);
}

TEST_F(GatewayE2E, SessionsAreCreatedListedResetAndDeleted) {
  auto created = block_on(gc::create_chat_session(g->ws, std::string("  测试会话  ")));
  ASSERT_TRUE(created) << created.error();
  const std::string key = (*created)["key"];
  EXPECT_TRUE(key.starts_with("agent:main:kestrimon-")) << key;
  EXPECT_EQ(key.size(), 57u);
  EXPECT_EQ((*created)["entry"]["label"], "测试会话");
  auto list = block_on(gc::list_chat_sessions(g->ws, 50));
  ASSERT_TRUE(list);
  EXPECT_NE((*list)["sessions"].dump().find(key), std::string::npos);
  EXPECT_TRUE(block_on(gc::reset_chat_session(g->ws, key)));
  EXPECT_TRUE(block_on(gc::delete_chat_session(g->ws, key)));
  auto main_delete = block_on(gc::delete_chat_session(g->ws, std::nullopt));
  ASSERT_FALSE(main_delete);
  EXPECT_EQ(main_delete.error(), "Cannot delete the main session (agent:main:main).");
}

TEST_F(GatewayE2E, DeletedConversationLeavesNothingOnDisk) {
  auto session = block_on(gc::create_chat_session(g->ws, std::string("delete")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  const std::string words = "请记住：紫色的长颈鹿住在月亮上";
  auto run = block_on(gc::send_chat_ws(g->ws, words, key));
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(wait_terminal(run->get<std::string>()));
  const fs::path sessions = g->data->path() / "agents" / "main" / "sessions";
  auto files_holding_the_words = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(sessions))
      if (e.is_regular_file() && kestrimon::testing::read_file(e.path()).find(words) != std::string::npos)
        found.push_back(e.path().filename().string());
    return found;
  };
  ASSERT_FALSE(files_holding_the_words().empty()) << "the conversation is on disk";
  ASSERT_TRUE(block_on(gc::delete_chat_session(g->ws, key)));
  const auto left = files_holding_the_words();
  EXPECT_TRUE(left.empty()) << "a deleted conversation left " << left.size() << " file(s), the first " << left.front();
}

TEST_F(GatewayE2E, UnknownApprovalIdIsRefusedByTheGateway) {
  auto r = block_on(gc::resolve_exec_approval(g->ws, "no-such-approval", "deny"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unknown or expired approval id"), std::string::npos) << r.error();
}

TEST_F(GatewayE2E, DevicePairedWithFewerScopesIsApprovedAndConnects) {
  // A fresh device identity, first paired with read access only.
  auto old = gc::current_ws_client(g->ws);
  ASSERT_TRUE(old);
  block_on(gc::disconnect_ws_client(*old));
  g->ws.client->replace(nullptr);
  fs::remove(app::data_dir() / "device.json");
  auto identity = gateway_protocol::load_device_identity();
  ASSERT_TRUE(identity);
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / ".openclaw.json");
  ASSERT_TRUE(token);

  auto paired = block_on([](std::string token, std::string id, std::string pub,
                            crypto::SigningKey key) -> async::Task<Result<json>> {
    auto conn = co_await ws::Connection::connect(product::kGatewayWsUrl);
    if (!conn) co_return fail(conn.error());
    std::string nonce;
    auto deadline = async::Clock::now() + 10s;
    while (nonce.empty()) {
      auto item = co_await (*conn)->next(deadline);
      if (!item || item->kind != ws::Item::Kind::Text) co_return fail("no challenge");
      auto v = files::parse_json(item->data);
      if (v && (*v)["event"] == "connect.challenge") nonce = (*v)["payload"]["nonce"];
    }
    const uint64_t at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    const std::string payload = gateway_protocol::build_device_auth_payload(id, "openclaw-macos", "ui", "operator",
                                                              {"operator.read"}, at, token, nonce);
    json params = gateway_protocol::connect_params(token, gateway_protocol::ConnectDeviceAuth{id, nonce, pub, base64::encode_url(key.sign(payload)), at});
    params["scopes"] = json::array({"operator.read"});
    json frame = {{"type", "req"}, {"id", "pre-pair"}, {"method", "connect"}, {"params", params}};
    if (!co_await (*conn)->send_text(frame.dump())) co_return fail("send failed");
    for (;;) {
      auto item = co_await (*conn)->next(deadline);
      if (!item || item->kind != ws::Item::Kind::Text) co_return fail("no hello");
      auto v = files::parse_json(item->data);
      if (v && (*v).value("id", "") == "pre-pair") {
        (*conn)->close();
        co_return *v;
      }
    }
  }(*token, identity->device_id, identity->public_key, identity->signing_key));
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ((*paired)["ok"], true) << paired->dump();

  // Our client now asks for more: the gateway refuses with NOT_PAIRED, the client has the request
  // approved, and a later attempt connects.
  (void)block_on(gc::ensure_gateway_connected(g->ws));
  Result<json> list = fail("never tried");
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = gc::current_ws_client(g->ws);
    if (client) list = block_on(gc::gateway_request(*client, "sessions.list", json{{"limit", 1}}));
    if (list) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(list) << list.error();
  const std::string log = kestrimon::testing::read_file(app::current_log_path());
  EXPECT_NE(log.find("🔔 NOT_PAIRED detected, requestId: "), std::string::npos);
  EXPECT_NE(log.find("✅ Device approved successfully: "), std::string::npos);
}

TEST_F(GatewayE2E, NoKeyOrTokenInOurLog) {
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / ".openclaw.json");
  ASSERT_TRUE(token);
  EXPECT_EQ(g->logs_holding({kApiKey, kNewApiKey, *token}), std::vector<std::string>{});
}

// Only our socket drops while a reply streams, and the reply ends before we are back: the gateway
// sent its final event to no one. After the reconnect the client asks after the reply and the page
// gets its final, with the reply's words, once.
TEST_F(GatewayE2E, AReplyThatEndsWhileOnlyOurSocketIsDownArrivesOnceAfterTheReconnect) {
  using Clock = std::chrono::steady_clock;
  auto session = block_on(gc::create_chat_session(g->ws, std::string("catch-up")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  auto client = gc::current_ws_client(g->ws);
  ASSERT_TRUE(client);
  g->control_model({{"mode", "normal"}, {"chunks", 12}, {"delayMs", 250}});
  auto run = block_on(gc::send_chat_ws(g->ws, "讲一个故事", key));
  ASSERT_TRUE(run) << run.error();
  const std::string run_id = run->get<std::string>();
  auto deadline = Clock::now() + 120s;
  while (chat_events(run_id).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(chat_events(run_id).empty()) << "the reply never started";

  // We come back only when told; the gateway keeps running.
  struct RestoreBackoff {
    std::vector<std::chrono::milliseconds> saved = g->ws.settings->backoff;
    ~RestoreBackoff() { g->ws.settings->backoff = saved; }
  } restore;
  g->ws.settings->backoff = {600s};
  std::shared_ptr<ws::Connection> socket;
  {
    std::lock_guard lock(client->core()->socket_mutex);
    socket = client->core()->socket;
  }
  ASSERT_TRUE(socket);
  socket->close();
  deadline = Clock::now() + 10s;
  while (block_on(gc::ws_status(*client)).connected && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(block_on(gc::ws_status(*client)).connected);

  // A second connection of ours watches the gateway put the reply's end on record.
  auto helper =
      gc::new_ws_client(g->ws.settings, g->ws.settings->token_source(), async::make_queue<gc::GatewayEvent>());
  async::spawn(gc::run_gateway_connection(helper->core()));
  std::string status;
  deadline = Clock::now() + 120s;
  while (status != "ok" && Clock::now() < deadline) {
    auto answer = block_on(gc::core_request(*helper->core(), "agent.wait", json{{"runId", run_id}, {"timeoutMs", 0}}));
    if (answer) status = answer->value("status", "");
    if (status != "ok") std::this_thread::sleep_for(100ms);
  }
  block_on(gc::disconnect_ws_client(*helper));
  g->control_model({{"mode", "normal"}, {"chunks", 4}, {"delayMs", 40}});
  ASSERT_EQ(status, "ok") << "the reply never ended";
  EXPECT_EQ(chat_events(run_id).back()["state"], "delta")
      << "no end of the reply reached the page while our socket was down";

  g->ws.settings->backoff = restore.saved;
  ASSERT_TRUE(block_on(gc::reconnect_gateway_now(g->ws)));
  auto end = wait_terminal(run_id, 30s);
  ASSERT_TRUE(end) << "the reply never ended on the page";
  EXPECT_EQ((*end)["state"], "final");
  EXPECT_EQ((*end)["sessionKey"], key);
  EXPECT_EQ(content_text(*end), kReply);
  // The run's events reach the page in order, with exactly one end.
  deadline = Clock::now() + 2s;
  std::string log;
  const std::string caught_up = "✅ Reply " + run_id + " ended while our socket was down (final): its end is sent now";
  while (log.find(caught_up) == std::string::npos && Clock::now() < deadline) {
    log = kestrimon::testing::read_file(app::current_log_path());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log.find(caught_up), std::string::npos);
  size_t ends = 0;
  for (const auto& e : chat_events(run_id)) ends += e.value("state", "") != "delta";
  EXPECT_EQ(ends, 1u);
  auto waiting = gc::current_ws_client(g->ws);
  ASSERT_TRUE(waiting);
  std::lock_guard lock(waiting->core()->runs_mutex);
  EXPECT_FALSE(waiting->core()->open_runs.contains(run_id));
}

// Last, because it replaces the gateway: the program's recovery after the gateway is killed (as a
// crash or the out-of-memory killer would) while a reply streams.
TEST_F(GatewayE2E, KilledGatewayIsReportedAndOneBootstrapBringsChatBack) {
  using Clock = std::chrono::steady_clock;
  auto session = block_on(gc::create_chat_session(g->ws, std::string("crash")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  g->control_model({{"mode", "slow"}});
  auto run = block_on(gc::send_chat_ws(g->ws, "讲一个很长的故事", key));
  ASSERT_TRUE(run) << run.error();
  const std::string run_id = run->get<std::string>();
  auto deadline = Clock::now() + 120s;
  while (chat_events(run_id).empty() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(chat_events(run_id).empty()) << "the slow reply never started";

  const json record = json::parse(kestrimon::testing::read_file(app::data_dir() / "openclaw-gateway.pid.json"));
  const auto pid = record["pid"].get<platform::Pid>();
  const auto killed_at = Clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  // The status tells the truth at once, and the page hears it.
  json status;
  deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    status = gp::get_openclaw_startup_status(g->startup).value();
    if (status.is_object()) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto reported_after = Clock::now() - killed_at;
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_NE(status["Failed"].get<std::string>().find("OpenClaw 进程已退出: 信号 9 (SIGKILL)"), std::string::npos)
      << status.dump();
  const auto progress = g->app->named("bootstrap-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(json::parse(progress.back().payload),
            (json{{"step", "start-process"}, {"message", "OpenClaw 进程已退出: 信号 9 (SIGKILL)"}, {"status", "failed"}}));

  // The reply that was streaming ends with an error event instead of hanging.
  auto end = wait_terminal(run_id, 10s);
  g->control_model({{"mode", "normal"}});
  ASSERT_TRUE(end) << "the streaming run never ended";
  EXPECT_EQ((*end)["state"], "error");
  EXPECT_EQ((*end)["errorMessage"], "OpenClaw WebSocket connection closed");
  EXPECT_EQ((*end)["sessionKey"], key);

  // The page's retry works on the first try, although the client was asleep in its back-off.
  std::this_thread::sleep_for(3s);
  const auto retry_at = Clock::now();
  auto again = block_on(gp::bootstrap_openclaw(g->app, g->startup, g->openclaw, g->ws));
  const auto retry_took = Clock::now() - retry_at;
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(gp::get_openclaw_startup_status(g->startup).value(), json("Ready"));
  std::fprintf(stderr, "# status Failed %lld ms after the kill; the retry took %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(reported_after).count()),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(retry_took).count()));
  const json new_record = json::parse(kestrimon::testing::read_file(app::data_dir() / "openclaw-gateway.pid.json"));
  EXPECT_NE(new_record["pid"], record["pid"]);

  auto after = block_on(gc::send_to_openclaw(g->ws, "你好，请回复一句话。", std::nullopt, std::nullopt));
  ASSERT_TRUE(after) << after.error();
  auto reply = wait_terminal(after->get<std::string>());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["state"], "final");
  EXPECT_EQ(content_text(*reply), kReply);
}

// The gateway that starts after a crash would replay the cut reply with a prompt of its own and
// fold the user's next message into that replay. The conversation goes on with the user's message.
TEST_F(GatewayE2E, AfterACrashTheNextMessageInTheConversationReachesTheModel) {
  using Clock = std::chrono::steady_clock;
  auto session = block_on(gc::create_chat_session(g->ws, std::string("cut")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  // The reply is cut while the model answers after a tool (one that needs no approval) has run:
  // the gateway can only replay a reply whose transcript ends with the tool's result.
  kestrimon::testing::write_file(app::data_dir() / "workspace" / "notes.txt", "cut notes");
  g->control_model({{"mode", "tool"}, {"tool", "read"}, {"toolArgs", {{"path", "notes.txt"}}}, {"chunks", 40}, {"delayMs", 400}});
  const size_t before = g->model_requests().size();
  auto run = block_on(gc::send_chat_ws(g->ws, "读一下 notes.txt 然后讲一个很长的故事", key));
  ASSERT_TRUE(run) << run.error();
  auto after_tool = [before] {
    const json requests = g->model_requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const json& m = requests[i]["body"]["messages"];
      if (m.is_array() && !m.empty() && m.back()["role"] == "tool") return true;
    }
    return false;
  };
  auto deadline = Clock::now() + 120s;
  while (!after_tool() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(after_tool()) << "the model was never asked again after the tool";

  const json record = json::parse(kestrimon::testing::read_file(app::data_dir() / "openclaw-gateway.pid.json"));
  ASSERT_EQ(::kill(static_cast<pid_t>(record["pid"].get<platform::Pid>()), SIGKILL), 0);
  ASSERT_TRUE(wait_terminal(run->get<std::string>(), 30s)) << "the cut reply never ended";
  g->control_model({{"mode", "normal"}, {"chunks", 4}, {"delayMs", 40}, {"tool", nullptr}, {"toolArgs", nullptr}});
  auto again = block_on(gp::bootstrap_openclaw(g->app, g->startup, g->openclaw, g->ws));
  ASSERT_TRUE(again) << again.error();

  // The new gateway looks for cut replies a few seconds after it is up; give it the time to do so.
  auto replayed = [] {
    for (const auto& r : g->model_requests())
      if (r["body"].dump().find("interrupted by a gateway restart") != std::string::npos) return true;
    return false;
  };
  deadline = Clock::now() + 20s;
  while (!replayed() && Clock::now() < deadline) std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(replayed()) << "the gateway replayed the cut reply";

  const std::string question = "请只回答这一句：今天星期几？";
  auto next = block_on(gc::send_chat_ws(g->ws, question, key));
  ASSERT_TRUE(next) << next.error();
  auto reply = wait_terminal(next->get<std::string>());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["state"], "final");
  EXPECT_EQ(content_text(*reply), kReply);
  const json requests = g->model_requests();
  ASSERT_FALSE(requests.empty());
  // The turn the model answered last (the messages after its last answer) holds the user's question.
  const json& messages = requests.back()["body"]["messages"];
  ASSERT_TRUE(messages.is_array() && !messages.empty());
  bool asked = false;
  for (auto it = messages.rbegin(); it != messages.rend() && (*it)["role"] != "assistant"; ++it)
    asked = asked || ((*it)["role"] == "user" && (*it)["content"].dump().find(question) != std::string::npos);
  EXPECT_TRUE(asked) << messages.dump();
}

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  kestrimon::testing::E2EProcess process(&argc, argv, "gwc-e2e");
  g_network = process.network();

  kestrimon::testing::GatewayWorld world;
  g = &world;
  if (g_network.ok) {
    gc::Settings& client = *world.ws.settings;
    client.gateway_alive = [] { return gp::managed_gateway_running(g->openclaw); };
    client.session_model = gateway_config::current_session_model;
    // The first image after a start can keep the gateway busy for tens of seconds.
    client.request_timeout = 180s;  // more on a machine running other gateways at once
    world.start(kApiKey);
  }
  const int rc = RUN_ALL_TESTS();
  world.stop();
  return process.finish(rc);
}
