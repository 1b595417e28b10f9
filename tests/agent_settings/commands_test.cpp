// The security, skills and execution-target commands against the scripted gateway: requests in
// order, answers and error texts, and what reaches the approvals file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "agent_settings/agent_settings.hpp"
#include "agent_settings/security_model.hpp"
#include "app/data_dir.hpp"
#include "gateway_config/gateway_config.hpp"
#include "app/data_dir.hpp"
#include "support/fake_app.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::agent_settings;
using namespace std::chrono_literals;
using async::block_on;
using kestrimon::testing::FakeGateway;
namespace gc = kestrimon::gateway_client;

namespace {

// Lies in the scripted gateway's configuration, outside the security paths, so the save test can
// see that it survives config.set and appears nowhere in the captured log.
constexpr const char* kSecret = "gw-token-5c1d-must-not-leak";

// A full record as the page would send it, with values a save has to change: the host "node" is
// pinned to "gateway", safeBins is trimmed and loses its empty and duplicate entries, leaving jq
// and wc, and allowFromConfigured is derived again, so its true comes back false.
json page_settings() {
  return json::parse(R"({
    "sandbox": {"mode": "all", "workspaceAccess": "ro"},
    "exec": {"host": "node", "security": "deny", "ask": "always", "askFallback": "deny",
             "autoAllowSkills": false, "safeBins": [" jq ", "", "jq", "wc"]},
    "elevated": {"enabled": false, "defaultLevel": "off", "allowFromConfigured": true},
    "approvals": {"forwardToChat": false}})");
}

// Runs each command against a FakeGateway, with the data directory moved to a fresh temporary one.
// Every request is recorded in calls, then answered by reply, which a test replaces to script
// failures. The approvals file does not exist until a test or a save writes it.
class AgentCommands : public ::testing::Test {
 protected:
  kestrimon::testing::TempDir dir;
  std::shared_ptr<kestrimon::testing::FakeApp> app = std::make_shared<kestrimon::testing::FakeApp>();
  gc::OpenClawWsState state;
  agent_settings::Settings agent;  // what the commands under test are handed
  std::shared_ptr<FakeGateway> gw;
  std::mutex m;
  std::vector<std::pair<std::string, json>> calls;
  // The gateway's configuration as config.get reports it; config.set replaces it.
  json config = json::parse(std::string(R"({"gateway":{"auth":{"token":")") + kSecret +
                            R"("}},"tools":{"web":{"enabled":true}},"approvals":{"exec":{"enabled":false}}})");
  std::function<FakeGateway::Reply(const std::string&, const json&)> reply;

  // Acts as a small working gateway: config.set replaces config, so the read-back after a save
  // shows what was sent. The hash stays "h1" throughout, and a method not named here gets a
  // default Reply.
  FakeGateway::Reply standard(const std::string& method, const json& params) {
    FakeGateway::Reply r;
    if (method == "config.get") r.payload = {{"path", "/gw/openclaw.json"}, {"hash", "h1"}, {"config", config}, {"valid", true}};
    if (method == "config.set") {
      config = json::parse(params["raw"].get<std::string>());
      r.payload = {{"ok", true}};
    }
    if (method == "sessions.patch" || method == "skills.update") r.payload = {{"ok", true}};
    return r;
  }

  void SetUp() override {
    app::set_data_dir_override(dir.path());
    gc::Settings& client = *state.settings;
    client.token_source = gateway_config::client_token_source();
    // Generous for a loaded machine: no test here waits for a request or a connection to time out
    // except the one that sets its own number of polls.
    client.request_timeout = 5s;
    client.connect_poll = 100ms;
    client.backoff = {100ms};
    agent.toggle_settle = 200ms;
    // Fixed to true so that the warnings do not depend on whether the test machine has Docker.
    agent.container_runtime_available = [] { return true; };
    gc::set_app_handle(state, app);
    kestrimon::testing::write_file(dir.path() / ".openclaw.json", R"({"gateway":{"auth":{"token":"tok-fixture"}}})");
    FakeGateway::Options gateway_options;
    // The same token as in the file written above; the two have to change together for the client
    // to be let in.
    gateway_options.expected_token = "tok-fixture";
    gw = FakeGateway::start(gateway_options);
    client.url = gw->url();
    reply = [this](const std::string& method, const json& params) { return standard(method, params); };
    gw->on_request([this](const std::string& method, const json& params) {
      // Held while reply runs, and std::mutex is not recursive: a reply that called methods(),
      // params_of() or clear() would lock up. Recording comes first, so refused requests are
      // counted too.
      std::lock_guard lock(m);
      calls.emplace_back(method, params);
      return reply(method, params);
    });
  }
  void TearDown() override {
    // The client leaves before its gateway does. When there is no current client, there is nothing
    // to disconnect.
    if (auto c = gc::current_ws_client(state)) block_on(gc::disconnect_ws_client(*c));
    gw->stop();
    app::set_data_dir_override(std::nullopt);
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  json params_of(const std::string& method) {
    std::lock_guard lock(m);
    // Searched from the end, so a method called more than once gives its latest parameters; a
    // method never called gives JSON null, which makes a comparison with expected text fail.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == method) return it->second;
    return nullptr;
  }
  void clear() {
    std::lock_guard lock(m);
    calls.clear();
  }
  fs::path approvals_file() const { return dir.path() / ".openclaw" / "exec-approvals.json"; }
};

