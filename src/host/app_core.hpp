#pragma once
// The state behind App, shared by the host's sources. The bridge (bridge_ops.cpp, update_ops.cpp)
// reads the page's calls and answers them without knowing the toolkit; the GTK and WebKit side
// (app.cpp, page_schemes.cpp) owns the window, the view, the schemes and the event loop, and is
// the only part that includes their headers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "host/free_memory.hpp"
#include "host/host.hpp"
#include "host/updater.hpp"

// The toolkit objects the window side holds, by name only (the same declarations as their own
// headers make).
typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrimon::host {

inline constexpr std::string_view kPageScheme = "kestrimon";
inline constexpr std::string_view kPageOrigin = "kestrimon://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kCloseRequestedEvent = "window:close-requested";
inline constexpr std::string_view kDownloadProgressEvent = "updater:download-progress";

// Runs `f` on the main thread from any thread, always through the loop (never inline), so a
// caller never re-enters GTK code it is part of.
void post_main(std::function<void()> f);
// Runs `f` once on the main thread `delay` from now.
void main_after(std::chrono::milliseconds delay, std::function<void()> f);
// Blocking work (file reads, decompression, starting processes) goes to the runtime's pool.
void post_blocking(std::function<void()> f);

struct App::Core : std::enable_shared_from_this<App::Core> {
  AppConfig config;
  std::thread::id main_thread;
  std::vector<std::string> argv;
  std::vector<std::filesystem::path> scope;
  std::vector<std::filesystem::path> denied;  // never served, whatever the scope says
  std::shared_ptr<const Updater> updater;

  std::function<bool(Invocation)> invoke_handler;
  std::function<void()> setup_hook;
  std::function<void(RunEvent, const std::string&)> on_run_event;

  // Main thread only.
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  bool setup_done = false;
  bool finishing = false;
  int exit_code = 0;
  std::map<std::string, std::set<int64_t>> listeners;  // event name -> listener ids of the current page
  int64_t next_listener = 1;
  struct Press {
    bool down = false;
    unsigned button = 0;
    double x_root = 0, y_root = 0;
    uint32_t time = 0;
  } press;
  std::vector<unsigned> sources;  // main-loop sources of run()
  // Page calls, their answers and events to the page are traffic: once it stops, freed heap goes back.
  FreeMemory free_memory{FreeMemory::Hooks{.after = main_after}};
  // The user data of the window's and view's signal handlers: valid while the Core lives, which
  // is longer than the window and the view.
  std::weak_ptr<Core> self;

  // Any thread.
  std::atomic<bool> alive{false};       // the window exists and the loop runs
  std::atomic<uint64_t> generation{0};  // changes with every page load
  std::atomic<bool> restart{false};

  // Updater state shared by the page's update operations.
  std::mutex update_m;
  std::optional<UpdateInfo> update;              // from the last check
  std::optional<std::filesystem::path> package;  // verified download of `update`
  bool update_busy = false;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  void ensure_setup() {
    if (setup_done) return;
    setup_done = true;
    if (setup_hook) {
      try {
        setup_hook();
      } catch (const std::exception& e) {
        spdlog::error("[host] setup hook failed: {}", e.what());
      }
    }
  }

  void fire(RunEvent event, const std::string& label) {
    ensure_setup();
    if (!on_run_event) return;
    try {
      on_run_event(event, label);
    } catch (const std::exception& e) {
      spdlog::error("[host] run-event handler failed: {}", e.what());
    }
  }

  bool emit_any_thread(std::string name, std::string payload_json) {
    if (!alive.load()) return false;
    std::weak_ptr<Core> weak = weak_from_this();
    post_main([weak, name = std::move(name), payload = std::move(payload_json)] {
      if (auto core = weak.lock()) core->deliver_event(name, payload);
    });
    return true;
  }

  void exit_any_thread(int code) {
    std::weak_ptr<Core> weak = weak_from_this();
    post_main([weak, code] {
      if (auto core = weak.lock()) core->finish(code);
    });
  }

  void new_page() {
    generation.fetch_add(1);
    listeners.clear();
  }

  // ---- the window side (app.cpp; main thread) ----

  bool is_local_page() const;
  // Ends the loop once: ExitRequested, then Exit.
  void finish(int code);
  void eval(const std::string& script);
  void set_title(const std::string& title);
  // Only while the button that started it is still held; otherwise the window would stick to the
  // pointer.
  void start_dragging();
  void minimize();
  void maximize();
  void toggle_maximize();
  void close_requested_by_user();
  void destroy_window();

  // ---- the bridge (bridge_ops.cpp, update_ops.cpp; main thread) ----

  void settle(uint64_t gen, const std::string& id_json, bool ok, const std::string& value_json);
  void deliver_event(const std::string& name, const std::string& payload_json);
  void handle_message(std::string_view text);
  void run_host_op(const std::string& op, const json& args, std::shared_ptr<Responder> responder);
  void run_updater_op(const std::string& op, std::shared_ptr<Responder> responder);
};

// page_schemes.cpp: serves kestrimon://localhost/ (the embedded page) and asset:// (local files
// in the scope, to the embedded page only) to the views of `context`; `core` is the handlers'
// user data and must outlive the context.
void register_page_schemes(WebKitWebContext* context, std::weak_ptr<App::Core>* core);

}  // namespace kestrimon::host
