// The security, skills and node commands against the real pinned gateway with a loopback fake
// model. One gateway serves the whole file; the process runs in its own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_settings/agent_settings.hpp"
#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "core/json_file.hpp"
#include "gateway_client/commands.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "support/e2e_process.hpp"
#include "support/gateway_world.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace std::chrono_literals;
namespace as = kestrimon::agent_settings;
namespace gc = kestrimon::gateway_client;
namespace gp = kestrimon::gateway_process;
namespace fs = std::filesystem;
using async::block_on;

namespace {

// The same key goes to world.start() and to the log search in the last test, so it has to stay
// distinctive enough that a match there can't be a coincidence.
constexpr const char* kApiKey = "sk-e2e-agent-settings-7d1e";

// Filled in by main before the tests run. Until then it is a default-constructed value that says
// nothing about the machine.
kestrimon::testing::PrivateNetwork g_network;

// The single instance lives on main's stack. Its scratch pointer stays null when there is no
// private network, which holds only because SetUp skips each test before a body can use it.
struct World : kestrimon::testing::GatewayWorld {
  std::unique_ptr<kestrimon::testing::TempDir> scratch;  // skill sources and marker files
};
World* g = nullptr;

// The page's presets, as the security screen sends them.
json preset(const std::string& name) {
  // Any name other than "strict" gets the balanced preset, so a misspelt name doesn't fail here
  // but quietly tests the wrong policy.
  if (name == "strict")
    return json::parse(R"({"sandbox":{"mode":"all","workspaceAccess":"ro"},
      "exec":{"host":"gateway","security":"deny","ask":"always","askFallback":"deny","autoAllowSkills":false,"safeBins":[]},
      "elevated":{"enabled":false,"defaultLevel":"off","allowFromConfigured":false},"approvals":{"forwardToChat":true}})");
  return json::parse(R"({"sandbox":{"mode":"non-main","workspaceAccess":"ro"},
      "exec":{"host":"gateway","security":"allowlist","ask":"on-miss","askFallback":"deny","autoAllowSkills":false,
              "safeBins":["jq","cut","uniq","head","tail","tr","wc"]},
      "elevated":{"enabled":false,"defaultLevel":"off","allowFromConfigured":false},"approvals":{"forwardToChat":true}})");
}

// Gateway events that reached the page, by name.
std::vector<json> gateway_events(const std::string& name) {
  // Events keep the order of the recorded list, so a caller can take back() as the latest one.
  // Payloads that don't parse are passed over.
  std::vector<json> out;
  for (const auto& e : g->app->named("openclaw-gateway-event")) {
    auto v = files::parse_json(e.payload);
    if (v && v->value("event", "") == name) out.push_back(*v);
  }
  return out;
}

// Waits until the run of `run_id` (or its approval follow-up) has ended.
bool wait_run_end(const std::string& run_id, std::chrono::seconds timeout) {
  // The steady clock keeps the deadline fixed when the system time changes. Each pass scans the
  // recorded chat events from the start, so an end that arrived before this call is found as well.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : g->app->named("openclaw-chat-event")) {
      auto v = files::parse_json(e.payload);
      if (!v) continue;
      const json& p = (*v)["payload"];
      const std::string state = p.value("state", "");
      // An error or an abort ends a run just as a final answer does. True therefore means "over",
      // not "succeeded", and callers must check the outcome themselves.
      if (p.value("runId", "") == run_id && (state == "final" || state == "error" || state == "aborted")) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<json> find_skill(const json& list, const std::string& name) {
  // The list must hold a "skills" array, because operator[] on a const json can't add a missing
  // key. The first match is returned as a copy, so it stays valid even when the list was a
  // temporary, as in the second toggle check below.
  for (const auto& s : list["skills"])
    if (s["name"] == name) return s;
  return std::nullopt;
}

class AgentSettingsE2E : public ::testing::Test {
 protected:
  // A machine without a private network is a skip, while a gateway that failed to start is a
  // failure. The skip must come first, since it returns before looking at the bootstrap result of
  // a world that was never started. After either outcome gtest doesn't run the test body.
  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
    ASSERT_TRUE(g->bootstrap) << g->bootstrap.error();
  }
};

}  // namespace

