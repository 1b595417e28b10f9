#pragma once
// Internal: the shared fields of one gateway client. The connection task holds these, not the
// client, so the client can leave its slot while the task still runs.
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/async.hpp"
#include "core/ws.hpp"
#include "core/ws_session.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_protocol/frames.hpp"

namespace kestrimon::gateway_client {

// The operator client speaks the gateway protocol; its frames are used unqualified here.
using namespace gateway_protocol;

// How a reply under way ends when its gateway went with our connection, or when we could not learn
// what became of it.
inline constexpr const char* kConnectionClosed = "OpenClaw WebSocket connection closed";

using ReplySender = async::OneShot<Result<json>>::Sender;
using ChatSender = async::OneShot<Result<std::string>>::Sender;

// When a gateway started, by the uptime its hello gave: the gateway read its uptime after our
// connect request went out and before its hello reached us, so its start lies between the two
// times less that uptime. A gateway whose event loop stalls can hold a hello for seconds.
struct GatewayStart {
  std::chrono::steady_clock::time_point earliest;
  std::chrono::steady_clock::time_point latest;
};

// One request waiting for its reply. A "chat.send" names its idempotency key: the reply says which
// run (if any) carries the message, and the chat tables follow it before anyone hears the reply.
struct PendingRequest {
  ReplySender reply;
  std::string chat_key;
};

struct ClientCore {
  std::shared_ptr<const Settings> settings;  // the state's, shared with every client it makes
  std::string url;                           // the settings' address when the client was made
  std::string token;

  mutable std::shared_mutex status_mutex;
  OpenClawWsStatus status;

  std::mutex pending_mutex;
  std::map<std::string, PendingRequest> pending_requests;

  // Lock order: chat_waiters before chat_buffers. Several waiters may follow one run (a repeated
  // text is answered by the run already under way).
  std::mutex waiters_mutex;
  std::multimap<std::string, ChatSender> chat_waiters;
  std::mutex buffers_mutex;
  std::map<std::string, std::string> chat_buffers;

  std::mutex pairing_mutex;
  std::set<std::string> pairing_in_flight;

  // Chat runs under way (run id -> session key): started by chat_send, or seen streaming. A run
  // leaves at its final, error or aborted event; when the gateway goes away first, the page gets
  // an error event for it instead of waiting for ever. While only our socket dropped and the
  // gateway still runs them, they stay: its events reach the next connection.
  std::mutex runs_mutex;
  std::map<std::string, std::string> open_runs;
  // When the socket that saw the kept runs dropped; unset while none are kept.
  std::optional<std::chrono::steady_clock::time_point> runs_kept_since;
  // When the gateway of the last hello started, as far as its uptime tells (the start lies in
  // this window): a later hello from a gateway that started after it comes from another process,
  // which does not run the kept runs.
  std::optional<GatewayStart> gateway_started;

  // The order in which chat events reach the page and settle their waiters: the gateway's events
  // and the ends the client makes itself (a catch-up after a reconnect, or its giving up) pass
  // under this lock, so a run gets one end. Lock order: before runs, waiters and buffers.
  std::mutex chat_order_mutex;
  // Runs this connection ended itself: the gateway's own events of them that still come on it are
  // dropped. Emptied when the connection ends (no later connection hears of them).
  std::set<std::string> ended_here;
  // Counts the ends of connections (under chat_order_mutex): a catch-up belongs to the connection
  // it started on and leaves the runs to the next one once that is gone.
  std::atomic<uint64_t> connection_epoch{0};

  // A nudge for the connection task: a back-off wait ends at once and the failure count starts
  // again from zero.
  async::QueuePtr<int> wake = async::make_queue<int>();
  // True from a completed handshake until that connection ends.
  std::atomic<bool> handshake_done{false};
  // The gateway's largest accepted frame in bytes, from its hello (0: not known).
  std::atomic<size_t> max_payload{0};

  async::QueuePtr<GatewayEvent> event_tx;

  std::mutex outbound_mutex;
  ws::OutgoingQueue outbound_tx;  // the writer's, while a connection stands

