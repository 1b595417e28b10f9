#pragma once
// Helpers shared by the writers of this folder; not for other subsystems.
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::gateway_config::detail {

struct ExistingDocument {
  json doc = json::object();  // the parsed file when it holds a JSON object, else empty
  std::optional<std::filesystem::path> kept_as;
};

// Reads a JSON-object file that is about to be rewritten. A file that exists but does not hold
// a JSON object (unparsable, another JSON type, a folder) is kept aside first; failing to keep
// it is an error, so that a rewrite never destroys what it could not read.
Result<ExistingDocument> read_existing_object(const std::filesystem::path& file);

// Taken by every writer of `.openclaw.json` that reads the current model choice, and by the model
// change across its write of the file and of the choice: the file and the choice then always
// name the same model, whatever order a change, a bootstrap and a launch come in.
async::AsyncMutex& model_change_mutex();

// Serialises the read-modify-write of the provider store.
std::mutex& provider_store_lock();

}  // namespace kestrimon::gateway_config::detail
