// The remote bridge with the REAL pinned gateway and a loopback fake model: a remote command pushed
// by the (fake) backend runs as a chat of the agent and its reply goes back; the agent's own
// process posts a callback to our callback server. One gateway serves the file, in its own
// network namespace.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "app/product.hpp"
#include "core/json_file.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
#include "platform/platform.hpp"
#include "remote_bridge/internal.hpp"
#include "remote_bridge/remote_bridge.hpp"
#include "support/fake_app.hpp"
#include "support/fake_backend.hpp"
#include "support/e2e_process.hpp"
#include "support/gateway_world.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace std::chrono_literals;
namespace gc = kestrimon::gateway_client;
namespace gp = kestrimon::gateway_process;
namespace rb = kestrimon::remote_bridge;
namespace fs = std::filesystem;
using async::block_on;

namespace {

constexpr const char* kApiKey = "sk-e2e-bridge-secret-8d1e";
constexpr const char* kBackendToken = "backend-login-token-71c3";
constexpr const char* kReply = "你好！这是假模型的回复，用来测试流式输出。";

kestrimon::testing::PrivateNetwork g_network;

struct World : kestrimon::testing::GatewayWorld {
  rb::AppStateWrapper session;
};
World* g = nullptr;

class BridgeE2E : public ::testing::Test {
 protected:
  std::shared_ptr<kestrimon::testing::FakeBackend> backend;

  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
    ASSERT_TRUE(g->bootstrap) << g->bootstrap.error();
    backend = kestrimon::testing::FakeBackend::start();
    auto r = block_on(rb::init_client({7, 9, kBackendToken, backend->gateway_url()}, g->session, g->ws, g->app));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json(product::kCallbackPort));
    ASSERT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; }));
  }
  void TearDown() override {
    if (!backend) return;
    g->control_model({{"mode", "normal"}});
    auto r = block_on(rb::cleanup_client(g->session, g->ws));
    EXPECT_TRUE(r);
    backend->stop();
  }
};

}  // namespace

TEST_F(BridgeE2E, ARemoteCommandReachesTheAgentAndTheReplyGoesBack) {
  ASSERT_TRUE(backend->send(json{{"type", "siri_command"}, {"command", "远程：请回复一句话。"}, {"message_id", 12}}));
  auto reply = backend->wait_for_type("siri_reply", 150s);
  ASSERT_TRUE(reply) << "no reply reached the backend";
  EXPECT_EQ(*reply, (json{{"message_id", 12}, {"result", kReply}, {"type", "siri_reply"}}));
}

TEST_F(BridgeE2E, TheAgentsCallbackReachesTheCallbackServerAndTheBackend) {
  // The model asks for the exec tool; the gateway runs curl, which posts a callback to us with
  // the header the command's prompt told the model to send.
  const std::string body = R"({"account_id":"acc-e2e","messages":[{"type":"text","to":"user-1","text":"来自网关"}]})";
  const std::string command = "curl -s -X POST -H 'Content-Type: application/json' -H '{{match}}' -d '" + body +
                              "' http://127.0.0.1:" + std::to_string(product::kCallbackPort) + "/callback";
  g->control_model({{"mode", "tool"}, {"command", command}, {"match", "Authorization: Bearer [0-9a-f]{64}"}});
  ASSERT_TRUE(backend->send(json{{"type", "wx_command"}, {"command", "发一个回调"}, {"message_id", 5}}));
  auto wrapped = backend->wait_for_type("openclaw_response", 150s);
  ASSERT_TRUE(wrapped) << "no callback reached the backend; the model saw: " << g->model_requests_text();
  EXPECT_EQ((*wrapped)["payload"],
            (json{{"mediaType", nullptr}, {"mediaUrl", nullptr}, {"replyTo", nullptr}, {"text", "来自网关"}, {"to", "user-1"}, {"type", "text"}}));
  ASSERT_TRUE(g->app->wait_for("openclaw-response", 1, 10s));
  auto event = files::parse_json(g->app->named("openclaw-response").back().payload);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["to"], "user-1");
  // The run goes on after the tool and its final text is the command's reply.
  auto reply = backend->wait_for_type("wx_reply", 150s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message_id"], 5);
}

TEST_F(BridgeE2E, AnAgentThatLeavesOutTheSecretIsRefused) {
  // The same tool call without the header the prompt names: the gateway's curl is refused.
  const std::string body = R"({"account_id":"acc-e2e","messages":[{"type":"text","to":"user-2","text":"无凭据"}]})";
  const std::string command = "curl -s -o /dev/null -w 'status=%{http_code}' -X POST -H 'Content-Type: application/json' -d '" +
                              body + "' http://127.0.0.1:" + std::to_string(product::kCallbackPort) + "/callback";
  g->control_model({{"mode", "tool"}, {"command", command}});
  const size_t shown_before = g->app->named("openclaw-response").size();
  ASSERT_TRUE(backend->send(json{{"type", "wx_command"}, {"command", "发一个回调"}, {"message_id", 6}}));
  auto reply = backend->wait_for_type("wx_reply", 150s);
  ASSERT_TRUE(reply) << "the run ends after the tool";
  EXPECT_TRUE(backend->of_type("openclaw_response").empty());
  EXPECT_EQ(g->app->named("openclaw-response").size(), shown_before);
  // What the tool printed went back to the model: our server's answer.
  EXPECT_NE(g->model_requests_text().find("status=403"), std::string::npos) << "the tool's output names the refusal";
}

TEST_F(BridgeE2E, NoTokenOrKeyInOurLog) {
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / ".openclaw.json");
  ASSERT_TRUE(token);
  spdlog::default_logger()->flush();
  EXPECT_NE(kestrimon::testing::read_file(app::current_log_path()).find("token=***"), std::string::npos)
      << "the link's address is logged masked";
  EXPECT_EQ(g->logs_holding({kApiKey, kBackendToken, *token}), std::vector<std::string>{});
}

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  kestrimon::testing::E2EProcess process(&argc, argv, "rb-e2e");
  g_network = process.network();

  World world;
  g = &world;
  if (g_network.ok) {
    world.ws.settings->request_timeout = 90s;
    world.start(kApiKey);
  }
  const int rc = RUN_ALL_TESTS();
  (void)block_on(rb::cleanup_client(world.session, world.ws));
  world.stop();
  return process.finish(rc);
}
