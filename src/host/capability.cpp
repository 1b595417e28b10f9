/*
 * Decides whether the page may run a host operation, by looking it up in a fixed table from
 * operation names to permission strings. The three public functions share one lookup, so an
 * operation missing from the table is unknown to all of them. authorize then tests the local-page
 * condition, the window label and the permissions, in that order, and reports a refusal as an
 * error status.
 */
#include "host/capability.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace kestrimon::host {
namespace {

struct OpEntry {
  std::string_view op;
  std::array<std::string_view, 2> permissions;  // unused slots are empty
  // Number of slots in use, from the front. It keeps an empty second slot out of the comparisons,
  // so an empty string in a capability's permissions matches nothing.
  size_t count;
};

// Each operation names its own fine-grained permission first, then the plugin's default set that
// includes it. Operations with only their own permission are outside every default set.
constexpr std::array<OpEntry, 22> kOps{{
    {"window.start_dragging", {"core:window:allow-start-dragging", ""}, 1},
    {"window.minimize", {"core:window:allow-minimize", ""}, 1},
    {"window.maximize", {"core:window:allow-maximize", ""}, 1},
    {"window.toggle_maximize", {"core:window:allow-toggle-maximize", ""}, 1},
    {"window.close", {"core:window:allow-close", ""}, 1},
    {"window.destroy", {"core:window:allow-destroy", ""}, 1},
    {"window.set_title", {"core:window:allow-set-title", ""}, 1},
    {"event.listen", {"core:event:allow-listen", "core:event:default"}, 2},
    {"event.unlisten", {"core:event:allow-unlisten", "core:event:default"}, 2},
    {"event.emit", {"core:event:allow-emit", "core:event:default"}, 2},
    {"event.emit_to", {"core:event:allow-emit-to", "core:event:default"}, 2},
    {"opener.open_url", {"opener:allow-open-url", "opener:default"}, 2},
    {"opener.reveal_item_in_dir", {"opener:allow-reveal-item-in-dir", "opener:default"}, 2},
    {"opener.open_path", {"opener:allow-open-path", ""}, 1},
    {"updater.check", {"updater:allow-check", "updater:default"}, 2},
    {"updater.download", {"updater:allow-download", "updater:default"}, 2},
    {"updater.install", {"updater:allow-install", "updater:default"}, 2},
    {"updater.download_and_install", {"updater:allow-download-and-install", "updater:default"}, 2},
    {"process.restart", {"process:allow-restart", "process:default"}, 2},
    {"process.exit", {"process:allow-exit", "process:default"}, 2},
    {"app.version", {"core:app:allow-version", ""}, 1},
    {"app.platform", {"os:allow-platform", ""}, 1},
}};

const OpEntry* find_op(std::string_view op) {
  for (const auto& e : kOps) {
    if (e.op == op) return &e;
  }
  return nullptr;
}

}  // namespace

// The span points into the constant table, so it stays valid for the whole run: two entries for
// event.listen, one for window.close.
std::span<const std::string_view> permissions_for(std::string_view op) {
  const OpEntry* e = find_op(op);
  if (!e) return {};
  return {e->permissions.data(), e->count};
}

bool is_known_op(std::string_view op) { return find_op(op) != nullptr; }

// Matches are exact, without wildcards, so a capability with an empty window list or an empty
// permission list refuses every known operation.
Status authorize(const Capability& capability, std::string_view op, std::string_view window_label, bool local_page) {
  auto refused = [&] {
    return fail(fmt::format("host operation {} is not allowed by capability {}", op, capability.identifier));
  };
  const OpEntry* e = find_op(op);
  // Tested before the capability, so that a misspelt name gives a different error from a withheld
  // permission.
  if (!e) return fail(fmt::format("unknown host operation {}", op));
  if (capability.local_only && !local_page) return refused();
  if (std::find(capability.windows.begin(), capability.windows.end(), window_label) == capability.windows.end()) {
    return refused();
  }
  // One match is enough: event.emit passes with either core:event:allow-emit or
  // core:event:default.
  for (size_t i = 0; i < e->count; ++i) {
    if (std::find(capability.permissions.begin(), capability.permissions.end(), e->permissions[i]) !=
        capability.permissions.end()) {
      return {};
    }
  }
  return refused();
}

}  // namespace kestrimon::host