using Methods = std::vector<std::string>;

}  // namespace

TEST_F(AgentCommands, GetReadsTheGatewayAndTheApprovalsFile) {
  // The configuration has no tools.exec, so the expected "allowlist" below is the default winning
  // over the file's looser "full", while "always" comes from the file.
  kestrimon::testing::write_file(approvals_file(), R"({"defaults":{"security":"full","ask":"always"}})");
  auto r = block_on(get_security_settings(state, agent));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(methods(), Methods{"config.get"});
  EXPECT_EQ(params_of("config.get"), json::object());
  EXPECT_EQ((*r)["openclawConnected"], true);
  EXPECT_EQ((*r)["openclawConfigPath"], "/gw/openclaw.json");
  EXPECT_EQ((*r)["openclawConfigHash"], "h1");
  EXPECT_EQ((*r)["execApprovalsPath"], approvals_file().string());
  EXPECT_EQ((*r)["warnings"], json::array());
  EXPECT_EQ((*r)["settings"]["exec"]["security"], "allowlist") << "the configuration's default is stricter";
  EXPECT_EQ((*r)["settings"]["exec"]["ask"], "always");
  EXPECT_EQ((*r)["settings"]["approvals"]["forwardToChat"], false);

  // A gateway that cannot give its configuration: an answer with a warning.
  reply = [](const std::string&, const json&) {
    FakeGateway::Reply e;
    e.ok = false;
    e.error_message = "boom";
    return e;
  };
  auto warned = block_on(get_security_settings(state, agent));
  ASSERT_TRUE(warned) << warned.error();
  EXPECT_EQ((*warned)["openclawConnected"], false);
  EXPECT_EQ((*warned)["openclawConfigPath"], nullptr);
  EXPECT_EQ((*warned)["openclawConfigHash"], nullptr);
  EXPECT_EQ((*warned)["warnings"], json::array({"OpenClaw config 暂不可用：boom"}));
  // The approvals file still counts when the gateway's part is missing, so the read gives what it
  // can.
  EXPECT_EQ((*warned)["settings"]["exec"]["ask"], "always");

  // An unreadable approvals file fails the read before the gateway is asked.
  fs::remove(approvals_file());
  // A directory in the file's place makes reading fail although the path exists. Removing the file
  // would not do: a missing file is accepted, as the tests without one show.
  fs::create_directories(approvals_file());
  clear();
  auto failed = block_on(get_security_settings(state, agent));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to read " + approvals_file().string() + ": ")) << failed.error();
  EXPECT_TRUE(methods().empty());
}

