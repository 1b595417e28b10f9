/*
 * Walks the agents' folders under the state directory and turns session entries still marked
 * running into failed ones, so no run of an ended gateway stays open. The walk skips linked agent
 * folders and linked indexes; each index it accepts is then read, edited in memory and replaced as
 * a whole. Call it while no gateway writes these files, or the replacement loses what the gateway
 * wrote in between.
 */
#include <spdlog/spdlog.h>

#include <chrono>

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Marks the index's running entries as failed; answers how many there were. Blocking.
size_t end_runs_in(const fs::path& index) {
  auto bytes = files::read_text(index);
  if (!bytes) return 0;
  auto doc = files::parse_json(*bytes);
  if (!doc || !doc->is_object()) return 0;  // the index guard deals with a damaged index
  size_t ended = 0;
  const int64_t now = now_ms();
  for (auto& [key, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    auto status = entry.find("status");
    if (status == entry.end() || *status != "running") continue;
    entry["status"] = "failed";
    entry["endedAt"] = now;
    entry["updatedAt"] = now;
    ++ended;
  }
  // Without a running entry the file is left untouched.
  if (ended == 0) return 0;
  if (auto w = files::write_atomic(index, dump_pretty(*doc), files::Mode::Private); !w) {
    spdlog::warn("[OpenClaw] Failed to end the interrupted runs in {}: {}", text::path_text(index), w.error());
    // The file on disk still says running, so nothing counts as ended.
    return 0;
  }
  return ended;
}

}  // namespace

void end_interrupted_runs(const fs::path& state_dir) {
  std::error_code ec;
  fs::directory_iterator agents(state_dir / "agents", ec);
  if (ec) return;
  for (const auto& agent : agents) {
    if (!agent.is_directory(ec) || agent.is_symlink(ec)) continue;
    const fs::path index = agent.path() / "sessions" / "sessions.json";
    if (!fs::is_regular_file(fs::symlink_status(index, ec))) continue;
    if (size_t n = end_runs_in(index))
      spdlog::info("[OpenClaw] Ended {} reply run(s) that the previous gateway left unfinished", n);
  }
}

}  // namespace kestrimon::gateway_process
