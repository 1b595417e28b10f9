// Remote workers as nodes of the real pinned gateway, with a loopback fake model. The backend is
// played by the test: it reads what the bridge sends (a recording sender) and answers as a
// worker would, through handle_backend_message. One gateway serves the whole file; the process
// runs in its own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent_settings/agent_settings.hpp"
#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "core/json_file.hpp"
#include "gateway_client/commands.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
#include "gateway_protocol/device_identity.hpp"
#include "platform/platform.hpp"
#include "remote_bridge/remote_bridge.hpp"
#include "support/fake_app.hpp"
#include "support/fake_backend.hpp"
#include "support/e2e_process.hpp"
#include "support/gateway_world.hpp"
#include "support/temp_dir.hpp"
#include "worker_bridge/worker_bridge.hpp"

using namespace kestrimon;
using namespace std::chrono_literals;
namespace gc = kestrimon::gateway_client;
namespace gp = kestrimon::gateway_process;
namespace rb = kestrimon::remote_bridge;
namespace wb = kestrimon::worker_bridge;
namespace fs = std::filesystem;
using async::block_on;

namespace {

constexpr const char* kApiKey = "sk-e2e-worker-model-3b9d";
constexpr const char* kWorkerOutput = "worker-output-5d1c9e";
constexpr uint64_t kWorkerId = 4242;

kestrimon::testing::PrivateNetwork g_network;

struct World : kestrimon::testing::GatewayWorld {
  rb::AppStateWrapper session;
};
World* g = nullptr;

// Polls every 100 ms on the calling thread. The last call after the deadline decides, so a
// condition met during the final sleep still counts; a slow pred can overrun the timeout, since it
// is not interrupted.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// What the bridge sent to the backend.
struct Backend {
  std::mutex m;
  std::vector<json> sent;
  // The callable keeps a pointer to this object, so the Backend must outlive the bridge; the
  // fixture therefore declares it first and destroys it last. It returns true each time, as a link
  // whose queue is open would.
  rb::SendToBackend sender() {
    return [this](json message) {
      std::lock_guard lock(m);
      sent.push_back(std::move(message));
      return true;
    };
  }
  // Returns a copy, so callers can walk it without holding the lock while the bridge goes on
  // sending.
  std::vector<json> all() {
    std::lock_guard lock(m);
    return sent;
  }
};

// The identity file is the one the bridge keeps for that worker, and the gateway lists the node
// under the same device id, so this is the key for listed_node. Empty when the identity can be
// neither read nor made.
std::string worker_device_id(uint64_t id) {
  auto identity = gateway_protocol::load_or_create_identity(app::data_dir() / "worker-node-bridge" /
                                                 ("openclaw-device-" + std::to_string(id) + ".json"));
  return identity ? identity->device_id : std::string();
}

// The node of that device in node.list, if listed.
std::optional<json> listed_node(const std::string& device_id) {
  auto list = block_on(gc::list_openclaw_nodes(g->ws));
  // A failed call looks like a node that is not listed, so callers that wait for a connected node
  // simply ask again.
  if (!list || !list->contains("nodes")) return std::nullopt;
  for (const auto& n : (*list)["nodes"])
    if (n.value("nodeId", "") == device_id) return n;
  return std::nullopt;
}

// Commands of the session run on that node, without asking: the page's security settings allow
// every command, and the session's execution target is the node.
Status run_session_on_node(const std::string& session_key, const std::string& node_id) {
  // The settings are read first and saved back whole, with just the two exec members changed, so
  // the rest of what the gateway holds is kept. The target is set last, and a failing step returns
  // its error at once.
  auto current = block_on(agent_settings::get_security_settings(g->ws, agent_settings::Settings{}));
  if (!current) return fail(current.error());
  json settings = (*current)["settings"];
  settings["exec"]["security"] = "full";
  settings["exec"]["ask"] = "off";
  auto saved = block_on(agent_settings::save_security_settings(g->ws, settings, agent_settings::Settings{}));
  if (!saved) return fail(saved.error());
  auto target = block_on(agent_settings::set_chat_exec_target(g->ws, session_key, node_id));
  if (!target) return fail(target.error());
  return {};
}

json worker_description(json commands) {
  return {{"displayName", "E2E Worker"}, {"platform", "Windows"}, {"caps", {"system"}}, {"commands", std::move(commands)}};
}

class WorkerBridgeE2E : public ::testing::Test {
 protected:
  Backend backend;
  std::shared_ptr<wb::WorkerBridge> bridge;
  // The worker's heartbeat: its last hello again every few seconds, as the backend relays them
  // (a loaded machine can keep the gateway busy for longer than the liveness limit).
  std::mutex heartbeat_mutex;
  std::optional<json> heartbeat;
  // Declared last, so it is destroyed first: jthread asks for stop and joins before the mutex, the
  // heartbeat and the bridge it uses go away.
  std::jthread heartbeat_thread;

  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
    ASSERT_TRUE(g->bootstrap) << g->bootstrap.error();
    wb::WorkerBridgeSettings s;
    s.approve_pairing = gp::pairing_approver(g->openclaw);
    auto made = wb::make_worker_bridge_factory(s)(backend.sender());
    ASSERT_TRUE(made) << made.error();
    bridge = std::dynamic_pointer_cast<wb::WorkerBridge>(*made);
    ASSERT_TRUE(bridge);
    // No link runs in these tests, so the fixture reports the backend as connected itself; the
    // bridge refuses invocations while it is not.
    bridge->set_backend_connected(true);
    heartbeat_thread = std::jthread([this](std::stop_token stop) {
      // The first beat is due at once and the next ones 5 s apart. Sleeping in steps of 100 ms
      // lets a stop request end the loop quickly instead of after a full interval.
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(100ms);
        if (std::chrono::steady_clock::now() < next) continue;
        next = std::chrono::steady_clock::now() + 5s;
        // Copied under the lock and delivered after it is released, so hello() and bye() do not
        // wait on this mutex while the bridge handles a beat.
        std::optional<json> message;
        {
          std::lock_guard lock(heartbeat_mutex);
          message = heartbeat;
        }
        if (message) block_on(bridge->handle_backend_message(*message));
      }
    });
  }
  void TearDown() override {
    // Assigning an empty jthread requests the stop and joins, so no beat reaches the bridge while
    // it stops. The bridge is null when SetUp skipped or failed early, as gtest still runs
    // TearDown then.
    heartbeat_thread = {};
    if (bridge) block_on(bridge->stop("main gateway websocket disconnected"));
  }
  // Stores the message as the new heartbeat before delivering it, so the beats that follow repeat
  // this description. A beat with an older one would count as a change and reconnect the node.
  void hello(const json& worker) {
    const json message = {{"type", "worker_node_hello"}, {"source_device_id", kWorkerId}, {"payload", {{"worker", worker}}}};
    {
      std::lock_guard lock(heartbeat_mutex);
      heartbeat = message;
    }
    block_on(bridge->handle_backend_message(message));
  }
  // The first invocation the bridge relayed to the backend; null when none came within 120 s.
  json relayed_invocation() {
    // Stays null when the wait times out, so the result of eventually can be ignored. backend
    // belongs to the fixture and is new for each test, so an earlier test's invocation cannot
    // match.
    json invoke;
    eventually(
        [&] {
          for (const auto& m : backend.all())
            if (m.value("type", "") == "worker_node_invoke") {
              invoke = m;
              return true;
            }
          return false;
        },
        120s);
    return invoke;
  }
  // The heartbeat is dropped before the bye goes out; a later beat would be a hello and bring the
  // worker back.
  void bye(const std::string& reason) {
    {
      std::lock_guard lock(heartbeat_mutex);
      heartbeat.reset();
    }
    block_on(bridge->handle_backend_message(
        {{"type", "worker_node_bye"}, {"source_device_id", kWorkerId}, {"payload", {{"reason", reason}}}}));
  }
};

}  // namespace

