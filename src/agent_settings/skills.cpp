// The skills screen's list and switch, relayed to the gateway.
#include <spdlog/spdlog.h>

#include "agent_settings/agent_settings.hpp"
#include "agent_settings/internal.hpp"

namespace kestrimon::agent_settings {
namespace {

using async::Task;
namespace gc = gateway_client;

// Copies the listed fields of one record in order; errors name the place and the kind of fault.
struct RecordReader {
  // The record is held by reference, so it must outlive the reader. An empty where marks the top
  // level, and place then gives the bare key.
  const json& v;
  std::string where;
  ordered_json out;
  std::optional<std::string> error;

  std::string place(const char* key) const { return where.empty() ? key : where + "." + key; }
  // Once an error is set this returns null, so callers can queue reads without checking between
  // them and the first fault is the one reported. For where "skills[2]" and key "name", a missing
  // field is placed at `skills[2]`, while a wrong type is placed at `skills[2].name`.
  const json* need(const char* key) {
    if (error) return nullptr;
    auto it = v.find(key);
    if (it == v.end()) {
      error = std::string("missing field `") + key + "`" + (where.empty() ? "" : " at `" + where + "`");
      return nullptr;
    }
    return &*it;
  }
  void text(const char* key) {
    if (const json* f = need(key)) {
      if (f->is_string()) out[key] = *f;
      else error = "invalid type: " + json_kind(*f) + ", expected a string at `" + place(key) + "`";
    }
  }
  void boolean(const char* key) {
    if (const json* f = need(key)) {
      if (f->is_boolean()) out[key] = *f;
      else error = "invalid type: " + json_kind(*f) + ", expected a boolean at `" + place(key) + "`";
    }
  }
  // A missing field and an explicit null both become null in the output, so after a read without
  // error the key is present.
  void optional_text(const char* key) {
    if (error) return;
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) out[key] = nullptr;
    else if (it->is_string()) out[key] = *it;
    else error = "invalid type: " + json_kind(*it) + ", expected a string or null at `" + place(key) + "`";
  }
};

}  // namespace

// Builds a fresh report from the listed fields, so extra fields in the payload are dropped. One
// bad entry fails the whole report; no partial list is returned.
Result<ordered_json> read_skill_status_report(const json& payload) {
  if (!payload.is_object()) return fail("invalid type: " + json_kind(payload) + ", expected struct SkillStatusReport");
  RecordReader report{payload, "", ordered_json::object(), std::nullopt};
  report.text("workspaceDir");
  report.text("managedSkillsDir");
  const json* skills = report.need("skills");
  // need returns null only with an error set, so this check must come before skills is
  // dereferenced.
  if (report.error) return fail(*report.error);
  if (!skills->is_array()) return fail("invalid type: " + json_kind(*skills) + ", expected a sequence at `skills`");
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < skills->size(); ++i) {
    const json& e = (*skills)[i];
    const std::string where = "skills[" + std::to_string(i) + "]";
    if (!e.is_object()) return fail("invalid type: " + json_kind(e) + ", expected struct SkillEntry at `" + where + "`");
    RecordReader entry{e, where, ordered_json::object(), std::nullopt};
    entry.text("name");
    entry.text("description");
    entry.text("source");
    entry.boolean("bundled");
    entry.text("skillKey");
    entry.optional_text("emoji");
    entry.optional_text("homepage");
    entry.boolean("disabled");
    entry.boolean("eligible");
    if (entry.error) return fail(*entry.error);
    list.push_back(std::move(entry.out));
  }
  // Added last because ordered_json keeps insertion order, which puts skills after the two
  // folders.
  report.out["skills"] = std::move(list);
  // out is a member, so a plain return would copy the whole list.
  return std::move(report.out);
}

Task<Result<json>> get_skills_list(gc::OpenClawWsState& state) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  spdlog::info("🔍 Requesting skills.status...");
  auto payload = co_await gc::gateway_request(**client, "skills.status", json::object());
  if (!payload) co_return fail(payload.error());
  spdlog::info("✅ Got skills response");
  auto report = read_skill_status_report(*payload);
  if (!report) {
    spdlog::info("❌ Failed to parse skills: {}", report.error());
    co_return fail(report.error());
  }
  co_return json(*report);
}

// The key and settings are taken by value so that they live in the coroutine across its waits;
// state is a reference and must stay alive while the task runs.
Task<Result<json>> toggle_skill(gc::OpenClawWsState& state, std::string skill_key, bool enabled, Settings cfg) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  json params = {{"skillKey", skill_key}, {"enabled", enabled}};
  // Logged before the request because params is moved into it.
  spdlog::info("🔧 Toggling skill: {} with params: {}", skill_key, dump_compact(params));
  auto reply = co_await gc::gateway_request(**client, "skills.update", std::move(params));
  if (!reply) co_return fail(reply.error());
  // Only an accepted update waits for the settle time; failures return at once. Success carries a
  // JSON null.
  co_await async::sleep_for(cfg.toggle_settle);
  co_return json(nullptr);
}

}  // namespace kestrimon::agent_settings
