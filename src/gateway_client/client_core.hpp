#pragma once
// Internal: the shared fields of one gateway client. The connection task holds these, not the
// client, so the client can leave its slot while the task still runs.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/async.hpp"
#include "core/ws.hpp"
#include "gateway_client/frames.hpp"
#include "gateway_client/gateway_client.hpp"

namespace kestrimon::gateway_client {

// One message for a connection's writer: a text frame, or a ping.
struct OutboundMessage {
  std::string text;
};

using ReplySender = async::OneShot<Result<json>>::Sender;
using ChatSender = async::OneShot<Result<std::string>>::Sender;

struct ClientCore {
  std::string url;
  std::string token;

  mutable std::shared_mutex status_mutex;
  OpenClawWsStatus status;

  std::mutex pending_mutex;
  std::map<std::string, ReplySender> pending_requests;

  // Lock order: chat_waiters before chat_buffers.
  std::mutex waiters_mutex;
  std::map<std::string, ChatSender> chat_waiters;
  std::mutex buffers_mutex;
  std::map<std::string, std::string> chat_buffers;

  std::mutex pairing_mutex;
  std::set<std::string> pairing_in_flight;

  // Chat runs under way (run id -> session key): started by chat_send, or seen streaming. A run
  // leaves at its final, error or aborted event; when the connection ends first, the page gets an
  // error event for it instead of waiting for ever.
  std::mutex runs_mutex;
  std::map<std::string, std::string> open_runs;

  // A nudge for the connection task: a back-off wait ends at once and the failure count starts
  // again from zero.
  async::QueuePtr<int> wake = async::make_queue<int>();
  // True from a completed handshake until that connection ends.
  std::atomic<bool> handshake_done{false};

  async::QueuePtr<GatewayEvent> event_tx;

  std::mutex outbound_mutex;
  async::QueuePtr<OutboundMessage> outbound_tx;

  std::mutex socket_mutex;
  std::shared_ptr<ws::Connection> socket;  // the open connection, so a disconnect can close it

  std::atomic<bool> shutdown{false};

  void write_status(OpenClawWsStatus s) {
    std::unique_lock lock(status_mutex);
    status = std::move(s);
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

ClientPtr new_ws_client(std::string url, std::string token, async::QueuePtr<GatewayEvent> event_tx);

// Settles every waiting chat run with `message` and empties both chat tables.
void fail_chat_waiters(ClientCore& core, const std::string& message);
// Settles every pending request with `message`.
void fail_pending_requests(ClientCore& core, const std::string& message);
// Ends every open chat run with an "error" chat event carrying `message`, sent to the page like
// the gateway's own events.
void end_open_runs(ClientCore& core, const std::string& message);
// Records the chat runs that a "chat" event starts or ends.
void note_chat_run(ClientCore& core, const json& payload);

// The connection task and the handling of incoming frames.
async::Task<void> run_gateway_connection(std::shared_ptr<ClientCore> core);
async::Task<void> handle_gateway_frame(ClientCore& core, const std::string& text);
void apply_chat_event(ClientCore& core, const json& payload);

// Registers a waiter for a run before anything is sent (so a run that ends at once is not missed).
async::Task<Result<std::string>> chat_and_wait(OpenClawWsClient& client, std::string message,
                                               std::optional<std::string> session_key,
                                               std::chrono::milliseconds timeout);

}  // namespace kestrimon::gateway_client