TEST_F(WorkerBridgeE2E, HelloMakesAConnectedNodeAndExecOnItReachesTheWorkerAndTheModel) {
  hello(worker_description({"system.run", "system.which"}));
  const std::string device = worker_device_id(kWorkerId);
  ASSERT_FALSE(device.empty());
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    return n && n->value("connected", false);
  }, 60s)) << "the worker's node never appeared as connected";
  const json node = *listed_node(device);
  EXPECT_EQ(node["displayName"], "E2E Worker");
  EXPECT_EQ(node["platform"], "win32");
  EXPECT_EQ(node.value("paired", false), true) << node.dump();
  const std::string log = kestrimon::testing::read_file(app::current_log_path());
  EXPECT_EQ(log.find("[worker-bridge] local OpenClaw node session for worker 4242 ended"), std::string::npos)
      << "the first connection of a new worker device is accepted (paired silently on loopback)";

  // A session of its own whose commands run on the worker's node.
  auto session = block_on(gc::create_chat_session(g->ws, std::string("worker exec")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  auto on_node = run_session_on_node(key, device);
  ASSERT_TRUE(on_node) << on_node.error();

  // Set before the message is sent, as the model's first answer already has to be the tool call
  // that makes the gateway run the command on the node.
  g->control_model({{"mode", "tool"}, {"command", "echo from-the-worker"}});
  auto run = block_on(gc::send_chat_ws(g->ws, "请在节点上运行命令", key));
  ASSERT_TRUE(run) << run.error();

  // The fake worker: the invocation arrives through the backend; its result goes back the same way.
  const json invoke = relayed_invocation();
  ASSERT_FALSE(invoke.is_null()) << "no invocation reached the worker";
  EXPECT_EQ(invoke["target_device_id"], kWorkerId);
  const json request = invoke["payload"];
  EXPECT_EQ(request["nodeId"], device);
  EXPECT_EQ(request["command"], "system.run");
  std::fprintf(stderr, "invocation: %s\n", request.dump().c_str());
  // The result travels as JSON text inside payloadJSON, not as a nested object, hence the dump()
  // below. The sender id is text here while hello used a number; the bridge takes both forms.
  const json result_payload = {{"stdout", std::string(kWorkerOutput) + "\n"}, {"stderr", ""}, {"exitCode", 0},
                               {"timedOut", false}, {"success", true}};
  block_on(bridge->handle_backend_message({{"type", "worker_node_invoke_result"},
                                           {"source_device_id", std::to_string(kWorkerId)},
                                           {"payload",
                                            {{"id", request["id"]},
                                             {"nodeId", request["nodeId"]},
                                             {"ok", true},
                                             {"payloadJSON", result_payload.dump()}}}}));

  // The worker's output reaches the model in its next request.
  ASSERT_TRUE(eventually([&] { return g->model_requests().dump().find(kWorkerOutput) != std::string::npos; }, 120s))
      << "the model never saw the worker's result: " << g->model_requests().back().dump().substr(0, 4000);
  // Ends the tool mode, so later runs get plain answers. The count that follows covers all
  // messages the bridge sent, not just invocations, so a stray one of another type would show as
  // well.
  g->control_model({{"mode", "normal"}});
  EXPECT_EQ(backend.all().size(), 1u) << "one invocation, relayed once";

  // Stopping the bridge leaves no node of ours connected.
  heartbeat_thread = {};
  // The heartbeat is joined first so that no hello meets a stopping bridge. TearDown calls stop
  // again on the same bridge, so a second stop has to be accepted.
  block_on(bridge->stop("main gateway websocket disconnected"));
  EXPECT_EQ(bridge->running_tasks(), 0);
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    return !n || !n->value("connected", false);
  }, 30s));
}

