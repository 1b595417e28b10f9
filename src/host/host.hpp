#pragma once
// The desktop web-view host: one window with a web view showing the embedded page from
// kestrimon://localhost/, the page bridge (commands, events, the host's own operations under a
// capability), run events, and the opener, process and updater plugins. It knows nothing of the
// program's commands: the shell configures it and answers invocations.
//
// Page side (injected before any page script), `window.__KESTRIMON__`:
//   invoke(cmd, args) -> Promise        resolves with the command's JSON result, rejects with its text
//   listen(event, handler) -> Promise<unlisten>   handler gets {event, payload}; unlisten() -> Promise
//   host(op, args) -> Promise           the host's own operations (see capability.hpp for the list)
// The window never leaves the embedded page: navigations elsewhere are refused, and a link the user
// follows (or opens in a new window) goes to the desktop's default handler instead.
// Events the host itself emits to the page:
//   "window:close-requested" {label}    the user asked to close the window. While the page listens for
//                                       it the window stays open and the page decides: host("window.destroy")
//                                       lets it go, host("window.close") raises the request again.
//   "updater:download-progress"         {event: "Started", data: {contentLength}} |
//                                       {event: "Progress", data: {chunkLength}} | {event: "Finished"}
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::host {

struct WindowConfig {
  std::string label = "main";
  std::string url = "kestrimon://localhost/index.html";
  std::string title = "Belqo";
  int width = 1010, height = 900;  // logical pixels
  bool center = true, devtools = true, resizable = true;
};

// Grants the page the host operations named by `permissions`, for the listed windows, and (when
// `local_only`) only while the window shows the embedded page.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<std::string> permissions;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string current_version;         // empty: AppConfig::version
  std::string download_dir;            // private folder for downloaded packages (created 0700)
};

struct Asset {
  std::string_view mime;
  std::string bytes;
};

struct AppConfig {
  std::string product_name, version, identifier;
  WindowConfig window;
  Capability capability;
  std::vector<std::string> asset_scope;  // patterns such as "$HOME/**"
  // Absolute folders the asset protocol and the opener never serve, whatever the scope says.
  std::vector<std::string> asset_denied;
  // Content-Security-Policy sent with every page response (empty: none).
  std::string page_csp;
  UpdaterConfig updater;
  // The embedded page: path ("/index.html", "/assets/x.js") to its media type and bytes.
  // Called on worker threads, possibly several at once.
  std::function<std::optional<Asset>(std::string_view path)> assets;
  bool automation = false;  // allow WebKitWebDriver to drive the window
  // When set, the page's storage, caches and cookies live in this folder (made 0700) instead of
  // the web engine's default folders under the user's data and cache folders.
  std::string web_data_dir;
};

// One answer to one invocation. Thread-safe; the first answer wins; delivery happens on the main
// thread. A responder dropped without an answer rejects the call.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const json& value) = 0;
  virtual void reject(const std::string& text) = 0;
};

struct Invocation {
  std::string cmd;
  json args;
  std::shared_ptr<Responder> responder;
};

enum class RunEvent { Exit, ExitRequested, WindowCloseRequested };

class App {
 public:
  // Initialises GTK and the web context; the window is created by run(). One App per process;
  // the calling thread becomes the main thread.
  static Result<std::unique_ptr<App>> build(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called on the main thread for every page invocation; returning false rejects the call with
  // "Command {cmd} not found". Set before run().
  void set_invoke_handler(std::function<bool(Invocation)> handler);
  // Called once on the main thread after the window exists and the loop has started, before any
  // run event or invocation.
  void set_setup_hook(std::function<void()> hook);

  // Sends a named event to the page. Thread-safe; delivered on the main thread. False once the
  // window is gone or the loop has ended.
  bool emit(std::string_view event, const json& payload);
  // The same with the payload given as JSON text (used as is; must be valid JSON).
  bool emit_raw(std::string_view event, std::string payload_json);

  // Opens an http, https, mailto or tel URL with the desktop's default handler. Blocks until the
  // handler has been started: call it off the main thread.
  Status open_url(const std::string& url);

  // Creates the window and runs the event loop on the calling (main) thread until the program
  // exits; returns the exit code. When a restart was requested, the program is started again in
  // place of returning.
  int run(std::function<void(RunEvent, const std::string& window_label)> on_run_event);

  // Thread-safe: brings the window to the front (restored from a minimised state). Nothing once
  // the window is gone.
  void present();

  // Thread-safe: ends the loop with `code` (ExitRequested, then Exit).
  void exit(int code);
  // Thread-safe: exits with code 0 and starts the program again with its original arguments.
  void request_restart();

  struct Core;

 private:
  explicit App(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace kestrimon::host
