#pragma once
// A deleted conversation leaves the data folder too. The gateway answers a delete by renaming the
// transcript to "<id>.jsonl.deleted.<time>" (its reply lists these under "archived") and keeps the
// run's trajectory files beside it, prompts and all. Once it has answered, it has let go of them.
#include <cstddef>
#include <filesystem>

#include "core/json.hpp"

namespace kestrimon::gateway_client {

namespace fs = std::filesystem;

// Removes the archived transcripts that `reply` (the delete's answer) names and their session's
// trajectory files: only plain files, only in folders inside `data_dir`, only under the archive's
// own name. Returns how many files went.
size_t remove_deleted_session_files(const json& reply, const fs::path& data_dir);

}  // namespace kestrimon::gateway_client
