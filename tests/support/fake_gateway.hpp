#pragma once
// A scriptable stand-in for the OpenClaw gateway on 127.0.0.1: sends the challenge, checks the
// connect request's token and device proof itself and refuses what the real gateway refuses,
// otherwise answers or refuses the handshake as told, answers requests
// through a handler, pushes events and drops connections on demand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/ws.hpp"

namespace kestrimon::testing {

class FakeGateway {
 public:
  enum class Hello { Accept, Refuse, RefuseNotPaired, Silent };
  struct Options {
    bool send_challenge = true;
    bool challenge_has_nonce = true;
    std::string expected_token;  // empty: any non-empty token passes
    bool verify = true;          // refuse a wrong or missing token and a bad device proof, as the gateway does
    Hello hello = Hello::Accept;
    std::string not_paired_request_id = "req-1";
    std::vector<json> events_before_hello;  // sent before the hello reply
    std::chrono::milliseconds hello_delay{0};  // held this long before the hello reply
    // The hello reply goes out this long after its uptime was read, as from a gateway whose event
    // loop stalls.
    std::chrono::milliseconds hello_in_transit{0};
    uint16_t port = 0;                      // 0: a free one
    bool drop_at_once = false;              // close every connection right after accepting it
    // The hello's policy, as the real gateway sends it.
    uint64_t max_payload = 26214400;
    uint64_t tick_interval_ms = 30000;
    // Ticks sent on every connection after its hello (0: none).
    std::chrono::milliseconds tick_every{0};
  };
  // A reply to one request; `raw` (when set) is sent as it is.
  struct Reply {
    bool send = true;
    bool ok = true;
    json payload = nullptr;
    std::string error_code;
    std::string error_message;
    std::optional<json> raw;
  };
  using Handler = std::function<Reply(const std::string& method, const json& params)>;

  struct ProofCheck {
    bool present = false;       // a device object came with the connect request
    bool signature_ok = false;  // its signature verifies over the token sent and our nonce
    bool token_missing = false;
    bool token_ok = false;  // the token sent is the expected one
    bool valid = false;     // a present proof that verifies, with the expected token
    std::string device_id;
    std::string client_id;  // node clients ("node-host") sign the v3 form
  };

  static std::shared_ptr<FakeGateway> start();
  static std::shared_ptr<FakeGateway> start(Options options);
  ~FakeGateway();

  uint16_t port() const;
  std::string url() const;
  void set_options(Options options);
  void on_request(Handler handler);

  void push_event(const std::string& name, const json& payload);
  void push_raw(const std::string& text);
  // Sends the frames one after another from one task; `sent` (when given) is called right before
  // each frame goes out, with its index.
  void push_many(std::vector<std::string> frames, std::function<void(size_t)> sent = nullptr);
  // Sends an event on the open connection whose connect request named `device_id`.
  void push_event_to(const std::string& device_id, const std::string& name, const json& payload);
  void drop_connection();   // closes the socket without a close frame
  void drop_all();          // closes every open socket without a close frame
  int open_connections() const;
  void close_connection();  // sends a close frame
  void stop();              // stops listening and drops the connection
  // Like a stopped (SIGSTOP) gateway: no ticks, no challenge, no answers, sockets left open.
  void freeze(bool frozen);
  int ticks() const;  // ticks sent so far

  // Frames received from clients (connect requests and requests), in order.
  std::vector<json> received() const;
  std::optional<json> wait_for_request(const std::string& method, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int connections() const;
  int handshakes() const;
  int pings() const;  // ping frames received after a completed handshake
  std::vector<ProofCheck> proofs() const;
  // Waits until `pred` holds (checked on every change), up to `timeout`.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrimon::testing
