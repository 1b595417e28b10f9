// The page's calls: commands handed to the shell, and the host's own operations (window, events,
// opener, process, updater) under the page's capability. Toolkit-free: the window itself is
// reached through the Core's window side.
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host/app_core.hpp"
#include "host/asset_scope.hpp"
#include "host/bridge_message.hpp"
#include "host/capability.hpp"
#include "host/opener.hpp"
#include "platform/platform.hpp"

namespace kestrimon::host {
namespace {

namespace fs = std::filesystem;
using Core = App::Core;

// JSON text as a JavaScript string literal; the page parses it with JSON.parse so that keys such
// as "__proto__" arrive exactly as sent.
std::string js_json_arg(const std::string& json_text) { return "JSON.parse(" + dump_compact(json(json_text)) + ")"; }

// One page call's answer. The first answer wins; it reaches the page on the main thread, and only
// while the page that asked is still loaded.
class BridgeResponder final : public Responder {
 public:
  // The weak pointer keeps a late answer from prolonging the Core's life, and the generation is
  // that of the page at the time of the call.
  BridgeResponder(std::weak_ptr<Core> core, uint64_t generation, std::string id_json)
      : core_(std::move(core)), generation_(generation), id_json_(std::move(id_json)) {}
  // Runs when the last holder lets go, so a handler that drops its responder still ends the call,
  // with an error.
  ~BridgeResponder() override {
    if (!answered_.load()) answer(false, dump_compact(json("the call ended without an answer")));
  }
  void resolve(const json& value) override { answer(true, dump_compact(value)); }
  void reject(const std::string& text) override { answer(false, dump_compact(json(text))); }

