// The replies that ended while only our socket was down: the gateway sent their last chat event to
// no one. After a reconnect to the same gateway process the client asks after each kept reply and
// ends the ones that ended with the event the page missed, once.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "gateway_client/client_core.hpp"

namespace kestrimon::gateway_client {
namespace {

using async::Task;

// How many messages of the session's history are read for the reply's text.
constexpr int kHistoryLimit = 20;

std::optional<std::string> run_of(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto run = payload.find("runId");
  if (run == payload.end() || !run->is_string()) return std::nullopt;
  return run->get<std::string>();
}

// What the gateway says of one run ("agent.wait" with no wait).
enum class RunState { Running, Done, Failed, Aborted, Unknown };

struct RunAnswer {
  RunState state = RunState::Unknown;
  std::string error;        // Failed: the gateway's error text, if any
  std::string stop_reason;  // Aborted: why, if said
};

std::string string_member(const json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// {runId, status: "ok" | "error" | "timeout", startedAt, endedAt, error, stopReason}: "timeout"
// with no end time is the answer for a run that has not ended; with one, the run was cut short
// (stopped, or out of time).
RunAnswer read_run_answer(const json& payload) {
  RunAnswer out;
  if (!payload.is_object()) return out;
  const std::string status = string_member(payload, "status");
  const bool ended = payload.contains("endedAt") && payload["endedAt"].is_number();
  if (status == "ok") out.state = RunState::Done;
  else if (status == "error") {
    out.state = RunState::Failed;
    out.error = string_member(payload, "error");
  } else if (status == "timeout") {
    out.state = ended ? RunState::Aborted : RunState::Running;
    out.stop_reason = string_member(payload, "stopReason");
  }
  return out;
}

// The reply's last words in the session's history: the newest assistant message that has text,
// looked for after the newest user message only (an older reply is not this run's).
std::optional<json> last_reply(const json& history) {
  if (!history.is_object()) return std::nullopt;
  auto messages = history.find("messages");
  if (messages == history.end() || !messages->is_array()) return std::nullopt;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    const std::string role = string_member(*it, "role");
    if (role == "user") break;
    if (role != "assistant") continue;
    auto content = it->find("content");
    auto text = message_content_text(content == it->end() ? std::optional<json>() : std::optional<json>(*content));
    if (!text) continue;
    json message = {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", *text}}})}};
    auto at = it->find("timestamp");
    message["timestamp"] = at != it->end() && at->is_number() ? *at : json(unix_time_ms());
    return message;
  }
  return std::nullopt;
}

bool run_open(ClientCore& core, const std::string& run) {
  std::lock_guard lock(core.runs_mutex);
  return core.open_runs.contains(run);
}

// What became of one kept run.
struct Outcome {
  enum Kind { Running, EndedLive, Ended } kind = Running;
  json event;  // Ended: the chat event the gateway sent for the run's end, as far as we can tell it
};

// Asks the gateway after one run; an error when a question failed.
Task<Result<Outcome>> ask_after(ClientCore& core, const std::string& run, const std::string& session) {
  json wait_params = {{"runId", run}, {"timeoutMs", 0}};
  auto waited = co_await core_request(core, std::string("agent.wait"), std::move(wait_params));
  if (!waited) co_return fail(waited.error());
  const RunAnswer answer = read_run_answer(*waited);
  Outcome out;
  out.event = {{"runId", run}, {"sessionKey", session}};
  switch (answer.state) {
    case RunState::Running: co_return out;
    case RunState::Unknown: co_return fail("unreadable answer: " + waited->dump());
    case RunState::Failed:
      out.kind = Outcome::Ended;
      out.event["state"] = "error";
      if (!answer.error.empty()) out.event["errorMessage"] = answer.error;
      co_return out;
    case RunState::Aborted:
      out.kind = Outcome::Ended;
      out.event["state"] = "aborted";
      if (!answer.stop_reason.empty()) out.event["stopReason"] = answer.stop_reason;
      co_return out;
    case RunState::Done: break;
  }
  // Its end may have come on the new connection meanwhile: then nothing is missing.
  if (!run_open(core, run)) {
    out.kind = Outcome::EndedLive;
    co_return out;
  }
  json history_params = {{"sessionKey", session}, {"limit", kHistoryLimit}};
  auto history = co_await core_request(core, std::string("chat.history"), std::move(history_params));
  if (!history) co_return fail(history.error());
  out.kind = Outcome::Ended;
  out.event["state"] = "final";
  // A reply that said nothing ends without a message, as the gateway's own final does.
  if (auto message = last_reply(*history)) out.event["message"] = std::move(*message);
  co_return out;
}

bool still_current(const ClientCore& core, uint64_t epoch) { return !core.shutdown && core.connection_epoch == epoch; }

}  // namespace

void deliver_chat_event(ClientCore& core, GatewayEvent event) {
  std::lock_guard order(core.chat_order_mutex);
  if (event.payload) {
    if (auto run = run_of(*event.payload); run && core.ended_here.contains(*run)) {
      spdlog::info("⏭️ Chat event of reply {} dropped: it was already ended here", *run);
      return;
    }
    apply_chat_event(core, *event.payload);
    note_chat_run(core, *event.payload);
  }
  core.event_tx->push(std::move(event));
}

bool end_run_here(ClientCore& core, uint64_t epoch, const std::string& run, json payload) {
  std::lock_guard order(core.chat_order_mutex);
  if (core.connection_epoch != epoch || core.shutdown) return false;
  {
    std::lock_guard lock(core.runs_mutex);
    if (core.open_runs.erase(run) == 0) return false;
  }
  core.ended_here.insert(run);
  apply_chat_event(core, payload);
  core.event_tx->push(GatewayEvent{"chat", std::move(payload)});
  return true;
}

Task<void> catch_up_kept_runs(std::shared_ptr<ClientCore> core, uint64_t epoch,
                              std::map<std::string, std::string> runs) {
  const auto pauses = core->settings->catch_up_pauses;
  spdlog::info("🔄 Asking the gateway after {} reply(s) kept over the reconnect", runs.size());
  // Asked again after each pause: those whose question failed, and those said to run on. The end of
  // a run that ended as we came back may have gone out just before our socket was there, while its
  // end was not yet on record; a stopped run is on record only some seconds after its stop.
  std::map<std::string, bool> failed_last;  // run -> its last question failed
  for (size_t attempt = 0;; ++attempt) {
    std::map<std::string, std::string> again;
    for (const auto& [run, session] : runs) {
      if (!still_current(*core, epoch)) co_return;
      if (!run_open(*core, run)) continue;  // its end came on the new connection
      auto outcome = co_await ask_after(*core, run, session);
      if (!outcome) {
        spdlog::warn("⚠️ Catch-up of reply {} failed: {}", run, outcome.error());
        failed_last[run] = true;
        again.emplace(run, session);
        continue;
      }
      if (outcome->kind == Outcome::Running) {
        if (!failed_last.contains(run))
          spdlog::info("🔄 Reply {} still runs: its events come on the new connection", run);
        failed_last[run] = false;
        again.emplace(run, session);
        continue;
      }
      const std::string state = outcome->event.value("state", "");
      if (outcome->kind == Outcome::Ended && end_run_here(*core, epoch, run, std::move(outcome->event)))
        spdlog::info("✅ Reply {} ended while our socket was down ({}): its end is sent now", run, state);
      else if (still_current(*core, epoch)) spdlog::info("⏭️ Reply {} already ended on the new connection", run);
    }
    if (again.empty()) co_return;
    runs = std::move(again);
    if (attempt >= pauses.size()) break;
    if (std::ranges::any_of(runs, [&](const auto& entry) { return failed_last[entry.first]; }))
      spdlog::info("⏳ Asking the gateway again in {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(pauses[attempt]).count());
    co_await async::sleep_for(pauses[attempt]);
  }
  for (const auto& [run, session] : runs) {
    if (!failed_last[run]) continue;  // still under way: its events come live
    json closed = {{"runId", run}, {"sessionKey", session}, {"state", "error"}, {"errorMessage", kConnectionClosed}};
    if (end_run_here(*core, epoch, run, std::move(closed)))
      spdlog::warn("⚠️ Catch-up of reply {} given up: ended as closed", run);
  }
}

}  // namespace kestrimon::gateway_client
