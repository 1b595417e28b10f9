#pragma once
// The command dispatcher: the page's 42 commands by name, their arguments read by camelCase key,
// answered at once on the main thread or run as tasks on the runtime.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "host/host.hpp"
#include "platform/platform.hpp"
#include "shell/environment.hpp"
#include "shell/managed_state.hpp"

namespace kestrimon::shell {

// What a command body can reach besides its arguments.
struct CommandContext {
  ManagedStates& states;
  app::AppHandlePtr app;
  std::function<Status(const std::string& url)> open_url;
  // Opens a file of ours (a path) with the desktop's default handler.
  std::function<Status(const std::string& path)> open_file = platform::open_with_default_handler;
  Environment env{};
};

// Reads page arguments with the dispatcher's texts for missing keys and wrong types.
class ArgReader {
 public:
  ArgReader(std::string command, json args) : command_(std::move(command)), args_(std::move(args)) {}

  Result<std::string> string(const char* key) const;
  Result<std::optional<std::string>> optional_string(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<uint64_t> integer(const char* key, uint64_t max) const;
  Result<std::optional<uint64_t>> optional_integer(const char* key, uint64_t max) const;
  Result<json> object(const char* key) const;
  Result<json> any(const char* key) const;
  Result<std::optional<json>> optional_array(const char* key) const;
  Result<json> array(const char* key) const;

 private:
  std::optional<json> value(const char* key) const;
  std::string missing(const char* key) const;
  std::string mismatch(const char* key, const std::string& what) const;
  std::string command_;
  json args_;
};

enum class Mode { AtOnce, Task };

struct CommandSpec {
  const char* name;
  Mode mode;
  std::function<Result<json>(CommandContext&, const ArgReader&)> at_once;
  std::function<async::Task<Result<json>>(CommandContext&, ArgReader)> task;
};

const std::vector<CommandSpec>& command_table();

// Takes charge of an invocation (true) or reports the name unknown (false).
bool invoke_handler(CommandContext& ctx, const std::string& cmd, const json& args,
                    std::shared_ptr<host::Responder> responder);

}  // namespace kestrimon::shell
