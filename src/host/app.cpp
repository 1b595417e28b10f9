// The GTK and WebKit side of the host: the window, the view, their signals and the event loop.
// With page_schemes.cpp, the only code that includes the toolkit's headers; the page's calls are
// answered by bridge_ops.cpp through the Core.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "host/app_core.hpp"
#include "host/asset_scope.hpp"
#include "host/bridge_script.hpp"
#include "host/opener.hpp"

namespace kestrimon::host {

namespace fs = std::filesystem;

namespace {

// Runs `f` once on the main thread when `src` fires, at the default priority; takes `src` over.
void run_once(GSource* src, std::function<void()> f) {
  // The heap copy belongs to the source: its destroy notify deletes it after the single run, or
  // when the source is destroyed without having fired.
  auto* box = new std::function<void()>(std::move(f));
  // Idle sources start at a lower priority, where steady redraws and input could hold posted work
  // back.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // A null context means the default one, which the main thread runs. Attaching is allowed from
  // other threads and takes its own reference, so ours is dropped next.
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

}  // namespace

// Callable from other threads. `f` never runs inside this call, even on the main thread; it waits
// for the loop's next turn.
void post_main(std::function<void()> f) { run_once(g_idle_source_new(), std::move(f)); }

// The delay must not be negative and must fit a guint once counted in milliseconds.
void main_after(std::chrono::milliseconds delay, std::function<void()> f) {
  run_once(g_timeout_source_new(static_cast<guint>(delay.count())), std::move(f));
}

// `f` runs off the main thread, so it must not touch GTK or WebKit; use post_main to come back.
void post_blocking(std::function<void()> f) { boost::asio::post(async::Runtime::instance().blocking(), std::move(f)); }

// ---- the Core's window side ------------------------------------------------------------------

bool App::Core::is_local_page() const {
  if (!view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kPageOrigin) + "/") || u == kPageOrigin;
}

void App::Core::finish(int code) {
  // Set before the events fire, so a handler that asks to exit again doesn't recurse, and the
  // first exit code wins. The "destroy" signal also ends up here after an earlier finish.
  if (finishing) return;
  finishing = true;
  exit_code = code;
  fire(RunEvent::ExitRequested, "");
  fire(RunEvent::Exit, "");
  alive = false;
  // The loop is null until late in run(), which therefore checks `finishing` before it starts the
  // loop.
  if (loop) g_main_loop_quit(loop);
}

// Runs asynchronously with no callback, so the script's result and any exception it throws are
// dropped.
void App::Core::eval(const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void App::Core::set_title(const std::string& title) {
  if (window) gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

void App::Core::start_dragging() {
  // The window manager needs the button, position and time of a real press, which on_button_press
  // recorded. If the page's call arrives after the release, there is nothing left to drag.
  if (!window || !press.down) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
}

void App::Core::minimize() {
  if (window) gtk_window_iconify(GTK_WINDOW(window));
}

void App::Core::maximize() {
  if (window) gtk_window_maximize(GTK_WINDOW(window));
}

void App::Core::toggle_maximize() {
  if (!window) return;
  GtkWindow* win = GTK_WINDOW(window);
  if (gtk_window_is_maximized(win)) {
    gtk_window_unmaximize(win);
  } else {
    gtk_window_maximize(win);
  }
}

// Raises "delete-event" as the title bar's close button does, so on_delete_event can leave the
// decision to the page.
void App::Core::close_requested_by_user() {
  if (window) gtk_window_close(GTK_WINDOW(window));
}

// Skips "delete-event" and goes straight to on_destroy, so the page isn't asked again.
void App::Core::destroy_window() {
  if (window) gtk_widget_destroy(window);
}

// ---- GTK / WebKit callbacks -----------------------------------------------------------------

namespace {

using Core = App::Core;

// Arguments are separated by NUL bytes: "app\0--x\0" gives "app" and "--x", and an empty argument
// between two NULs is kept. run() passes the list to execv on a restart.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `data` points to a weak_ptr, not to the Core. The lock keeps the Core alive for the length of
// the callback and gives null once it is gone. The weak_ptr itself must still exist: run() passes
// core.self, build() a static.
std::shared_ptr<Core> core_of(gpointer data) { return static_cast<std::weak_ptr<Core>*>(data)->lock(); }

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto core = core_of(data);
  if (!core) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Checked first because jsc_value_to_string converts other types too, and an object would arrive
  // as "[object Object]".
  if (!jsc_value_is_string(value)) {
    spdlog::warn("[host] ignoring a bridge message that is not text");
    return;
  }
  char* s = jsc_value_to_string(value);
  std::string text = s ? s : "";
  g_free(s);
  core->handle_message(text);
}


// Returning TRUE keeps the window open; FALSE lets GTK destroy it, which leads to on_destroy and
// the end of the loop.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto core = core_of(data);
  if (!core) return FALSE;
  core->fire(RunEvent::WindowCloseRequested, core->config.window.label);
  // A page that listens for close requests decides itself when the window goes (it destroys the
  // window when ready). A page that no longer responds cannot, so the window closes at once.
  if (core->view && core->listeners.contains(std::string(kCloseRequestedEvent)) &&
      webkit_web_view_get_is_web_process_responsive(core->view)) {
    core->deliver_event(std::string(kCloseRequestedEvent), dump_compact(json{{"label", core->config.window.label}}));
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto core = core_of(data);
  if (!core) return;
  // Cleared before finish() fires its exit events, so handlers that call back into the Core find
  // no window instead of a dying one.
  core->window = nullptr;
  core->view = nullptr;
  core->alive = false;
  // Passes the stored code, so closing the window doesn't change it.
  core->finish(core->exit_code);
}

// The web content itself closed the window (window.close(), or WebDriver's Close Window).
void on_view_close(WebKitWebView*, gpointer data) {
  auto core = core_of(data);
  if (!core || !core->window) return;
  core->fire(RunEvent::WindowCloseRequested, core->config.window.label);
  // Tested again because the event handler may already have destroyed the window.
  if (core->window) gtk_widget_destroy(core->window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto core = core_of(data);
  // COMMITTED is the point where the new document replaces the old one; the started and finished
  // stages don't count as a new page.
  if (core && event == WEBKIT_LOAD_COMMITTED) core->new_page();
}

void on_title_changed(GObject*, GParamSpec*, gpointer data) {
  auto core = core_of(data);
  if (!core || !core->view || !core->window) return;
  const char* title = webkit_web_view_get_title(core->view);
  // An empty title, as during a load, leaves the current one standing.
  if (title && *title) gtk_window_set_title(GTK_WINDOW(core->window), title);
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  spdlog::error("[host] the web content process ended (reason {})", static_cast<int>(reason));
  // The page's script state is gone with its process, so this is handled like a change of page.
  if (auto core = core_of(data)) core->new_page();
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (auto core = core_of(data)) {
    // Runs before WebKit's own handler, so the press is on record by the time the page can ask for
    // a drag. FALSE then lets the click through to the page.
    core->press = {true, event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  if (auto core = core_of(data)) core->press.down = false;
  return FALSE;
}

bool is_page_address(std::string_view uri) {
  std::string origin(kPageOrigin);
  return uri == origin || uri.starts_with(origin + "/");
}

// The window stays on the embedded page. A link the user follows elsewhere (or opens in a new
// window) goes to the default browser; any other navigation away is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Must come before the cast below, which is valid for these two decision types but not for a
  // response decision.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = raw ? raw : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Only the embedded page itself: an empty document (about:blank) would leave the window blank
  // with nothing to bring the page back.
  if (!new_window && is_page_address(uri)) return FALSE;
  // From here on the decision is ours: ignore it, then return TRUE. A page address asked for in a
  // new window is also stopped here.
  webkit_policy_decision_ignore(decision);
  // A script that navigates without a user gesture doesn't count as followed, and neither does a
  // form submission or reload within the same window.
  bool followed = webkit_navigation_action_is_user_gesture(action) &&
                  (new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  if (followed && check_open_url(uri)) {
    spdlog::info("[host] a link leaving the page goes to the default browser");
    // Launching a handler can block, so it leaves the main thread. The lambda keeps its own copy
    // of the address, since the request's text won't outlive the decision.
    post_blocking([uri] {
      if (auto ok = open_url_with_default_handler(uri); !ok) spdlog::warn("[host] opening a link failed: {}", ok.error());
    });
  } else {
    spdlog::warn("[host] refused a navigation away from the embedded page");
  }
  return TRUE;
}

// Automation drives the one existing view instead of a new one; WebKit accepts it because run()
// created it with "is-controlled-by-automation".
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto core = core_of(data);
  return core ? core->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto core = core_of(data);
  if (!core) return;
  spdlog::info("[host] automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->config.product_name.c_str());
  // A version that doesn't parse is left out, and the session goes on without it.
  if (auto v = Version::parse(core->config.version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(v->major), static_cast<guint64>(v->minor),
                                        static_cast<guint64>(v->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The web context of the process. With a folder, the page's local storage, caches and cookies
// live below it (a private folder: the page keeps its login there); without one, in the web
// engine's default folders.
Result<WebKitWebContext*> make_web_context(const std::string& folder) {
  // The default context stays WebKit's own, whereas the one created below is a new reference;
  // build() keeps either for the life of the process.
  if (folder.empty()) return webkit_web_context_get_default();
  const fs::path base(folder);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(fmt::format("cannot create the web view's data folder: {}", ec.message()));
  // create_directories leaves the mode to the umask and accepts an existing folder, so owner-only
  // access is set explicitly each time.
  if (::chmod(base.c_str(), 0700) != 0) {
    return fail(fmt::format("cannot protect the web view's data folder: {}", std::strerror(errno)));
  }
  const std::string data = (base / "data").string(), cache = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context holds it
  return context;
}

// GLib delivers this from the main loop, not from the raw signal handler, so logging and finish()
// are allowed here.
gboolean on_unix_signal(gpointer data) {
  if (auto core = core_of(data)) {
    spdlog::info("[host] termination signal received, exiting");
    core->finish(0);
  }
  // Staying installed means a second signal during shutdown is caught as well, and finish()
  // ignores it. run() removes the source.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- App ------------------------------------------------------------------------------------

App::App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

App::~App() {
  // Others may still hold the Core, so it is marked as no longer alive instead of relying on its
  // destruction.
  if (core_) core_->alive = false;
}

Result<std::unique_ptr<App>> App::build(AppConfig config) {
  // Both names are set before GTK initialises, because it derives the window class from the
  // program name.
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot initialise GTK (no display available)");

  auto core = std::make_shared<Core>();
  core->main_thread = std::this_thread::get_id();
  core->argv = read_cmdline();
  // Must precede the Updater, which is built from this config.
  if (config.updater.current_version.empty()) config.updater.current_version = config.version;
  core->updater = std::make_shared<Updater>(config.updater);
  core->scope = scope_folders(config.asset_scope, config.identifier, BaseFolders::from_system());
  core->denied = canonical_folders(config.asset_denied);
  // Moved last, since the lines above still read from `config`.
  core->config = std::move(config);

  // The web context is process-wide and outlives the App: its callbacks find the App through a
  // process-wide weak reference (one App per process).
  static std::weak_ptr<Core> context_core;
  // Expired means no Core is left, so another App can be built once the first one's Core is gone.
  if (!context_core.expired()) return fail("only one App can exist in a process");
  context_core = core;
  // Points to the static, so the handlers registered on the long-lived context keep a valid
  // address from one App to the next.
  auto* weak = &context_core;
  static bool registered = false;
  static WebKitWebContext* process_context = nullptr;
  // Done once per process: a later App reuses the context, with the data folder the first one
  // chose. The flag is set only after success, so a failed attempt can be repeated.
  if (!registered) {
    auto context = make_web_context(core->config.web_data_dir);
    if (!context) {
      context_core.reset();
      return fail(context.error());
    }
    process_context = *context;
    registered = true;
    core->context = process_context;
    register_page_schemes(core->context, weak);
    g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started), weak);
    // One local page that is never navigated away from: the smallest memory caches.
    webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  core->context = process_context;
  if (core->config.automation) webkit_web_context_set_automation_allowed(core->context, TRUE);
  return std::unique_ptr<App>(new App(std::move(core)));
}

void App::set_invoke_handler(std::function<bool(Invocation)> handler) { core_->invoke_handler = std::move(handler); }

void App::set_setup_hook(std::function<void()> hook) { core_->setup_hook = std::move(hook); }

bool App::emit(std::string_view event, const json& payload) {
  return core_->emit_any_thread(std::string(event), dump_compact(payload));
}

// `payload_json` must already be valid JSON; unlike emit(), nothing is serialised or checked here.
bool App::emit_raw(std::string_view event, std::string payload_json) {
  return core_->emit_any_thread(std::string(event), std::move(payload_json));
}

Status App::open_url(const std::string& url) { return open_url_with_default_handler(url); }

void App::present() {
  // The weak reference keeps a queued call from prolonging the Core's life, and the window is
  // looked up only when the call runs.
  std::weak_ptr<Core> weak = core_;
  post_main([weak] {
    auto core = weak.lock();
    if (!core || !core->window) return;
    GtkWindow* win = GTK_WINDOW(core->window);
    gtk_window_deiconify(win);
    gtk_window_present(win);
  });
}

void App::exit(int code) { core_->exit_any_thread(code); }

void App::request_restart() {
  // Set before the exit is requested, because run() reads it as soon as the loop has ended.
  core_->restart = true;
  core_->exit_any_thread(0);
}

// Blocks until finish() has ended the loop, then tears the window down. Returns the exit code, or
// doesn't return at all when a restart succeeds.
int App::run(std::function<void(RunEvent, const std::string& window_label)> on_run_event) {
  auto& core = *core_;
  if (!core.on_main()) {
    spdlog::error("[host] run() must be called on the thread that built the app");
    return 1;
  }
  core.on_run_event = std::move(on_run_event);
  core.self = core_;
  auto* weak = &core.self;
  const WindowConfig& wc = core.config.window;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so the bridge exists before the page's own scripts run, and into
  // the top frame only, so embedded frames don't get it.
  WebKitUserScript* script = webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string detailed = "script-message-received::" + std::string(kBridgeHandlerName);
  // Connected before the handler is registered, so no message can arrive unheard.
  g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_script_message), weak);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kBridgeHandlerName).c_str());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, wc.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // No back-forward cache for a page that never navigates, and no GPU compositing: without a GPU
  // (a virtual machine, a remote desktop) WebKit would composite through a software GL that more
  // than doubles the idle memory of the web process, for a page with no 3D or video to gain from it.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The context, content manager and automation flag can be set only at construction, hence
  // g_object_new with properties.
  core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           core.config.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references by now.
  g_object_unref(content);
  g_object_unref(settings);

  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(core.window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  gtk_window_set_resizable(win, wc.resizable ? TRUE : FALSE);
  if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The container takes over the view's floating reference, so destroying the window also disposes
  // of the view.
  gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));

  g_signal_connect(core.window, "delete-event", G_CALLBACK(on_delete_event), weak);
  g_signal_connect(core.window, "destroy", G_CALLBACK(on_destroy), weak);
  g_signal_connect(core.view, "close", G_CALLBACK(on_view_close), weak);
  g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), weak);
  g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), weak);
  g_signal_connect(core.view, "notify::title", G_CALLBACK(on_title_changed), weak);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), weak);
  g_signal_connect(core.view, "button-press-event", G_CALLBACK(on_button_press), weak);
  g_signal_connect(core.view, "button-release-event", G_CALLBACK(on_button_release), weak);

  gtk_widget_show_all(core.window);
  // Only starts the load; it comes after the signals are connected, so the first page is seen by
  // on_load_changed and on_decide_policy.
  webkit_web_view_load_uri(core.view, wc.url.c_str());

  core.loop = g_main_loop_new(nullptr, FALSE);
  core.alive = true;
  // The setup hook runs first thing in the loop, before any event can reach the program.
  core.sources.push_back(g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        if (auto c = core_of(data)) c->ensure_setup();
        return G_SOURCE_REMOVE;
      },
      weak, nullptr));
  core.sources.push_back(g_unix_signal_add(SIGTERM, on_unix_signal, weak));
  core.sources.push_back(g_unix_signal_add(SIGINT, on_unix_signal, weak));

  // Quitting a loop that isn't running yet has no effect, so an exit requested earlier has to skip
  // the loop here.
  if (!core.finishing) g_main_loop_run(core.loop);

  for (guint id : core.sources) {
    // Looked up first because the setup source has normally removed itself, and g_source_remove
    // would complain about an unknown id.
    if (GSource* src = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(src);
  }
  core.sources.clear();
  core.alive = false;
  // Still set when the loop ended through exit() or a signal instead of a closed window. The
  // pointers are cleared before the destroy, so callbacks during it see no window.
  if (core.window) {
    GtkWidget* w = core.window;
    core.window = nullptr;
    core.view = nullptr;
    gtk_widget_destroy(w);
  }
  // Let WebKit finish tearing the view down before the process goes on.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(core.loop);
  // finish() tests this pointer, so it mustn't outlive the loop.
  core.loop = nullptr;

  if (core.restart.load() && !core.argv.empty()) {
    spdlog::info("[host] restarting");
    std::vector<char*> args;
    // These pointers refer to the strings in core.argv, which must stay unchanged until execv.
    for (auto& a : core.argv) args.push_back(a.data());
    args.push_back(nullptr);
    // /proc/self/exe names the running binary even if argv[0] is relative or was found through
    // PATH. execv returns only on failure, and then the process ends normally with the exit code.
    execv("/proc/self/exe", args.data());
    spdlog::error("[host] restart failed: {}", std::strerror(errno));
  }
  return core.exit_code;
}

}  // namespace kestrimon::host