TEST_F(AgentCommands, SaveSendsTheChangedConfigurationPatchesTheSessionAndWritesTheApprovalsFile) {
  // The file already holds an allowlist and a padded socket token but no defaults, version or
  // socket path, so the checks below can tell what a save keeps, cleans and adds.
  kestrimon::testing::write_file(approvals_file(),
                                 R"({"agents":{"main":{"allowlist":[{"pattern":"/bin/ls"}]}},"socket":{"token":" kept "}})");
  // Has to exist before the save, or the log lines would go uncaptured and the checks for the
  // secret would pass for nothing.
  kestrimon::testing::ScopedLogCapture log;
  auto r = block_on(save_security_settings(state, page_settings(), agent));
  ASSERT_TRUE(r) << r.error();
  // The first config.get supplies the configuration and its hash, config.set stores the changed
  // copy, sessions.patch brings the chat session in line, and the last config.get feeds the
  // answer.
  EXPECT_EQ(methods(), (Methods{"config.get", "config.set", "sessions.patch", "config.get"}));

  const json set = params_of("config.set");
  EXPECT_EQ(set["baseHash"], "h1");
  const std::string raw = set["raw"];
  EXPECT_NE(raw.find("\n  \"agents\": {"), std::string::npos) << "pretty, two spaces";
  EXPECT_NE(raw.back(), '\n');
  const json sent = json::parse(raw);
  EXPECT_EQ(sent["gateway"]["auth"]["token"], kSecret) << "members outside the security paths are kept";
  EXPECT_EQ(sent["tools"]["web"]["enabled"], true);
  // Comparing the compact text, with its members in sorted order, also fails on any extra member:
  // askFallback and autoAllowSkills belong to the approvals file and must not turn up here.
  EXPECT_EQ(sent["tools"]["exec"].dump(), R"({"ask":"always","host":"gateway","safeBins":["jq","wc"],"security":"deny"})");
  EXPECT_EQ(sent["agents"].dump(), R"({"defaults":{"elevatedDefault":"off","sandbox":{"mode":"all","workspaceAccess":"ro"}}})");
  EXPECT_EQ(sent["approvals"]["exec"]["enabled"], false) << "forwardToChat is never written";
  EXPECT_FALSE(sent["tools"].contains("elevated") && sent["tools"]["elevated"].contains("allowFrom"));
  EXPECT_EQ(params_of("sessions.patch").dump(), R"({"execAsk":"always","execSecurity":"deny","key":"agent:main:main"})");

  const json file = json::parse(kestrimon::testing::read_file(approvals_file()));
  // Four exec values go to the file, including the two that the gateway's configuration does not
  // get.
  EXPECT_EQ(file["defaults"].dump(), R"({"ask":"always","askFallback":"deny","autoAllowSkills":false,"security":"deny"})");
  EXPECT_EQ(file["socket"]["token"], "kept");
  EXPECT_EQ(file["socket"]["path"], (dir.path() / ".openclaw" / "exec-approvals.sock").string());
  EXPECT_EQ(file["agents"]["main"]["allowlist"][0]["pattern"], "/bin/ls");
  EXPECT_EQ(file["version"], 1);

  // The answer is read back: host pinned, tools cleaned, read-only fields derived again.
  EXPECT_EQ((*r)["settings"]["exec"]["host"], "gateway");
  EXPECT_EQ((*r)["settings"]["exec"]["safeBins"], json::array({"jq", "wc"}));
  EXPECT_EQ((*r)["settings"]["elevated"]["allowFromConfigured"], false);
  EXPECT_EQ((*r)["settings"]["approvals"]["forwardToChat"], false);
  EXPECT_EQ((*r)["openclawConnected"], true);

  const std::string text = log.text();
  EXPECT_EQ(text.find(kSecret), std::string::npos) << "neither config.get's payload nor config.set's raw is logged";
  EXPECT_EQ(text.find("kept"), std::string::npos);
}