TEST_F(AgentSettingsE2E, NodesAndStatusAnswer) {
  auto nodes = block_on(gc::list_openclaw_nodes(g->ws));
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_TRUE((*nodes)["nodes"].is_array()) << nodes->dump();
  EXPECT_TRUE((*nodes).contains("ts"));
  auto status = block_on(gc::get_openclaw_ws_status(g->ws));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"connected":true,"error":null})");
  auto cleared = block_on(as::set_chat_exec_target(g->ws, std::nullopt, std::nullopt));
  ASSERT_TRUE(cleared) << cleared.error();
  // Only a session and a node name are passed, yet the entry also gets execHost "node". The blanks
  // around " worker-1 " are there to show that the name is stored trimmed.
  auto node = block_on(as::set_chat_exec_target(g->ws, std::string("agent:main:main"), std::string(" worker-1 ")));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ((*node)["entry"].value("execNode", ""), "worker-1") << node->dump();
  EXPECT_EQ((*node)["entry"].value("execHost", ""), "node");
  // Undoes the node target, because later tests send chats through this same gateway and expect
  // their commands to be handled there and not on worker-1.
  ASSERT_TRUE(block_on(as::set_chat_exec_target(g->ws, std::nullopt, std::nullopt)));
}

TEST_F(AgentSettingsE2E, SkillsAreListedSwitchedAndImported) {
  auto list = block_on(as::get_skills_list(g->ws));
  ASSERT_TRUE(list) << list.error();
  std::optional<json> bundled;
  // Takes the first skill that is both bundled and enabled, so that switching it off and on again
  // leaves the shared gateway as it was found.
  for (const auto& s : (*list)["skills"])
    if (s["bundled"] == true && s["disabled"] == false) {
      bundled = s;
      break;
    }
  ASSERT_TRUE(bundled) << "the gateway lists its bundled skills";
  // Switching goes by skillKey, whereas find_skill looks up by name, so both fields of the chosen
  // skill are needed.
  const std::string key = (*bundled)["skillKey"];

  ASSERT_TRUE(block_on(as::toggle_skill(g->ws, key, false, as::Settings{})));
  auto after = block_on(as::get_skills_list(g->ws));
  ASSERT_TRUE(after) << after.error();
  auto off = find_skill(*after, (*bundled)["name"]);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["disabled"], true) << "the gateway reports it disabled";
  ASSERT_TRUE(block_on(as::toggle_skill(g->ws, key, true, as::Settings{})));
  auto on = find_skill(*block_on(as::get_skills_list(g->ws)), (*bundled)["name"]);
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["disabled"], false);

  // The folder and the name in the front matter agree, so the expected target path and the lookup
  // by name can use the same word.
  const fs::path src = g->scratch->path() / "e2e-imported";
  kestrimon::testing::write_file(src / "SKILL.md",
                                 "---\nname: e2e-imported\ndescription: A skill imported by the end-to-end test.\n---\n\n"
                                 "# e2e-imported\n\nSay hello.\n");
  auto imported = block_on(as::import_skill(src.string(), "shared", false));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["targetPath"], (app::data_dir() / "skills" / "e2e-imported").string());
  // The import call isn't given the gateway connection, so its success doesn't show that the
  // gateway has noticed the folder. The list is polled for up to 60 seconds, and a failed list
  // request just counts as "not seen yet".
  std::optional<json> seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto l = block_on(as::get_skills_list(g->ws));
    if (l) seen = find_skill(*l, "e2e-imported");
    if (!seen) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(seen) << "the imported folder appears in the gateway's list";
  EXPECT_EQ((*seen)["bundled"], false);
}

