#pragma once
// Helpers shared by the writers of this folder; not for other subsystems.
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_config/gateway_config.hpp"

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

// The gateway copies the configuration's providers into each agent's `agent/models.json` and, in
// its "merge" mode, keeps the copy's apiKey and baseUrl over newer ones in the configuration: after
// a new login or a provider change it would go on calling with the old key. So whenever we have
// written providers, a stored copy of the same provider gets the key and address just written
// (updated in place rather than dropped: a gateway that has not yet reloaded its configuration may
// write the copy again, and its merge then keeps ours). Blocking; never fails.
void refresh_agent_provider_copies(const std::filesystem::path& state_dir, const json& written_providers);

// write_user_config, answering whether the part of the file the gateway reloads its model
// settings from (the providers and the default model) changed.
async::Task<Result<bool>> write_user_config_file(ModelConfig values);

// Serialises the read-modify-write of the provider store.
std::mutex& provider_store_lock();

}  // namespace kestrimon::gateway_config::detail