TEST_F(AgentCommands, SaveFailuresStopWhereTheyHappen) {
  const std::string old_file = R"({"agents":{"main":{}},"defaults":{"security":"full"}})";
  // One way for a save to fail: change edits the gateway's standard answer, approvals replaces the
  // file's usual content when it is set, and sent lists the requests made up to the failure.
  struct Case {
    const char* what;
    std::function<void(const std::string&, const json&, FakeGateway::Reply&)> change;
    const char* approvals;  // written before the save
    std::string error;      // exact, or a prefix ending in ": "
    Methods sent;
    bool file_changed = false;
  };
  auto refuse = [](const char* method, const char* text) {
    return [=](const std::string& m, const json&, FakeGateway::Reply& r) {
      if (m != method) return;
      r.ok = false;
      r.error_message = text;
    };
  };
  // Read together, the sent lists fix the order of a save: config.get, the approvals file read and
  // parsed before config.set, then sessions.patch, and the approvals file written last. So a
  // refused sessions.patch leaves the gateway changed and the file untouched, while a broken file
  // stops everything before config.set.
  const std::vector<Case> cases = {
      {"no hash", [](const std::string& m, const json&, FakeGateway::Reply& r) { if (m == "config.get") r.payload.erase("hash"); },
       nullptr, "OpenClaw config hash missing; reload and retry", {"config.get"}},
      {"no configuration: never sent from nothing",
       [](const std::string& m, const json&, FakeGateway::Reply& r) { if (m == "config.get") r.payload.erase("config"); },
       nullptr, "OpenClaw config missing from config.get; reload and retry", {"config.get"}},
      {"configuration not an object",
       [](const std::string& m, const json&, FakeGateway::Reply& r) { if (m == "config.get") r.payload["config"] = "x"; },
       nullptr, "OpenClaw config missing from config.get; reload and retry", {"config.get"}},
      {"unreadable payload",
       [](const std::string& m, const json&, FakeGateway::Reply& r) { if (m == "config.get") r.payload["hash"] = 7; },
       nullptr, "failed to parse config.get payload: invalid type: integer, expected a string at `hash`", {"config.get"}},
      {"config.get refused", refuse("config.get", "nope"), nullptr, "nope", {"config.get"}},
      {"config.set refused", refuse("config.set", "config changed since last load; re-run config.get and retry"), nullptr,
       "failed to save openclaw config: config changed since last load; re-run config.get and retry",
       {"config.get", "config.set"}},
      {"sessions.patch refused", refuse("sessions.patch", "no session"), nullptr,
       "OpenClaw config 已保存，但默认聊天会话策略刷新失败: no session", {"config.get", "config.set", "sessions.patch"}},
      {"broken approvals file stops the save before the gateway changes", nullptr, "{\"agents\": {",
       "exec approvals 文件不是有效的 JSON，已停止保存（文件保持原样）: ", {"config.get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrimon::testing::write_file(approvals_file(), c.approvals ? c.approvals : old_file);
    clear();
    reply = [&](const std::string& method, const json& params) {
      auto r = standard(method, params);
      if (c.change) c.change(method, params, r);
      return r;
    };
    auto r = block_on(save_security_settings(state, page_settings(), agent));
    ASSERT_FALSE(r);
    // The text after the prefix is the detail of the JSON failure, so only the part before it is
    // compared.
    if (c.error.ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(methods(), c.sent);
    EXPECT_EQ(kestrimon::testing::read_file(approvals_file()), c.approvals ? c.approvals : old_file)
        << "the approvals file keeps its old content";
  }

  // A page value that is not a settings record fails before anything is sent.
  clear();
  json bad = page_settings();
  // One missing member is enough; the error names the field and the object it belongs to, and not
  // even config.get goes out.
  bad["exec"].erase("safeBins");
  auto r = block_on(save_security_settings(state, bad, agent));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `safeBins` at `exec`");
  EXPECT_TRUE(methods().empty());
}

TEST_F(AgentCommands, SaveWithTheGatewayDownWritesNothing) {
  // A port bound but never listened on refuses every connection, and no other test can take it
  // (a stopped fake's port could be taken by another test's server running in parallel).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the system picks a free one, and getsockname reads back which it
  // was for the URL below.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  gw->stop();
  state.settings->url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // With a poll every 100ms from SetUp, three polls bound the wait to about 300ms.
  state.settings->connect_polls = 3;
  auto r = block_on(save_security_settings(state, page_settings(), agent));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenClaw connection timeout");
  EXPECT_FALSE(fs::exists(approvals_file()));
  // The same outage that fails a save only adds a warning to a read, which still answers.
  auto got = block_on(get_security_settings(state, agent));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["warnings"], json::array({"OpenClaw config 暂不可用：OpenClaw not connected"}));
  EXPECT_EQ((*got)["openclawConnected"], false);
  ::close(held);
}

TEST_F(AgentCommands, ASandboxWithNoContainerRuntimeIsToldAtSaveAndOnRead) {
  agent.container_runtime_available = [] { return false; };
  // The recommended preset isolates every session but the main one.
  json balanced = page_settings();
  balanced["sandbox"]["mode"] = "non-main";
  auto saved = block_on(save_security_settings(state, balanced, agent));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["warnings"], json::array({std::string(kSandboxUnavailableWarning)}));
  EXPECT_EQ((*saved)["sandboxAvailable"], false);

  // Without the sandbox nothing is said.
  json unsandboxed = page_settings();
  unsandboxed["sandbox"]["mode"] = "off";
  auto off = block_on(save_security_settings(state, unsandboxed, agent));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["warnings"], json::array());

  // A configuration that already has the sandbox on says so when read, where no runtime exists.
  config["agents"] = {{"defaults", {{"sandbox", {{"mode", "all"}}}}}};
  auto got = block_on(get_security_settings(state, agent));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["warnings"], json::array({std::string(kSandboxUnavailableWarning)}));
  // Only the runtime changes between the two reads, so the warning has to follow its present state
  // and not an earlier answer.
  agent.container_runtime_available = [] { return true; };
  auto fine = block_on(get_security_settings(state, agent));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ((*fine)["warnings"], json::array());
  EXPECT_EQ((*fine)["sandboxAvailable"], true);
}