 private:
  void answer(bool ok, std::string value_json) {
    // The exchange lets one caller through even when two threads answer at once; later answers are
    // dropped silently, so callers may reject without knowing whether an answer was given.
    if (answered_.exchange(true)) return;
    // Everything is captured by value because the responder may be destroyed before the loop runs
    // this.
    post_main([core = core_, gen = generation_, id = id_json_, ok, value = std::move(value_json)] {
      if (auto c = core.lock()) c->settle(gen, id, ok, value);
    });
  }
  std::weak_ptr<Core> core_;
  uint64_t generation_;
  std::string id_json_;
  std::atomic<bool> answered_{false};
};

// A missing value and one that is not text both read as empty, which callers treat as absent.
std::string string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void App::Core::settle(uint64_t gen, const std::string& id_json, bool ok, const std::string& value_json) {
  free_memory.traffic();
  // A call taken in generation 3 is dropped once new_page has moved on to 4.
  if (!view || gen != generation.load()) return;  // the page that asked is gone
  // The id goes into the script as it stands; handle_message makes it with std::to_string, so it
  // is a plain number. The value is quoted as a string for JSON.parse. The leading test skips the
  // call when the page has no bridge object.
  eval("window.__KESTRIMON__&&window.__KESTRIMON__.__settle(" + id_json + "," + (ok ? "true" : "false") + "," +
       js_json_arg(value_json) + ")");
}

void App::Core::deliver_event(const std::string& name, const std::string& payload_json) {
  free_memory.traffic();
  // Without a listener for the name no script is run. One call is made per event, however many ids
  // are registered.
  if (!view || !listeners.contains(name)) return;
  eval("window.__KESTRIMON__&&window.__KESTRIMON__.__emit(" + dump_compact(json(name)) + "," +
       js_json_arg(payload_json) + ")");
}

void App::Core::run_host_op(const std::string& op, const json& args, std::shared_ptr<Responder> responder) {
  // The branches below do no permission check of their own against the capability, so a new
  // operation must stay behind this one.
  auto allowed = authorize(config.capability, op, config.window.label, is_local_page());
  if (!allowed) {
    spdlog::warn("[host] {}", allowed.error());
    responder->reject(allowed.error());
    return;
  }
  if (op.starts_with("window.") && !window) {
    responder->reject("the window is gone");
    return;
  }

  if (op == "window.set_title") {
    auto it = args.find("title");
    if (it == args.end() || !it->is_string()) {
      responder->reject("window.set_title needs a text `title`");
      return;
    }
    set_title(it->get<std::string>());
    responder->resolve(nullptr);
  } else if (op == "window.start_dragging") {
    start_dragging();
    responder->resolve(nullptr);
  } else if (op == "window.minimize") {
    minimize();
    responder->resolve(nullptr);
  } else if (op == "window.maximize") {
    maximize();
    responder->resolve(nullptr);
  } else if (op == "window.toggle_maximize") {
    toggle_maximize();
    responder->resolve(nullptr);
  } else if (op == "window.close") {
    // Answered first, because the answer needs the view. The close is posted so that this call
    // returns before the window starts to go.
    responder->resolve(nullptr);
    std::weak_ptr<Core> weak = weak_from_this();
    post_main([weak] {
      if (auto c = weak.lock()) c->close_requested_by_user();
    });
  } else if (op == "window.destroy") {
    // Same order as for window.close, but this goes straight to destroy_window instead of through
    // the close request.
    responder->resolve(nullptr);
    std::weak_ptr<Core> weak = weak_from_this();
    post_main([weak] {
      if (auto c = weak.lock()) c->destroy_window();
    });
  } else if (op == "event.listen") {
    std::string name = string_arg(args, "event");
    if (name.empty()) {
      responder->reject("event.listen needs an `event` name");
      return;
    }
    // new_page clears the listeners but not this counter, so an id from an earlier page does not
    // match a listener of the current one.
    int64_t id = next_listener++;
    listeners[name].insert(id);
    responder->resolve(id);
  } else if (op == "event.unlisten") {
    std::string name = string_arg(args, "event");
    auto id = args.find("id");
    auto it = listeners.find(name);
    if (it != listeners.end() && id != args.end() && id->is_number_integer()) {
      it->second.erase(id->get<int64_t>());
      // deliver_event looks only for the name, so an empty set left behind would keep running
      // scripts for nobody.
      if (it->second.empty()) listeners.erase(it);
    }
    // Removing an unknown listener also succeeds, so the page may do it twice.
    responder->resolve(nullptr);
  } else if (op == "event.emit" || op == "event.emit_to") {
    std::string name = string_arg(args, "event");
    if (name.empty()) {
      responder->reject(op + " needs an `event` name");
      return;
    }
    bool to_us = true;
    if (op == "event.emit_to") {
      auto target = args.find("target");
      // The target may be a label or an object with a `label`; anything else reads as an empty
      // label. An event for another label is not delivered, yet the call still succeeds.
      std::string label = target == args.end()  ? std::string()
                          : target->is_string() ? target->get<std::string>()
                          : target->is_object() ? string_arg(*target, "label")
                                                : std::string();
      to_us = label == config.window.label;
    }
    if (to_us) {
      auto payload = args.find("payload");
      // Delivered directly, since this is already the main thread, and so ahead of the answer,
      // which goes through the loop.
      deliver_event(name, payload == args.end() ? "null" : dump_compact(*payload));
    }
    responder->resolve(nullptr);
  } else if (op == "opener.open_url") {
    std::string url = string_arg(args, "url");
    if (auto ok = check_open_url(url); !ok) {
      responder->reject(ok.error());
      return;
    }
    // The lambda's copy of the responder keeps the call open until the pool has run it; the answer
    // then returns to the main thread through post_main.
    post_blocking([url, responder] {
      auto ok = open_url_with_default_handler(url);
      if (ok) {
        responder->resolve(nullptr);
      } else {
        responder->reject("failed to open the link: " + ok.error());
      }
    });
  } else if (op == "opener.reveal_item_in_dir" || op == "opener.open_path") {
    std::string path = string_arg(args, "path");
    bool reveal = op == "opener.reveal_item_in_dir";
    // The pool works on copies, so it touches nothing of the Core away from the main thread.
    auto scope_copy = scope;
    auto denied_copy = denied;
    post_blocking([path, reveal, scope_copy, denied_copy, responder] {
      std::error_code ec;
      fs::path p(path);
      fs::path target;
      if (reveal) {
        // One answer for a missing path and a path outside the scope: the page cannot probe.
        auto folder = reveal_folder(p, scope_copy, denied_copy);
        if (!folder) {
          responder->reject("the path does not exist or is outside the folders the page may show");
          return;
        }
        target = *folder;
      } else if (path.empty() || !p.is_absolute() || !fs::exists(p, ec)) {
        responder->reject("the path does not exist or is not absolute");
        return;
      } else {
        // Status 200 is given to regular files only, so open_path refuses a folder even inside the
        // scope.
        auto resolved = resolve_in_scope(p, scope_copy, denied_copy);
        if (resolved.status != 200) {
          responder->reject("the path is outside the folders the page may open");
          return;
        }
        // The canonical path that was judged is opened, not the text the page sent.
        target = resolved.path;
      }
      auto ok = platform::open_with_default_handler(target.string());
      if (ok) {
        responder->resolve(nullptr);
      } else {
        responder->reject("failed to open the path: " + ok.error());
      }
    });
  } else if (op.starts_with("updater.")) {
    run_updater_op(op, std::move(responder));
  } else if (op == "process.restart") {
    responder->resolve(nullptr);
    // Set before the exit is posted, so the flag is in place when finish runs.
    restart = true;
    exit_any_thread(0);
  } else if (op == "process.exit") {
    auto code = args.find("code");
    responder->resolve(nullptr);
    // A missing code, or one that is not a whole number, exits with 0.
    exit_any_thread(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
  } else if (op == "app.version") {
    responder->resolve(config.version);
  } else if (op == "app.platform") {
    responder->resolve("linux");
  } else {
    responder->reject(fmt::format("unknown host operation {}", op));
  }
}

void App::Core::handle_message(std::string_view text) {
  // The setup hook has to run before the first command can reach invoke_handler.
  ensure_setup();
  free_memory.traffic();
  BridgeMessage read = read_bridge_message(text);
  if (!read.id) {
    spdlog::warn("[host] dropped a bridge message without a readable id");
    return;
  }
  // Made before any further check, so each refusal below can be answered. It records the
  // generation now, while the asking page is the current one.
  auto responder = std::make_shared<BridgeResponder>(weak_from_this(), generation.load(), std::to_string(*read.id));
  if (!read.body) {
    spdlog::warn("[host] a bridge message could not be read; answering with an error");
    responder->reject("the call's arguments cannot be read");
    return;
  }
  json& msg = *read.body;
  // Missing arguments become an empty object, so the lookups by key find nothing and fall back to
  // their defaults.
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (!is_local_page()) {
    // Only the embedded page may reach the program; a page from anywhere else gets nothing.
    spdlog::warn("[host] refused a bridge call from a page that is not the embedded page");
    responder->reject("the host bridge is only available to the embedded page");
    return;
  }
  // `op` wins when a message carries both, and `cmd` is then ignored.
  if (msg.contains("op") && msg["op"].is_string()) {
    run_host_op(msg["op"].get<std::string>(), args, std::move(responder));
    return;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    responder->reject("a bridge call needs `cmd` or `op`");
    return;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  bool handled = false;
  if (invoke_handler) {
    try {
      // The handler gets a shared responder and may keep it to answer later; the copy held here
      // serves the error paths. If the handler answers and then throws, the reject below has no
      // effect.
      handled = invoke_handler(Invocation{cmd, std::move(args), responder});
    } catch (const std::exception& e) {
      spdlog::error("[host] command {} threw: {}", cmd, e.what());
      responder->reject(e.what());
      return;
    }
  }
  // A handler that returns true takes over the duty to answer; if it never does, the responder's
  // destructor sends the error.
  if (!handled) responder->reject(fmt::format("Command {} not found", cmd));
}

}  // namespace kestrimon::host