  std::mutex socket_mutex;
  std::shared_ptr<ws::Connection> socket;  // the open connection, so a disconnect can close it

  // Set only by stop(), under the status lock: a status write that checks it under the same lock
  // can never make a stopped client read connected.
  std::atomic<bool> shutdown{false};

  // Writes the status unless the client was stopped; false when it was.
  bool write_status(OpenClawWsStatus s) {
    std::unique_lock lock(status_mutex);
    if (shutdown) return false;
    status = std::move(s);
    return true;
  }
  // Stops the client for good: not connected, no error.
  void stop() {
    std::unique_lock lock(status_mutex);
    shutdown = true;
    status = OpenClawWsStatus{};
  }
  OpenClawWsStatus read_status() const {
    std::shared_lock lock(status_mutex);
    return status;
  }
};

class OpenClawWsClient {
 public:
  explicit OpenClawWsClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<ClientCore>& core() const { return core_; }

 private:
  std::shared_ptr<ClientCore> core_;
};

ClientPtr new_ws_client(std::shared_ptr<const Settings> settings, std::string token,
                        async::QueuePtr<GatewayEvent> event_tx);

// Settles every waiting chat run with `message` and empties both chat tables.
void fail_chat_waiters(ClientCore& core, const std::string& message);
// Settles every pending request with `message`.
void fail_pending_requests(ClientCore& core, const std::string& message);
// Ends every open chat run with an "error" chat event carrying `message`, sent to the page like
// the gateway's own events.
void end_open_runs(ClientCore& core, const std::string& message);
// Records the chat runs that a "chat" event starts or ends.
void note_chat_run(ClientCore& core, const json& payload);
// The reply to the "chat.send" with idempotency key `key`: when it names another run (a repeated
// text joins the run already under way) or none (a stop word starts no run), the key's waiter
// follows the named run, or settles at once, and the key is no longer an open run.
void follow_chat_send_reply(ClientCore& core, const std::string& key, const json& payload);
// The run that carries the message of the "chat.send" with key `key`, by its reply's payload: the
// run the payload names; none for a stop word's reply (it names the runs it stopped, "runIds");
// the key itself for a reply that names nothing.
std::optional<std::string> reply_run_id(const std::string& key, const json& payload);
// Sends one request on the client's connection and waits for its reply's payload or error text.
async::Task<Result<json>> core_request(ClientCore& core, std::string method, json params);

// A "chat" event from the gateway: settles its waiters, follows its run and reaches the page, unless
// the client already ended that run itself on this connection (then it is dropped).
void deliver_chat_event(ClientCore& core, GatewayEvent event);
// Ends an open run with `payload` (a chat event of the gateway's shape) as if the gateway had sent
// it: false, and nothing sent, when the run is no longer open or connection `epoch` has ended.
bool end_run_here(ClientCore& core, uint64_t epoch, const std::string& run, json payload);
// The runs kept over a reconnect to the same gateway process (run id -> session key): asks the
// gateway for each whether it ended while our socket was down, and ends those that did with the
// chat event the page missed. Runs still under way stay open; their later events come live.
async::Task<void> catch_up_kept_runs(std::shared_ptr<ClientCore> core, uint64_t epoch,
                                     std::map<std::string, std::string> runs);

// Refuses a frame larger than the gateway takes (it would close the socket on it); the error is
// for the page.
Status check_frame_size(const ClientCore& core, size_t bytes);

// The connection task and the handling of incoming frames.
async::Task<void> run_gateway_connection(std::shared_ptr<ClientCore> core);
async::Task<void> handle_gateway_frame(ClientCore& core, const std::string& text);
void apply_chat_event(ClientCore& core, const json& payload);

// Registers a waiter for a run before anything is sent (so a run that ends at once is not missed).
async::Task<Result<std::string>> chat_and_wait(OpenClawWsClient& client, std::string message,
                                               std::optional<std::string> session_key,
                                               std::chrono::milliseconds timeout);

}  // namespace kestrimon::gateway_client