TEST_F(AgentSettingsE2E, StrictPresetKeepsTheModelsCommandFromRunning) {
  auto saved = block_on(as::save_security_settings(g->ws, preset("strict"), as::Settings{}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["openclawConnected"], true);
  EXPECT_EQ((*saved)["settings"]["exec"]["security"], "deny");
  EXPECT_EQ((*saved)["settings"]["exec"]["ask"], "always");
  const fs::path approvals = app::data_dir() / ".openclaw" / "exec-approvals.json";
  EXPECT_EQ((*saved)["execApprovalsPath"], approvals.string());

  // The file the gateway reads holds what was saved, and the gateway reads it so.
  const json file = files::parse_json(kestrimon::testing::read_file(approvals)).value_or(json());
  // The whole object is compared as text with its keys in sorted order, so an extra or missing
  // default fails the test too.
  EXPECT_EQ(file["defaults"].dump(), R"({"ask":"always","askFallback":"deny","autoAllowSkills":false,"security":"deny"})");
  // Asks the gateway itself over the raw connection, so the check doesn't depend on what the save
  // call reported. The answer is searched as compact text, which is why the pattern has no blank
  // after the colon.
  auto client = gc::current_ws_client(g->ws);
  ASSERT_TRUE(client);
  auto gateway_view = block_on(gc::gateway_request(*client, "exec.approvals.get", json::object()));
  ASSERT_TRUE(gateway_view) << gateway_view.error();
  EXPECT_NE(gateway_view->dump().find(R"("security":"deny")"), std::string::npos) << gateway_view->dump();

  // The chat runs with the preset's exec policy but without its sandbox: sandboxed sessions need
  // Docker, which this machine does not have (the agent would fail before asking the model).
  json no_sandbox = preset("strict");
  no_sandbox["sandbox"]["mode"] = "off";
  auto resaved = block_on(as::save_security_settings(g->ws, no_sandbox, as::Settings{}));
  ASSERT_TRUE(resaved) << resaved.error();
  // The second save changes only the sandbox mode, so the refusal to run commands must still be in
  // force before the chat starts.
  EXPECT_EQ((*resaved)["settings"]["exec"]["security"], "deny");

  const fs::path marker = g->scratch->path() / "strict-marker";
  // The model's request list spans the whole file. Taking its length before the chat lets the scan
  // below ignore whatever earlier tests caused.
  const size_t requests_before = g->model_requests().size();
  // The fake model must be switched before the message goes out, or the run could end with a plain
  // reply and never try the command.
  g->control_model({{"mode", "tool"}, {"command", "touch " + marker.string()}});
  auto run = block_on(gc::send_chat_ws(g->ws, "请创建标记文件", std::nullopt));
  ASSERT_TRUE(run) << run.error();
  const bool ended = wait_run_end(run->get<std::string>(), 180s);
  // Reset before the assertion on purpose: a timeout leaves the test at that point, and the shared
  // model would otherwise go on handing out the tool call.
  g->control_model({{"mode", "normal"}});
  ASSERT_TRUE(ended) << "the run never ended";
  // The model's tool call was answered (refused) by the gateway, and nothing ran.
  bool tool_answered = false;
  // A message with the role "tool" carries a tool's result back to the model. Finding one in a new
  // request shows that the call was handled, so a missing marker file can't be explained by a
  // model that never asked.
  const json requests = g->model_requests();
  for (size_t i = requests_before; i < requests.size(); ++i)
    if (requests[i]["body"]["messages"].dump().find(R"("role":"tool")") != std::string::npos) tool_answered = true;
  EXPECT_TRUE(tool_answered) << "the exec tool call reached the gateway";
  // Something that must not happen can't be polled for, so a command that starts late gets two
  // seconds to betray itself.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(marker)) << "the command must not run under the strict preset";
  // With security "deny" the command is refused outright, and no approval is requested even though
  // ask is "always". The check covers all recorded events, so a test that triggers an approval has
  // to come after this one.
  EXPECT_TRUE(gateway_events("exec.approval.requested").empty());
}

TEST_F(AgentSettingsE2E, BalancedPresetAsksFirstAndRunsAfterApproval) {
  // The touch command used below isn't among the preset's safe tools (jq, cut, uniq and so on).
  // Under "allowlist" with "on-miss" it is therefore a miss and leads to an approval request.
  auto saved = block_on(as::save_security_settings(g->ws, preset("balanced"), as::Settings{}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["settings"]["exec"]["ask"], "on-miss");
  const json file =
      files::parse_json(kestrimon::testing::read_file(app::data_dir() / ".openclaw" / "exec-approvals.json")).value_or(json());
  EXPECT_EQ(file["defaults"]["security"], "allowlist");
  EXPECT_EQ(file["defaults"]["ask"], "on-miss");

  const fs::path marker = g->scratch->path() / "balanced-marker";
  g->control_model({{"mode", "tool"}, {"command", "touch " + marker.string()}});
  auto run = block_on(gc::send_chat_ws(g->ws, "请再创建一个标记文件", std::nullopt));
  ASSERT_TRUE(run) << run.error();
  std::optional<json> request;
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!request && std::chrono::steady_clock::now() < deadline) {
    auto events = gateway_events("exec.approval.requested");
    if (!events.empty()) request = events.back();
    else std::this_thread::sleep_for(100ms);
  }
  // Back to normal before the approval, so that the model's next turn doesn't ask for the command
  // again, and before the assertion, so that a timeout doesn't leave the mode set.
  g->control_model({{"mode", "normal"}});
  ASSERT_TRUE(request) << "the gateway asks before running the command";
  // This has to be checked before the approval is resolved, since afterwards the file is expected
  // to appear.
  EXPECT_FALSE(fs::exists(marker)) << "nothing runs before the approval";
  const std::string id = (*request)["payload"]["id"];
  auto resolved = block_on(gc::resolve_exec_approval(g->ws, id, "allow-once"));
  ASSERT_TRUE(resolved) << resolved.error();
  // An accepted approval doesn't mean that the command has finished, so the file is polled for.
  // The closing wait for the run ignores its result and only lets the run settle before the next
  // test.
  deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(marker)) << "the approved command runs";
  (void)wait_run_end(run->get<std::string>(), 60s);
}

