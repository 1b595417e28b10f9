// The worker registry: hellos, byes and offline notices from the backend, the liveness sweep,
// suspension, the requests the bridge puts on a worker's node connection, and the stop.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include "app/data_dir.hpp"
#include "gateway_config/gateway_config.hpp"
#include "worker_bridge/worker_node.hpp"

namespace kestrimon::worker_bridge {

using async::Clock;
using async::Task;
using detail::WorkerNode;

namespace detail {

// Callers read this before they check their own condition and hand it to wait(). A raise() that
// falls between the check and the wait has then moved the number on, so the wait ends at once and
// no wake-up is lost.
uint64_t WakeSignal::generation() const {
  std::lock_guard lock(m_);
  return generation_;
}

// Resumes the current waiters with true. They leave the list under the lock but run after it is
// released, since a resumed coroutine may use this signal again and need m_.
void WakeSignal::raise() {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(m_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) {
    // A timer that has already expired can still reach on_deadline after this; it finds its id
    // gone and does nothing.
    if (w.timer) w.timer->cancel();
    w.resume(true);
  }
}

// Whoever takes a waiter out of waiters_ under the lock is the one to resume it, so raise() and an
// expiring timer cannot both resume the same coroutine.
void WakeSignal::on_deadline(uint64_t id) {
  std::optional<Waiter> late;
  {
    std::lock_guard lock(m_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;
    late.emplace(std::move(*it));
    waiters_.erase(it);
  }
  late->resume(false);
}

// Gives true once the generation differs from `seen`, false when the deadline passes first;
// without a deadline only raise() ends a wait. With seen 4 and generation_ already 5 it gives true
// at once, even if the deadline has passed too, because the generation is checked first.
Task<bool> WakeSignal::wait(uint64_t seen, std::optional<Clock::time_point> deadline) {
  auto ex = co_await async::asio::this_coro::executor;
  std::weak_ptr<WakeSignal> weak = weak_from_this();
  auto initiation = [this, weak, seen, deadline, ex](auto raw_handler) mutable {
    auto resume = async::detail::make_resumer<bool>(std::move(raw_handler));
    // Held from the generation check until the waiter is in the list, or a raise() in between
    // would miss it. It also makes a timer that fires early wait in on_deadline until its id can
    // be found.
    std::unique_lock lock(m_);
    if (generation_ != seen) {
      lock.unlock();
      resume(true);
      return;
    }
    if (deadline && *deadline <= Clock::now()) {
      lock.unlock();
      resume(false);
      return;
    }
    Waiter w{next_id_++, std::move(resume), nullptr};
    if (deadline) {
      w.timer = std::make_shared<async::asio::steady_timer>(ex, *deadline);
      const uint64_t id = w.id;
      w.timer->async_wait([weak, id](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_deadline(id);
      });
    }
    waiters_.push_back(std::move(w));
  };
  co_return co_await async::asio::async_initiate<const async::asio::use_awaitable_t<>, void(bool)>(
      std::move(initiation), async::asio::use_awaitable);
}

// Accepts a whole number or its decimal text: 7, "7", "+7" and "007" all give 7. Negative numbers,
// fractions, empty text and text with spaces give no id.
std::optional<uint64_t> parse_worker_id(const json& value) {
  // Tested before the signed case so that ids above the int64_t maximum keep their value.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  // from_chars takes no plus sign, so one is removed here; the digit check below then turns away a
  // second sign, as in "+-5".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t out = 0;
  // The digits may still exceed 64 bits: 18446744073709551615 is the largest id accepted, and one
  // more sets an error in ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace detail

namespace {

// Counts one task of the bridge while it runs, whatever way it ends.
struct TaskGuard {
  // Shared, so the count can still be lowered when the task outlives its bridge.
  std::shared_ptr<detail::TaskTracker> tracker;
  ~TaskGuard() {
    {
      std::lock_guard lock(tracker->m);
      --tracker->running;
    }
    // Raised after the count has gone down, so a wait_tasks() woken by it reads the new number.
    tracker->changed->raise();
  }
};

Task<void> tracked(std::shared_ptr<detail::TaskTracker> tracker, Task<void> body) {
  TaskGuard guard{std::move(tracker)};
  co_await std::move(body);
}

// Null when obj is not an object or lacks the key, so lookups can be chained without checks. The
// pointer leads into obj and is good only while obj lives unchanged.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<uint64_t> id_member(const json& message, const char* key) {
  const json* v = member(message, key);
  if (!v) return std::nullopt;
  return detail::parse_worker_id(*v);
}

// The invocation key of a payload: its "id" when that is a text.
std::optional<std::string> invoke_key(const json& payload) {
  const json* id = member(payload, "id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The close request goes through the same queue as the request frames rather than straight to the
// connection; a null queue means there is nothing to close.
void push_close(const detail::NodeQueue& queue) {
  if (queue) queue->push(ws::Outgoing{.text = {}, .close = true});
}

}  // namespace

WorkerBridge::WorkerBridge(WorkerBridgeSettings settings, SendToBackend send)
    : settings_(std::move(settings)),
      send_(std::move(send)),
      stop_signal_(std::make_shared<detail::WakeSignal>()),
      tasks_(std::make_shared<detail::TaskTracker>()) {}

WorkerBridge::~WorkerBridge() = default;

// Fills in the settings left empty, data_dir first because the default token source builds its
// path from it. A token error returns before the bridge exists, so no task is left running.
Result<std::shared_ptr<WorkerBridge>> WorkerBridge::create(WorkerBridgeSettings settings, SendToBackend send) {
  if (!settings.data_dir) settings.data_dir = app::data_dir();
  if (!settings.token_source) {
    settings.token_source = [config = *settings.data_dir / gateway_config::kConfigFileName] {
      return gateway_config::read_gateway_auth_token(config);
    };
  }
  if (!settings.clock) settings.clock = [] { return Clock::now(); };
  auto token = settings.token_source();
  if (!token) return fail(token.error());
  auto bridge = std::shared_ptr<WorkerBridge>(new WorkerBridge(std::move(settings), std::move(send)));
  // The sweep holds the bridge until the bridge is stopped.
  auto sweep = [](std::shared_ptr<WorkerBridge> self) -> Task<void> { co_await self->run_worker_liveness_sweep(); };
  // The bridge is passed as an argument because a coroutine keeps its parameters in its frame,
  // while lambda captures would go with the lambda when create() returns.
  bridge->start_task(sweep(bridge));
  return bridge;
}

// After stop() this stores false whatever the caller passes.
void WorkerBridge::set_backend_connected(bool connected) { backend_connected_ = connected && !stopped_; }
bool WorkerBridge::backend_connected() const { return backend_connected_.load(); }

bool WorkerBridge::send_to_backend(json message) const { return send_ && send_(std::move(message)); }
Result<std::string> WorkerBridge::read_token() const { return settings_.token_source(); }
Clock::time_point WorkerBridge::now() const { return settings_.clock(); }

// Counts the task before it is spawned, so a stop() that comes before its first step still waits
// for it.
void WorkerBridge::start_task(Task<void> task) {
  {
    std::lock_guard lock(tasks_->m);
    ++tasks_->running;
  }
  async::spawn(tracked(tasks_, std::move(task)));
}

int WorkerBridge::running_tasks() const {
  std::lock_guard lock(tasks_->m);
  return tasks_->running;
}

// The registry lock ends with this call and callers lock the node's own m afterwards. The two
// locks are not nested anywhere here; keep it so, or two threads could block each other.
std::shared_ptr<WorkerNode> WorkerBridge::find(uint64_t worker_id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = workers_.find(worker_id);
  return it == workers_.end() ? nullptr : it->second;
}

// Returns a copy of the list because callers go on to suspend_worker_node, which takes
// registry_mutex_ again through find().
std::vector<std::shared_ptr<WorkerNode>> WorkerBridge::all_workers() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::shared_ptr<WorkerNode>> out;
  out.reserve(workers_.size());
  for (const auto& [id, node] : workers_) out.push_back(node);
  return out;
}

namespace {

WorkerSnapshot snapshot_of(WorkerNode& node) {
  std::lock_guard lock(node.m);
  const auto& st = node.state;
  return WorkerSnapshot{node.worker_id, node.identity_path, st.offline, st.connected, st.session_running,
                        st.in_flight.size(), st.unanswered.size()};
}

}  // namespace

// Each snapshot is consistent in itself, being read under its node's lock, but the list as a whole
// is not one moment in time.
std::vector<WorkerSnapshot> WorkerBridge::workers() const {
  std::vector<WorkerSnapshot> out;
  for (const auto& node : all_workers()) out.push_back(snapshot_of(*node));
  return out;
}

std::optional<WorkerSnapshot> WorkerBridge::worker(uint64_t worker_id) const {
  auto node = find(worker_id);
  if (!node) return std::nullopt;
  return snapshot_of(*node);
}

// Dispatches on "type"; unknown types and messages without a usable id or payload are dropped
// silently. device_status names the worker in device_id, the others in source_device_id.
Task<void> WorkerBridge::handle_backend_message(json message) {
  const json* type = member(message, "type");
  if (!type || !type->is_string()) co_return;
  // Refers into `message`, which the coroutine frame keeps alive; moving the message out before
  // the last comparison would break it.
  const std::string& kind = type->get_ref<const std::string&>();

  if (kind == "device_status") {
    auto id = id_member(message, "device_id");
    const json* status = member(message, "status");
    // Any other status is ignored: here it takes a hello to bring a worker back.
    if (!id || !status || *status != "offline") co_return;
    suspend_worker_node(*id, "worker websocket disconnected");
    co_return;
  }
  if (kind == "worker_node_hello") {
    handle_worker_hello(message);
    co_return;
  }
  if (kind == "worker_node_bye") {
    auto id = id_member(message, "source_device_id");
    if (!id) co_return;
    const json* payload = member(message, "payload");
    const json* reason = payload ? member(*payload, "reason") : nullptr;
    suspend_worker_node(*id, reason && reason->is_string() ? reason->get<std::string>()
                                                           : std::string("worker reported node disconnect"));
    co_return;
  }
  if (kind == "worker_node_event") {
    auto id = id_member(message, "source_device_id");
    const json* payload = member(message, "payload");
    if (!id || !payload || !payload->is_object()) co_return;
    if (!find(*id)) co_return;
    (void)send_node_request(*id, "node.event", *payload);
    co_return;
  }
  if (kind == "worker_node_invoke_result") {
    auto id = id_member(message, "source_device_id");
    const json* payload = member(message, "payload");
    if (!id || !payload || !payload->is_object()) co_return;
    const json* error_message = nullptr;
    if (auto it = payload->find("error"); it != payload->end() && it->is_object()) error_message = member(*it, "message");
    const json* ok = member(*payload, "ok");
    spdlog::info("[worker-bridge] invoke result from worker {}: id={} ok={} command_error={}", *id,
                 text_member(*payload, "id"), ok && *ok == true ? "true" : "false",
                 error_message && error_message->is_string() ? error_message->get<std::string>() : std::string());
    if (!find(*id)) co_return;
    (void)forward_invoke_result(*id, *payload);
    co_return;
  }
}

// Serves as both registration and heartbeat. The first hello creates the node and its session, a
// repeated one with the same description just renews last_seen, and a changed description also
// closes the current connection. The worker limit applies to new ids only, so a known worker gets
// through even when the registry is full.
void WorkerBridge::handle_worker_hello(const json& message) {
  auto id = id_member(message, "source_device_id");
  const json* payload = member(message, "payload");
  if (!id || !payload || !payload->is_object()) return;
  const json* description = member(*payload, "worker");
  if (!description) return;

  std::shared_ptr<WorkerNode> node;
  size_t registered = 0;
  {
    std::lock_guard lock(registry_mutex_);
    if (stopped_) return;  // set under this lock by stop: no worker is added after it
    auto it = workers_.find(*id);
    if (it != workers_.end()) {
      node = it->second;
    } else if (workers_.size() < settings_.max_workers) {
      node = std::make_shared<WorkerNode>();
      node->worker_id = *id;
      node->local_gateway_url = settings_.gateway_url;
      node->identity_path = *settings_.data_dir / detail::kIdentityFolder / ("openclaw-device-" + std::to_string(*id) + ".json");
      // Weak, because the bridge owns its nodes through workers_ and a strong pointer back would
      // keep both alive for good.
      node->bridge = weak_from_this();
      node->stop_signal = stop_signal_;
      workers_.emplace(*id, node);
    } else {
      registered = workers_.size();
    }
  }
  if (!node) {
    spdlog::warn("[worker-bridge] refusing worker {}: {} workers are registered, the most this bridge takes", *id,
                 registered);
    return;
  }

  // Descriptions are compared as compact text, so any difference in that text counts as a change.
  const std::string signature = dump_compact(*description);
  detail::NodeQueue to_close;
  bool start = false;
  {
    std::lock_guard lock(node->m);
    auto& st = node->state;
    st.last_seen = now();
    st.offline = false;
    const bool changed = !st.hello_signature || *st.hello_signature != signature;
    st.hello = *description;
    st.hello_signature = signature;
    if (changed && st.session_tx) to_close = st.session_tx;
    // The flag is set under the lock, so two hellos at once start one session. st.stopped turns
    // away a hello that had found its node before stop() reached it.
    if (!st.session_running && !st.stopped) {
      st.session_running = true;
      start = true;
    }
  }
  if (start) start_task(detail::run_worker_node_session(node));
  push_close(to_close);
  // Raised last, when the new hello is stored, so whoever it wakes reads the current state.
  node->wake->raise();
}

// The node stays registered, and its next hello takes it up again with the same identity path.
// Calling this for a worker already offline is harmless and still returns true.
bool WorkerBridge::suspend_worker_node(uint64_t worker_id, const std::string& reason) {
  auto node = find(worker_id);
  if (!node) return false;
  detail::NodeQueue queue;
  bool went_offline = false;
  {
    std::lock_guard lock(node->m);
    auto& st = node->state;
    went_offline = !st.offline;
    // With no time stored the worker counts as stale until its next hello.
    st.last_seen.reset();
    st.offline = true;
    st.connected = false;
    queue = st.session_tx;
    // Invocations the worker can no longer answer are answered once, here, before the close
    // frame; without a connection they wait for the next one.
    for (auto& [key, invoke] : st.in_flight) {
      bool sent = false;
      if (queue) {
        auto text = detail::write_node_request(
            "node.invoke.result", detail::build_invoke_reply(invoke, detail::kDisconnectedCode, detail::kDisconnectedMessage));
        sent = text && queue->push(ws::Outgoing{std::move(*text)});
      }
      // Covers a missing queue, a failed serialization and a refused push alike, so no invocation
      // is lost from the books.
      if (!sent) st.unanswered.push_back(std::move(invoke));
    }
    // From here on a late result from the worker finds no entry in forward_invoke_result and is
    // dropped.
    st.in_flight.clear();
  }
  push_close(queue);
  // An offline worker is logged when it goes offline, not again at every sweep.
  if (went_offline) spdlog::info("[worker-bridge] worker {} suspended: {}", worker_id, reason);
  return true;
}

bool WorkerBridge::is_worker_node_stale(uint64_t worker_id) const {
  auto node = find(worker_id);
  if (!node) return true;
  std::optional<Clock::time_point> last_seen;
  {
    std::lock_guard lock(node->m);
    last_seen = node->state.last_seen;
  }
  if (!last_seen) return true;
  const auto age = now() - *last_seen;
  // Strictly greater: with the default limit an age of exactly 45000 ms is still fresh, 45001 ms
  // is stale.
  return age > settings_.stale_after;
}

// True means that the frame was queued, not that the gateway received it. The text is written
// after the node's lock is released, so a large payload does not hold up the node's other users.
bool WorkerBridge::send_node_request(uint64_t worker_id, const std::string& method, json params) {
  auto node = find(worker_id);
  if (!node) return false;
  detail::NodeQueue queue;
  {
    std::lock_guard lock(node->m);
    if (!node->state.connected || !node->state.session_tx) return false;
    queue = node->state.session_tx;
  }
  auto text = detail::write_node_request(method, params);
  if (!text) {
    spdlog::error("[worker-bridge] failed to serialize {} for worker {}: {}", method, worker_id, text.error());
    return false;
  }
  return queue->push(ws::Outgoing{std::move(*text)});
}

bool WorkerBridge::forward_invoke_result(uint64_t worker_id, json params) {
  auto node = find(worker_id);
  if (!node) return false;
  // Each invocation is answered once: a result for one that was already answered (with the
  // disconnected error, after its connection ended) or never relayed goes nowhere.
  auto key = invoke_key(params);
  {
    std::lock_guard lock(node->m);
    auto& in_flight = node->state.in_flight;
    // A missing or non-text id is treated like an unknown one.
    auto it = key ? in_flight.find(*key) : in_flight.end();
    if (it == in_flight.end()) {
      spdlog::info("[worker-bridge] invoke result from worker {} dropped: id={} is not awaiting an answer", worker_id,
                   key.value_or(""));
      return false;
    }
    // Erased before sending, so a second result with the same id cannot pass.
    in_flight.erase(it);
  }
  return send_node_request(worker_id, "node.invoke.result", std::move(params));
}

Task<void> WorkerBridge::on_backend_disconnected(std::string reason) {
  backend_connected_ = false;
  for (const auto& node : all_workers()) suspend_worker_node(node->worker_id, reason);
  co_return;
}

// Suspends workers whose hellos have stopped. The pace follows the real clock while the age
// follows settings_.clock. By default a worker last heard at 0 s is suspended by the first sweep
// after 45 s, so at about 55 s at the latest.
Task<void> WorkerBridge::run_worker_liveness_sweep() {
  const std::string reason =
      "no hello heartbeat for " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.stale_after).count()) + "s";
  auto next_tick = Clock::now();
  for (;;) {
    // Read before stopped_ is checked: a stop() after the check has changed the generation, and
    // the wait below returns at once.
    const uint64_t seen = stop_signal_->generation();
    if (stopped_) break;
    if (Clock::now() < next_tick) {
      co_await stop_signal_->wait(seen, next_tick);
      continue;
    }
    // Counted from now rather than from the planned time, so a delayed sweep is not followed by
    // several in a row.
    next_tick = Clock::now() + settings_.sweep_interval;
    for (const auto& node : all_workers()) {
      bool offline;
      {
        std::lock_guard lock(node->m);
        offline = node->state.offline;
      }
      // Suspended workers have no last_seen and would count as stale at every sweep, hence the
      // offline test.
      if (!offline && is_worker_node_stale(node->worker_id)) suspend_worker_node(node->worker_id, reason);
    }
  }
}

// Waits until no counted task is left, at most for `limit`. Each wake-up may stand for just one
// ended task, so the count is read again every time.
Task<bool> WorkerBridge::wait_tasks(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const uint64_t seen = tasks_->changed->generation();
    if (running_tasks() == 0) co_return true;
    // At the deadline the count decides, in case the last task ended just then.
    if (!co_await tasks_->changed->wait(seen, deadline)) co_return running_tasks() == 0;
  }
}

// Closes in two stages: up to stop_grace for sessions to end by themselves, then the remaining
// connections are cut and up to stop_deadline is allowed, about 17 s in all by default. Do not run
// it through start_task: it would wait for itself.
Task<void> WorkerBridge::stop(std::string reason) {
  {
    std::lock_guard lock(registry_mutex_);
    stopped_ = true;
  }
  backend_connected_ = false;
  // Taken after stopped_ is set under the registry lock, so no worker can be added that this list
  // lacks.
  auto nodes = all_workers();
  for (const auto& node : nodes) {
    std::shared_ptr<ws::Connection> handshaking;
    {
      std::lock_guard lock(node->m);
      node->state.stopped = true;
      // A connection without an outbound queue is still in its handshake: nobody would send
      // it a close frame, so it is cut.
      if (!node->state.session_tx) handshaking = node->state.connection;
    }
    suspend_worker_node(node->worker_id, reason);
    node->wake->raise();
    if (handshaking) handshaking->close();
  }
  // Ends the sweep, which is a counted task too and would otherwise sleep on until its next tick.
  stop_signal_->raise();
  if (co_await wait_tasks(settings_.stop_grace)) co_return;
  // Connections the gateway did not close in time are cut; every wait of a session then ends.
  for (const auto& node : nodes) {
    std::shared_ptr<ws::Connection> conn;
    {
      std::lock_guard lock(node->m);
      conn = node->state.connection;
    }
    if (conn) conn->close();
  }
  if (!co_await wait_tasks(settings_.stop_deadline))
    spdlog::warn("[worker-bridge] {} tasks still running after stop", running_tasks());
}

// Each call passes a copy of the settings to create(), so the factory can be called repeatedly and
// the defaults filled in for one bridge do not carry over to the next.
WorkerBridgeFactory make_worker_bridge_factory(WorkerBridgeSettings settings) {
  return [settings = std::move(settings)](SendToBackend send)
             -> std::expected<std::shared_ptr<WorkerBridgeApi>, std::string> {
    auto bridge = WorkerBridge::create(settings, std::move(send));
    if (!bridge) return fail(bridge.error());
    return std::shared_ptr<WorkerBridgeApi>(*bridge);
  };
}

}  // namespace kestrimon::worker_bridge
