/*
 * Gives the remote bridge tests their surroundings: a gateway client pointed at a scripted
 * gateway, a scripted backend and a bridge double that notes the calls made on it. SetUp writes a
 * config file with the gateway token into a temporary data folder, starts both servers and puts
 * their ports and short time-outs into the settings. The scripted gateway stores the parameters of
 * a "chat.send" and acknowledges it at once. The test then ends the run itself with finish_chat or
 * fail_chat, which push a "chat" event carrying the run's id.
 */
#pragma once
// Shared set-up of the remote bridge tests: a scripted local gateway (for the gateway client),
// a fake backend, short timings and a free callback port per test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "remote_bridge/internal.hpp"
#include "remote_bridge/remote_bridge.hpp"
#include "support/fake_app.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::testing {

using namespace std::chrono_literals;
namespace gc = kestrimon::gateway_client;
namespace rb = kestrimon::remote_bridge;

inline constexpr const char* kBackendToken = "login/tok+en=42";  // needs percent-encoding

// A port that was free a moment ago.
inline uint16_t free_port() {
  // The port in `addr` stays zero, so bind lets the kernel choose one and getsockname writes that
  // choice back into `addr`.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Records what the link does with its bridge.
class RecordingBridge : public rb::WorkerBridgeApi {
 public:
  void set_backend_connected(bool connected) override {
    std::lock_guard lock(m_);
    connected_ = connected;
    calls_.push_back(connected ? "connected" : "not connected");
  }
  bool backend_connected() const override {
    std::lock_guard lock(m_);
    return connected_;
  }
  // Lowers the flag itself, without a set_backend_connected(false). No co_await happens under the
  // lock, so it is released on the thread that took it.
  async::Task<void> on_backend_disconnected(std::string reason) override {
    std::lock_guard lock(m_);
    connected_ = false;
    calls_.push_back("disconnected: " + reason);
    co_return;
  }
  async::Task<void> stop(std::string reason) override {
    std::lock_guard lock(m_);
    calls_.push_back("stop: " + reason);
    co_return;
  }
  async::Task<void> handle_backend_message(json message) override {
    std::lock_guard lock(m_);
    // value() throws on JSON that is not an object, hence the check first: the frame [1,2] is
    // noted as "message: ?".
    calls_.push_back("message: " + (message.is_object() ? message.value("type", std::string("?")) : std::string("?")));
    co_return;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    size_t n = 0;
    // Loops over the copy that calls() returns. Taking m_ here as well would deadlock, because
    // calls() locks it and the mutex is not recursive.
    for (auto& c : calls())
      if (c == call) ++n;
    return n;
  }
  rb::SendToBackend send;

 private:
  mutable std::mutex m_;
  bool connected_ = false;
  std::vector<std::string> calls_;
};

class BridgeFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  gc::OpenClawWsState ws;
  rb::AppStateWrapper state;  // its settings are the bridge's
  std::shared_ptr<FakeGateway> gw;
  std::shared_ptr<FakeBackend> backend;
  std::mutex chats_mutex;
  std::vector<json> chats;  // "chat.send" params in order

  void SetUp() override {
    app::set_data_dir_override(dir.path());
    write_file(dir / ".openclaw.json", json{{"gateway", {{"auth", {{"token", "gw-token"}}}}}}.dump(2));
    gc::Settings& g = *ws.settings;
    g.token_source = gateway_config::client_token_source();
    g.request_timeout = 2000ms;
    g.connect_poll = 20ms;
    g.backoff = {100ms};
    gc::set_app_handle(ws, app);
    gw = FakeGateway::start();
    g.url = gw->url();
    // The handler captures `this` and fills `chats` while the test may be reading it, so both
    // sides take chats_mutex.
    gw->on_request([this](const std::string& method, const json& params) {
      FakeGateway::Reply r;
      if (method == "chat.send") {
        std::lock_guard lock(chats_mutex);
        chats.push_back(params);
        // The run id is the request's own idempotencyKey, so finish_chat can name the run from the
        // stored parameters alone.
        r.payload = {{"runId", params["idempotencyKey"]}, {"status", "started"}};
      }
      return r;
    });
    backend = FakeBackend::start();

    rb::Settings& s = state.settings;
    s.callback_port = free_port();
    s.gateway_port = gw->port();
    s.reconnect_delay = 300ms;
    s.open_timeout = 1000ms;
    s.command_timeout = 5000ms;
  }

  void TearDown() override {
    // The client is disconnected while its gateway still runs; a test that never connected one has
    // nothing to disconnect.
    if (auto c = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*c));
    backend->stop();
    gw->stop();
    app::set_data_dir_override(std::nullopt);
  }

  std::vector<json> chat_sends() {
    std::lock_guard lock(chats_mutex);
    return chats;
  }
  // Waits for the n-th "chat.send" (1-based) and answers its run with a final text.
  std::optional<std::string> finish_chat(size_t n, const std::string& text) {
    std::string run;
    // Only the polling of the backend double is used here; the condition looks at the gateway's
    // chats. If the n-th chat does not come in time, the result is nullopt and no event is pushed.
    if (!backend->wait_until([&] {
          auto c = chat_sends();
          if (c.size() < n) return false;
          run = c[n - 1]["idempotencyKey"];
          return true;
        }))
      return std::nullopt;
    gw->push_event("chat", {{"runId", run},
                            {"state", "final"},
                            {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
    return run;
  }
  void fail_chat(const std::string& run, const std::string& error) {
    gw->push_event("chat", {{"runId", run}, {"state", "error"}, {"errorMessage", error}});
  }
};

}  // namespace kestrimon::testing
