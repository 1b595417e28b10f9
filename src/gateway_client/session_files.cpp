#include "gateway_client/session_files.hpp"

#include <spdlog/spdlog.h>

#include <regex>

#include "core/text.hpp"

namespace kestrimon::gateway_client {

namespace {

// "<session id>.jsonl.deleted.<time>", the name the gateway gives a deleted session's transcript.
const std::regex& archived_transcript_name() {
  static const std::regex name(R"(([0-9A-Za-z_-]+)\.jsonl\.deleted\.[0-9A-Za-z_:.-]+)");
  return name;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// Removes `path` when it is a plain file (never through a link); true when something went.
bool remove_plain_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec);
}

}  // namespace

size_t remove_deleted_session_files(const json& reply, const fs::path& data_dir) {
  const json archived = reply.is_object() ? reply.value("archived", json()) : json();
  if (!archived.is_array()) return 0;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(data_dir, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (const auto& item : archived) {
    if (!item.is_string()) continue;
    const fs::path given(item.get<std::string>());
    std::smatch m;
    const std::string name = given.filename().string();
    if (!std::regex_match(name, m, archived_transcript_name())) continue;
    // The folder must lie in the data folder even with every link in it followed.
    const fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
    if (ec || !inside(folder, root)) continue;
    const std::string id = m[1].str();
    for (const fs::path& file : {folder / name, folder / (id + ".trajectory.jsonl"), folder / (id + ".trajectory-path.json")})
      if (remove_plain_file(file)) ++removed;
  }
  if (removed) spdlog::info("[OpenClaw] Removed {} file(s) of the deleted session", removed);
  return removed;
}

}  // namespace kestrimon::gateway_client