// Stays last so that the logs already cover the chats, saves and approvals of the tests above, and
// so that the approvals file has been saved.
TEST_F(AgentSettingsE2E, NoKeyOrTokenInOurLog) {
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / ".openclaw.json");
  ASSERT_TRUE(token);
  const json file =
      files::parse_json(kestrimon::testing::read_file(app::data_dir() / ".openclaw" / "exec-approvals.json")).value_or(json());
  const std::string socket_token = file["socket"].value("token", "");
  // An empty search string would match any text and make the log check meaningless, so the token
  // must be present first.
  ASSERT_FALSE(socket_token.empty());
  // Comparing with an empty list, instead of checking a flag, makes a failure print the entries
  // that were returned.
  EXPECT_EQ(g->logs_holding({kApiKey, *token, socket_token}), std::vector<std::string>{});
}

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  kestrimon::testing::E2EProcess process(&argc, argv, "agent-e2e");
  g_network = process.network();

  World world;
  // The tests reach the world only through this pointer, so it must be set before they run. The
  // object outlives them because it is local to main.
  g = &world;
  // Without a network nothing is started, but the tests are still run so that each reports its
  // skip and the reason.
  if (g_network.ok) {
    world.scratch = std::make_unique<kestrimon::testing::TempDir>();
    // Set before start() so that no request of the started world goes out under another limit.
    world.ws.settings->request_timeout = 90s;
    world.start(kApiKey);
  }
  const int rc = RUN_ALL_TESTS();
  // The world is stopped before the process helper finishes with the test result, while the
  // objects that the gateway relies on still exist.
  world.stop();
  return process.finish(rc);
}
