/*
 * Keeps a usable session index on disk. An index that parses as a JSON object is copied to a
 * sibling file, and one that does not is moved aside and replaced by that copy if the copy still
 * parses. Failures end as warnings in the log, so the caller learns nothing of them.
 */
#include <spdlog/spdlog.h>

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {

namespace {

bool is_index(const std::string& bytes) {
  auto parsed = files::parse_json(bytes);
  return parsed && parsed->is_object();
}

}  // namespace

fs::path session_index_path(const fs::path& state_dir) {
  return state_dir / "agents" / "main" / "sessions" / "sessions.json";
}

void guard_session_index(const fs::path& state_dir) {
  const fs::path index = session_index_path(state_dir);
  fs::path good_copy = index;
  good_copy += ".last-good";
  std::error_code ec;
  // The link itself is tested, so a dangling symlink counts as present and goes on to the read.
  if (!fs::exists(fs::symlink_status(index, ec))) return;  // a first start: nothing to keep yet

  auto bytes = files::read_text(index);
  if (bytes && is_index(*bytes)) {
    if (auto kept = files::write_atomic(good_copy, *bytes, files::Mode::Private); !kept)
      spdlog::warn("[OpenClaw] Failed to keep a copy of the session index: {}", kept.error());
    return;
  }

  // The move comes before the restore, so that writing the good copy cannot replace the damaged
  // bytes.
  auto aside = files::keep_aside(index);
  if (!aside) {
    spdlog::warn("[OpenClaw] The session index cannot be read and cannot be moved aside: {}", aside.error());
    return;
  }
  auto good = files::read_text(good_copy);
  if (!good || !is_index(*good)) {
    spdlog::warn("[OpenClaw] The session index could not be read and no good copy exists; kept it as {}",
                 text::path_text(*aside));
    return;
  }
  if (auto restored = files::write_atomic(index, *good, files::Mode::Private); !restored) {
    spdlog::warn("[OpenClaw] Failed to restore the session index from its last good copy: {}", restored.error());
    return;
  }
  spdlog::warn("[OpenClaw] The session index could not be read; restored its last good copy (the damaged file is {})",
               text::path_text(*aside));
}

}  // namespace kestrimon::gateway_process