TEST(ContainerRuntimeProbe, NeedsTheDockerCommandAndADaemon) {
  kestrimon::testing::TempDir dir;
  // Three directories for PATH: with holds an executable docker, without is empty, and plain holds
  // a file of the right name but no execute permission.
  const fs::path with = dir.path() / "with", without = dir.path() / "without", plain = dir.path() / "plain";
  kestrimon::testing::write_file(with / "docker", "#!/bin/sh\n");
  fs::permissions(with / "docker", fs::perms::owner_all);
  kestrimon::testing::write_file(plain / "docker", "not a program");
  fs::permissions(plain / "docker", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(without);
  const fs::path socket = dir.path() / "docker.sock";
  // A plain file is enough, because the probe is expected to go by the path's existence; no daemon
  // runs in this test.
  kestrimon::testing::write_file(socket, "");
  const fs::path gone = dir.path() / "gone.sock";

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> docker_host;
    std::vector<fs::path> sockets;
    bool available;
  };
  // The directory without docker comes first, so the search has to go on past it to the second
  // entry.
  const std::string path_with = without.string() + ":" + with.string();
  // The command and a daemon are both needed. DOCKER_HOST, when set, replaces the list of sockets:
  // a missing socket named there gives false even though the list has an existing one, and a
  // remote address gives true with no socket at all.
  const std::vector<Case> cases = {
      {"command and socket", path_with, std::nullopt, {gone, socket}, true},
      {"command without a daemon", path_with, std::nullopt, {gone}, false},
      {"no command", without.string(), std::nullopt, {socket}, false},
      {"a file that is not a program", plain.string(), std::nullopt, {socket}, false},
      {"empty PATH", "", std::nullopt, {socket}, false},
      {"DOCKER_HOST names a socket that exists", path_with, "unix://" + socket.string(), {}, true},
      {"DOCKER_HOST names a socket that does not", path_with, "unix://" + gone.string(), {socket}, false},
      {"DOCKER_HOST names a remote daemon", path_with, "tcp://10.0.0.2:2375", {}, true},
  };
  for (const auto& c : cases) {
    ContainerRuntimeProbe probe{c.path, c.docker_host, c.sockets};
    EXPECT_EQ(container_runtime_available(probe), c.available) << c.name;
  }
}

