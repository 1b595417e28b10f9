/*
 * Turns a page's call into exactly one lookup in the command table and an answer through the
 * responder. `invoke_handler` finds the row, wraps the arguments in an `ArgReader` and either runs
 * the body on the spot or spawns `run_task` for it. Bodies pull their arguments through the
 * reader, whose errors name the key and the command and become the rejection text. Both paths
 * treat a failed result as an ordinary rejection, and a standard exception as a rejection followed
 * by a panic report.
 */
#include "shell/dispatcher.hpp"

#include <spdlog/spdlog.h>

namespace kestrimon::shell {
namespace {

// Names the type for error texts from the bound itself. Only the two exact maxima are recognised;
// a bound of 100 would be described as "u64".
std::string expected_integer(uint64_t max) {
  if (max == 0xFFFF) return "u16";
  if (max == 0xFFFFFFFFull) return "u32";
  return "u64";
}

// Completes one task-mode command: reads its arguments and runs its body on the runtime. An
// exception escaping the body is our panic: it stops the gateway (panic handler), and the page's
// call is rejected instead of hanging.
async::Task<void> run_task(const CommandSpec* spec, CommandContext* ctx, ArgReader args,
                           std::shared_ptr<host::Responder> responder) {
  // A body that returns an error is answered inside the `try` and raises no panic; only exceptions
  // reach the handler below.
  try {
    auto result = co_await spec->task(*ctx, std::move(args));
    if (result) responder->resolve(*result);
    else responder->reject(result.error());
  } catch (const std::exception& e) {
    // The page is answered first, so its call is settled before the panic handler starts stopping
    // things.
    responder->reject(std::string("command ") + spec->name + " failed: " + e.what());
    async::report_panic(e.what());
  }
}

}  // namespace

// Empty means the key is absent or the arguments are not an object. A key holding null yields a
// JSON null, which lets the optional readers accept it and the required ones report a wrong type.
std::optional<json> ArgReader::value(const char* key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end()) return std::nullopt;
  return *it;
}

std::string ArgReader::missing(const char* key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
         " missing required key " + key;
}

std::string ArgReader::mismatch(const char* key, const std::string& what) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + what;
}

Result<std::string> ArgReader::string(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(const char* key) const {
  auto v = value(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> ArgReader::boolean(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected a boolean"));
  return v->get<bool>();
}

// Accepts whole numbers from 0 to `max`, both included. With a bound of 65535, 70000 gives
// "invalid value: integer `70000`, expected u16".
Result<uint64_t> ArgReader::integer(const char* key, uint64_t max) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  // The JSON library keeps signed and unsigned integers apart, so a non-negative value stored as
  // signed must be let in too.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    uint64_t n = v->get<uint64_t>();
    if (n > max) return fail(mismatch(key, "invalid value: integer `" + v->dump() + "`, expected " + expected_integer(max)));
    return n;
  }
  // Only negative integers get this far. Fractions, and floats such as 5.0, fall through to the
  // type error below.
  if (v->is_number_integer())
    return fail(mismatch(key, "invalid value: integer `" + v->dump() + "`, expected " + expected_integer(max)));
  return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected " + expected_integer(max)));
}

// Range and type checks are left to `integer`, so both give the same texts.
Result<std::optional<uint64_t>> ArgReader::optional_integer(const char* key, uint64_t max) const {
  auto v = value(key);
  if (!v || v->is_null()) return std::optional<uint64_t>{};
  auto n = integer(key, max);
  if (!n) return fail(n.error());
  return std::optional<uint64_t>(*n);
}

Result<json> ArgReader::object(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_object()) return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected a map"));
  return *v;
}

// Checks presence alone: null passes, and judging the shape is up to the command.
Result<json> ArgReader::any(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  return *v;
}

Result<json> ArgReader::array(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_array()) return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected a sequence"));
  return *v;
}

Result<std::optional<json>> ArgReader::optional_array(const char* key) const {
  auto v = value(key);
  if (!v || v->is_null()) return std::optional<json>{};
  if (!v->is_array()) return fail(mismatch(key, "invalid type: " + json_kind_and_value(*v, true) + ", expected a sequence"));
  return std::optional<json>(*v);
}

// On false the responder has not been touched and the caller still has to answer. On true the
// answer has been given or is left to the spawned task.
bool invoke_handler(CommandContext& ctx, const std::string& cmd, const json& args,
                    std::shared_ptr<host::Responder> responder) {
  const CommandSpec* spec = nullptr;
  for (const auto& c : command_table())
    if (cmd == c.name) {
      spec = &c;
      break;
    }
  if (!spec) return false;
  ArgReader reader(cmd, args);
  if (spec->mode == Mode::AtOnce) {
    // A placeholder so the result outlives the `try`; it is replaced by the body's result, or the
    // function returns from the handler.
    Result<json> result = fail("");
    try {
      result = spec->at_once(ctx, reader);
    } catch (const std::exception& e) {
      responder->reject(std::string("command ") + spec->name + " failed: " + e.what());
      async::report_panic(e.what());
      return true;
    }
    if (result) responder->resolve(*result);
    else responder->reject(result.error());
    return true;
  }
  // The task keeps a bare pointer to the context, which must therefore outlive it. The row is in
  // the static table, and the reader holds its own copy of the arguments.
  async::spawn(run_task(spec, &ctx, std::move(reader), std::move(responder)));
  return true;
}

}  // namespace kestrimon::shell