TEST_F(WorkerBridgeE2E, AnInvocationInFlightWhenTheWorkerLeavesIsAnsweredOnceAndNotReplayed) {
  hello(worker_description({"system.run", "system.which"}));
  const std::string device = worker_device_id(kWorkerId);
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    return n && n->value("connected", false);
  }, 60s));
  auto session = block_on(gc::create_chat_session(g->ws, std::string("worker leaves")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  auto on_node = run_session_on_node(key, device);
  ASSERT_TRUE(on_node) << on_node.error();
  // The gateway world and its request list are shared by the whole file, so the search below
  // starts at this index. With 4 earlier requests it looks at index 4 and up, and an older text
  // cannot match.
  const size_t requests_before = g->model_requests().size();
  g->control_model({{"mode", "tool"}, {"command", "echo never-answered"}});
  auto run = block_on(gc::send_chat_ws(g->ws, "运行一个不会返回的命令", key));
  ASSERT_TRUE(run) << run.error();
  const json invoke = relayed_invocation();
  ASSERT_FALSE(invoke.is_null()) << "no invocation reached the worker";

  // The worker leaves before answering: the gateway gets the disconnected error for it.
  bye("worker shut down");
  ASSERT_TRUE(eventually([&] {
    const json all = g->model_requests();
    for (size_t i = requests_before; i < all.size(); ++i)
      if (all[i].dump().find("bridge is not connected to go gateway") != std::string::npos) return true;
    return false;
  }, 120s)) << "the agent never learned that the invocation failed";
  g->control_model({{"mode", "normal"}});

  // The worker comes back and answers late: nothing is passed on, nothing is sent to it again.
  hello(worker_description({"system.run", "system.which"}));
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    return n && n->value("connected", false);
  }, 60s));
  // The id belongs to the invocation already answered with the error, so the bridge has nothing in
  // flight under it and drops the result, although it says ok.
  block_on(bridge->handle_backend_message(
      {{"type", "worker_node_invoke_result"},
       {"source_device_id", kWorkerId},
       {"payload", {{"id", invoke["payload"]["id"]}, {"nodeId", device}, {"ok", true}, {"payloadJSON", "{}"}}}}));
  const std::string log = kestrimon::testing::read_file(app::current_log_path());
  EXPECT_NE(log.find("[worker-bridge] invoke result from worker 4242 dropped: id=" + invoke["payload"]["id"].get<std::string>()),
            std::string::npos);
  // Something that must not happen cannot be waited for; a second gives a replay the time to show
  // before the count.
  std::this_thread::sleep_for(1s);
  size_t invokes = 0;
  for (const auto& m : backend.all())
    if (m.value("type", "") == "worker_node_invoke") ++invokes;
  EXPECT_EQ(invokes, 1u);
}