TEST_F(AgentCommands, ExecutionTargetPatch) {
  struct Case {
    const char* what;
    std::optional<std::string> session;
    std::optional<std::string> node;
    Methods sent;
    std::string patch;
  };
  // The four members sent as null when no node is chosen. They stand in sorted order ahead of key,
  // as dump writes them, so the whole patch can be compared as text.
  const std::string none = R"("execAsk":null,"execHost":null,"execNode":null,"execSecurity":null)";
  // A missing, empty or blank node means no target, and then no policy is needed, so config.get is
  // not sent. A missing or blank session becomes agent:main:main; others are trimmed, " s1 " to
  // "s1". With a node the policy is looked up, and with neither configuration nor file setting one
  // it is allowlist and off.
  const std::vector<Case> cases = {
      {"no node", std::nullopt, std::nullopt, {"sessions.patch"}, "{" + none + R"(,"key":"agent:main:main"})"},
      {"empty node, blank session", std::string("  "), std::string(""), {"sessions.patch"},
       "{" + none + R"(,"key":"agent:main:main"})"},
      {"blank node", std::string(" s1 "), std::string(" \t "), {"sessions.patch"}, "{" + none + R"(,"key":"s1"})"},
      {"node with blanks around it, defaults", std::string("s2"), std::string("  node-1 "), {"config.get", "sessions.patch"},
       R"({"execAsk":"off","execHost":"node","execNode":"node-1","execSecurity":"allowlist","key":"s2"})"},
  };
  for (const auto& c : cases) {
    clear();
    auto r = block_on(set_chat_exec_target(state, c.session, c.node));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, json({{"ok", true}})) << c.what;
    EXPECT_EQ(methods(), c.sent) << c.what;
    EXPECT_EQ(params_of("sessions.patch").dump(), c.patch) << c.what;
  }

  // The policy in force: the configuration and the approvals file, stricter and more demanding.
  config["tools"]["exec"] = {{"security", "full"}, {"ask", "on-miss"}};
  kestrimon::testing::write_file(approvals_file(), R"({"defaults":{"security":"deny","ask":"off"}})");
  ASSERT_TRUE(block_on(set_chat_exec_target(state, std::nullopt, std::string("n"))));
  // Each member is decided on its own: of full and deny the stricter deny comes from the file, and
  // of on-miss and off the more demanding on-miss comes from the configuration.
  EXPECT_EQ(params_of("sessions.patch")["execSecurity"], "deny");
  EXPECT_EQ(params_of("sessions.patch")["execAsk"], "on-miss");

  // No policy, no node target: nothing is patched.
  reply = [this](const std::string& method, const json& params) {
    auto r = standard(method, params);
    if (method == "config.get") {
      r.ok = false;
      r.error_message = "config unavailable";
    }
    return r;
  };
  clear();
  auto failed = block_on(set_chat_exec_target(state, std::nullopt, std::string("n")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "config unavailable");
  EXPECT_EQ(methods(), Methods{"config.get"});
  reply = [this](const std::string& method, const json& params) {
    auto r = standard(method, params);
    if (method == "config.get") r.payload = nullptr;
    return r;
  };
  clear();
  failed = block_on(set_chat_exec_target(state, std::nullopt, std::string("n")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to parse config.get payload: invalid type: null, expected struct OpenClawConfigSnapshot");
  EXPECT_EQ(methods(), Methods{"config.get"});
  clear();
  // config.get would still answer null here; clearing the target succeeds because it does not ask
  // for the configuration.
  EXPECT_TRUE(block_on(set_chat_exec_target(state, std::nullopt, std::nullopt))) << "without a node it still works";

  fs::remove(approvals_file());
  // The file is read before any request, so unlike the failures above this one leaves calls empty.
  fs::create_directories(approvals_file());
  clear();
  failed = block_on(set_chat_exec_target(state, std::nullopt, std::string("n")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to read ")) << failed.error();
  EXPECT_TRUE(methods().empty()) << "the gateway is not asked";
}

TEST_F(AgentCommands, SkillsListIsTypedAndSwitchWaitsAfterSuccess) {
  // extra and more are members the command does not know and must drop. Skill a has neither emoji
  // nor homepage and b has a null homepage; both forms are expected as null in the answer.
  json payload = json::parse(R"({"workspaceDir":"/w","managedSkillsDir":"/m","extra":1,"skills":[
    {"name":"a","description":"d","source":"bundled","bundled":true,"skillKey":"a","disabled":false,"eligible":true,"more":[1]},
    {"name":"b","description":"","source":"managed","bundled":false,"skillKey":"b","emoji":"🔧","homepage":null,
     "disabled":true,"eligible":false}]})");
  reply = [&](const std::string& method, const json& params) {
    auto r = standard(method, params);
    if (method == "skills.status") r.payload = payload;
    return r;
  };
  auto list = block_on(get_skills_list(state));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(params_of("skills.status"), json::object());
  EXPECT_EQ(list->dump(),
            R"({"managedSkillsDir":"/m","skills":[)"
            R"({"bundled":true,"description":"d","disabled":false,"eligible":true,"emoji":null,"homepage":null,"name":"a","skillKey":"a","source":"bundled"},)"
            R"({"bundled":false,"description":"","disabled":true,"eligible":false,"emoji":"🔧","homepage":null,"name":"b","skillKey":"b","source":"managed"}],)"
            R"("workspaceDir":"/w"})");

  struct Bad {
    std::function<void(json&)> change;
    std::string error;
  };
  // A required member that is missing or of the wrong type fails the whole list, and the error
  // gives its path, with skills counted from 0. null is refused for bundled but allowed for emoji,
  // where a number is not.
  const std::vector<Bad> bad = {
      {[](json& p) { p.erase("workspaceDir"); }, "missing field `workspaceDir`"},
      {[](json& p) { p["skills"][1].erase("eligible"); }, "missing field `eligible` at `skills[1]`"},
      {[](json& p) { p["skills"][0]["bundled"] = nullptr; }, "invalid type: null, expected a boolean at `skills[0].bundled`"},
      {[](json& p) { p["skills"][0]["emoji"] = 5; }, "invalid type: integer, expected a string or null at `skills[0].emoji`"},
      {[](json& p) { p = nullptr; }, "invalid type: null, expected struct SkillStatusReport"},
  };
  const json good = payload;
  for (const auto& b : bad) {
    payload = good;
    b.change(payload);
    auto r = block_on(get_skills_list(state));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  payload = {{"workspaceDir", "/w"}, {"managedSkillsDir", "/m"}, {"skills", json::array()}};
  EXPECT_EQ((*block_on(get_skills_list(state)))["skills"], json::array());

  // steady_clock does not jump when the system time is set. Only the lower bound is checked,
  // against the 200ms toggle_settle from SetUp, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  auto toggled = block_on(toggle_skill(state, " Weather ", false, agent));
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "answers after the settle pause";
  EXPECT_EQ(*toggled, json(nullptr));
  // The key goes out with its blanks, unlike the session key and node of an execution target,
  // which are trimmed.
  EXPECT_EQ(params_of("skills.update").dump(), R"({"enabled":false,"skillKey":" Weather "})");

  reply = [](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.ok = false;
    r.error_message = "unknown skill";
    return r;
  };
  auto refused = block_on(toggle_skill(state, "x", true, agent));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown skill");
}