TEST_F(WorkerBridgeE2E, AChangedCommandListReconnectsTheNode) {
  hello(worker_description({"system.run"}));
  const std::string device = worker_device_id(kWorkerId);
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    return n && n->value("connected", false);
  }, 60s));
  // Same worker with one more command: unlike the repeated heartbeat, this differs from the
  // description the node connected with.
  hello(worker_description({"system.run", "system.which"}));
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    // Connected alone would also hold for the old connection, which listed one command; two
    // commands show that the new description reached the gateway.
    return n && n->value("connected", false) && n->value("commands", json::array()).size() == 2;
  }, 60s)) << (listed_node(device) ? listed_node(device)->dump() : std::string("not listed"));
}

// The same road through the backend link: the fake backend announces the worker and plays it.
TEST(WorkerThroughTheLinkE2E, AWorkerAnnouncedByTheBackendRunsTheAgentsCommand) {
  if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
  ASSERT_TRUE(g->bootstrap) << g->bootstrap.error();
  wb::WorkerBridgeSettings s;
  s.approve_pairing = gp::pairing_approver(g->openclaw);
  // Has to be set before init_client, which brings up the link: there the bridge is made by this
  // factory and not by the test.
  g->session.settings.worker_bridge = wb::make_worker_bridge_factory(s);
  auto backend = kestrimon::testing::FakeBackend::start();
  auto init = block_on(rb::init_client({7, 9, "backend-login-token-e2e", backend->gateway_url()}, g->session, g->ws, g->app));
  ASSERT_TRUE(init) << init.error();
  ASSERT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; }));

  constexpr uint64_t kLinkWorker = 777;
  const json hello = {{"type", "worker_node_hello"},
                      {"source_device_id", std::to_string(kLinkWorker)},
                      {"payload", {{"worker", worker_description({"system.run"})}}}};
  ASSERT_TRUE(backend->send(hello));
  // The worker's heartbeat, relayed by the backend.
  std::jthread heartbeat([&](std::stop_token stop) {
    // The first hello has just gone out, so the first beat is due after 5 s. The thread is
    // declared after backend and hello, so an early return from a failed ASSERT joins it before
    // they go.
    auto next = std::chrono::steady_clock::now() + 5s;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(100ms);
      if (std::chrono::steady_clock::now() < next) continue;
      next = std::chrono::steady_clock::now() + 5s;
      backend->send(hello);
    }
  });
  const std::string device = worker_device_id(kLinkWorker);
  ASSERT_TRUE(eventually([&] {
    auto n = listed_node(device);
    return n && n->value("connected", false);
  }, 60s)) << "the worker announced through the link never appeared as a connected node";

  auto session = block_on(gc::create_chat_session(g->ws, std::string("worker via link")));
  ASSERT_TRUE(session) << session.error();
  const std::string key = (*session)["key"];
  auto on_node = run_session_on_node(key, device);
  ASSERT_TRUE(on_node) << on_node.error();
  g->control_model({{"mode", "tool"}, {"command", "echo through-the-link"}});
  auto run = block_on(gc::send_chat_ws(g->ws, "通过后端在节点上运行命令", key));
  ASSERT_TRUE(run) << run.error();

  auto invoke = backend->wait_for_type("worker_node_invoke", 120s);
  ASSERT_TRUE(invoke) << "no invocation reached the backend";
  EXPECT_EQ((*invoke)["target_device_id"], kLinkWorker);
  const json request = (*invoke)["payload"];
  const std::string output = "link-worker-output-81f0";
  ASSERT_TRUE(backend->send({{"type", "worker_node_invoke_result"},
                             {"source_device_id", kLinkWorker},
                             {"payload",
                              {{"id", request["id"]},
                               {"nodeId", request["nodeId"]},
                               {"ok", true},
                               {"payloadJSON", json{{"stdout", output}, {"stderr", ""}, {"exitCode", 0}, {"success", true}}.dump()}}}}));
  ASSERT_TRUE(eventually([&] { return g->model_requests().dump().find(output) != std::string::npos; }, 120s))
      << "the model never saw the worker's result";
  g->control_model({{"mode", "normal"}});

  // Logout stops the link with its bridge: no node of ours stays connected.
  heartbeat = {};
  auto cleaned = block_on(rb::cleanup_client(g->session, g->ws));
  ASSERT_TRUE(cleaned) << cleaned.error();
  ASSERT_TRUE(eventually([&] {
    auto ready = block_on(gc::ensure_gateway_connected(g->ws));
    // Without a gateway connection the node is taken to be still connected, so a failed reconnect
    // alone cannot end the wait as a success.
    auto n = ready ? listed_node(device) : std::optional<json>(json{{"connected", true}});
    return !n || !n->value("connected", false);
  }, 30s));
  backend->stop();
  g->session.settings.worker_bridge = nullptr;
}

TEST_F(WorkerBridgeE2E, NoTokenInOurLog) {
  // gtest runs a suite's tests in the order they are defined, so the logs already hold what the
  // earlier tests of this fixture caused. An empty list means that no log held the token or the
  // model key.
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / ".openclaw.json");
  ASSERT_TRUE(token);
  EXPECT_EQ(g->logs_holding({*token, kApiKey}), std::vector<std::string>{});
}

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  kestrimon::testing::E2EProcess process(&argc, argv, "worker-e2e");
  g_network = process.network();

  World world;
  g = &world;
  // Without a private network no gateway is started and the tests skip themselves, so the fixed
  // gateway port of the host is left alone.
  if (g_network.ok) {
    world.ws.settings->request_timeout = 90s;
    world.start(kApiKey);
  }
  // The cleanup runs whatever the tests gave: a link test that returned at a failed ASSERT leaves
  // its session logged in, and the link has to go before the gateway it uses is stopped.
  const int rc = RUN_ALL_TESTS();
  (void)block_on(rb::cleanup_client(world.session, world.ws));
  world.stop();
  return process.finish(rc);
}
