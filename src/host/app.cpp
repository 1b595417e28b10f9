// The GTK window, the WebKit view, the page bridge and the event loop. This is the only
// translation unit that includes the GTK and WebKit headers.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "host/asset_scope.hpp"
#include "host/bridge_message.hpp"
#include "host/bridge_script.hpp"
#include "host/capability.hpp"
#include "host/free_memory.hpp"
#include "host/host.hpp"
#include "host/mime.hpp"
#include "host/opener.hpp"
#include "host/updater.hpp"
#include "platform/platform.hpp"

namespace kestrimon::host {
namespace {

constexpr std::string_view kPageScheme = "kestrimon";
constexpr std::string_view kPageOrigin = "kestrimon://localhost";
constexpr std::string_view kAssetScheme = "asset";
constexpr std::string_view kCloseRequestedEvent = "window:close-requested";
constexpr std::string_view kDownloadProgressEvent = "updater:download-progress";
constexpr uint64_t kMaxRangeChunk = 8ull * 1024 * 1024;

// Runs `f` on the main thread from any thread, always through the loop (never inline), so a
// caller never re-enters GTK code it is part of.
void post_main(std::function<void()> f) {
  auto* box = new std::function<void()>(std::move(f));
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

// Runs `f` once on the main thread `delay` from now.
void main_after(std::chrono::milliseconds delay, std::function<void()> f) {
  auto* box = new std::function<void()>(std::move(f));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Blocking work (file reads, decompression, starting processes) goes to the runtime's pool.
void post_blocking(std::function<void()> f) { boost::asio::post(async::Runtime::instance().blocking(), std::move(f)); }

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

// The decoded path of a kestrimon://localhost/... address; nothing for another host or bad escapes.
std::optional<std::string> page_path(std::string_view uri) {
  std::string prefix = std::string(kPageOrigin);
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view raw = uri.substr(prefix.size());
  if (!raw.empty() && raw[0] != '/') return std::nullopt;  // another host, e.g. localhost.evil
  auto out = url::percent_decode(raw.substr(0, raw.find_first_of("?#")));
  if (!out) return std::nullopt;
  if (out->empty() || *out == "/") *out = "/index.html";
  return out;
}

// JSON text as a JavaScript string literal; the page parses it with JSON.parse so that keys such
// as "__proto__" arrive exactly as sent.
std::string js_json_arg(const std::string& json_text) { return "JSON.parse(" + dump_compact(json(json_text)) + ")"; }

struct Reply {
  int status = 200;
  std::string mime = "text/plain";
  std::string body;
  GInputStream* stream = nullptr;  // instead of body: owned reference
  int64_t length = -1;
  std::vector<std::pair<std::string, std::string>> headers;
};

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

// Main thread: answers a scheme request and drops our reference to it.
void finish_request(WebKitURISchemeRequest* request, Reply reply) {
  GInputStream* stream = reply.stream;
  int64_t length = reply.length;
  if (!stream) {
    auto* body = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    length = static_cast<int64_t>(g_bytes_get_size(bytes));
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), reason_of(reply.status));
  webkit_uri_scheme_response_set_content_type(response, reply.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

Reply text_reply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.mime = "text/plain";
  r.body = std::move(text);
  return r;
}

// Worker thread: the reply for one local file of the asset protocol.
Reply serve_local_file(const std::string& uri, const std::vector<fs::path>& scope, const std::vector<fs::path>& denied,
                       const std::string& range_header) {
  auto path = asset_url_path(uri);
  if (!path) return text_reply(404, "Not Found");
  auto resolved = resolve_in_scope(fs::path(*path), scope, denied);
  if (resolved.status == 403) {
    spdlog::warn("[host] asset request outside the allowed scope refused");
    return text_reply(403, "Forbidden");
  }
  if (resolved.status != 200) return text_reply(404, "Not Found");
  std::error_code ec;
  uint64_t size = fs::file_size(resolved.path, ec);
  if (ec) return text_reply(404, "Not Found");

  Reply r;
  r.mime = std::string(mime_for_path(text::path_text(resolved.path)));
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
               {"X-Content-Type-Options", "nosniff"},
               // Local documents are shown, never run: no script of a local file reaches the bridge.
               {"Content-Security-Policy", "sandbox"}};
  std::optional<std::optional<ByteRange>> range;
  if (!range_header.empty()) range = parse_byte_range(range_header, size);
  if (range && !*range) {
    Reply bad = text_reply(416, "Range Not Satisfiable");
    bad.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
    return bad;
  }
  if (range) {
    ByteRange rg = **range;
    rg.last = std::min(rg.last, rg.first + kMaxRangeChunk - 1);
    std::ifstream in(resolved.path, std::ios::binary);
    if (!in) return text_reply(404, "Not Found");
    in.seekg(static_cast<std::streamoff>(rg.first));
    r.body.resize(rg.last - rg.first + 1);
    in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    r.body.resize(static_cast<size_t>(in.gcount()));
    if (r.body.empty()) return text_reply(416, "Range Not Satisfiable");  // the file shrank meanwhile
    r.status = 206;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", rg.first, rg.first + r.body.size() - 1, size));
    return r;
  }
  GFile* file = g_file_new_for_path(resolved.path.c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (!stream) return text_reply(404, "Not Found");
  r.stream = G_INPUT_STREAM(stream);
  r.length = static_cast<int64_t>(size);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct App::Core : std::enable_shared_from_this<App::Core> {
  AppConfig config;
  std::thread::id main_thread;
  std::vector<std::string> argv;
  std::vector<fs::path> scope;
  std::vector<fs::path> denied;  // never served, whatever the scope says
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
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;
  std::vector<guint> sources;  // main-loop sources of run()
  // Page calls, their answers and events to the page are traffic: once it stops, freed heap goes back.
  FreeMemory free_memory{FreeMemory::Hooks{.after = main_after}};
  // The user data of the window's and view's signal handlers: valid while the Core lives, which
  // is longer than the window and the view.
  std::weak_ptr<Core> self;

  // Any thread.
  std::atomic<bool> alive{false};         // the window exists and the loop runs
  std::atomic<uint64_t> generation{0};    // changes with every page load
  std::atomic<bool> restart{false};

  // Updater state shared by the page's update operations.
  std::mutex update_m;
  std::optional<UpdateInfo> update;       // from the last check
  std::optional<fs::path> package;        // verified download of `update`
  bool update_busy = false;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  bool is_local_page() const {
    if (!view) return false;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with(std::string(kPageOrigin) + "/") || u == kPageOrigin;
  }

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

  // Ends the loop once: ExitRequested, then Exit.
  void finish(int code) {
    if (finishing) return;
    finishing = true;
    exit_code = code;
    fire(RunEvent::ExitRequested, "");
    fire(RunEvent::Exit, "");
    alive = false;
    if (loop) g_main_loop_quit(loop);
  }

  // ---- page delivery (main thread) ----

  void eval(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void settle(uint64_t gen, const std::string& id_json, bool ok, const std::string& value_json) {
    free_memory.traffic();
    if (!view || gen != generation.load()) return;  // the page that asked is gone
    eval("window.__KESTRIMON__&&window.__KESTRIMON__.__settle(" + id_json + "," + (ok ? "true" : "false") + "," +
         js_json_arg(value_json) + ")");
  }

  void deliver_event(const std::string& name, const std::string& payload_json) {
    free_memory.traffic();
    if (!view || !listeners.contains(name)) return;
    eval("window.__KESTRIMON__&&window.__KESTRIMON__.__emit(" + dump_compact(json(name)) + "," +
         js_json_arg(payload_json) + ")");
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

  // ---- bridge (main thread) ----

  void handle_message(std::string_view text);
  void run_host_op(const std::string& op, const json& args, std::shared_ptr<Responder> responder);
  void run_updater_op(const std::string& op, std::shared_ptr<Responder> responder);
  void close_requested_by_user();
};

namespace {

using Core = App::Core;

// One page call's answer. The first answer wins; it reaches the page on the main thread, and only
// while the page that asked is still loaded.
class BridgeResponder final : public Responder {
 public:
  BridgeResponder(std::weak_ptr<Core> core, uint64_t generation, std::string id_json)
      : core_(std::move(core)), generation_(generation), id_json_(std::move(id_json)) {}
  ~BridgeResponder() override {
    if (!answered_.load()) answer(false, dump_compact(json("the call ended without an answer")));
  }
  void resolve(const json& value) override { answer(true, dump_compact(value)); }
  void reject(const std::string& text) override { answer(false, dump_compact(json(text))); }

 private:
  void answer(bool ok, std::string value_json) {
    if (answered_.exchange(true)) return;
    post_main([core = core_, gen = generation_, id = id_json_, ok, value = std::move(value_json)] {
      if (auto c = core.lock()) c->settle(gen, id, ok, value);
    });
  }
  std::weak_ptr<Core> core_;
  uint64_t generation_;
  std::string id_json_;
  std::atomic<bool> answered_{false};
};

std::string string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

async::Task<void> updater_task(std::shared_ptr<Core> core, std::string op, std::shared_ptr<Responder> responder) {
  auto updater = core->updater;
  auto release = [&core] {
    std::lock_guard lock(core->update_m);
    core->update_busy = false;
  };
  if (op == "updater.check") {
    auto result = co_await updater->check();
    if (!result) {
      release();
      responder->reject(result.error());
      co_return;
    }
    json answer = *result ? (*result)->to_page() : json(nullptr);
    {
      std::lock_guard lock(core->update_m);
      core->update = *result;
      if (core->package) {
        std::error_code ignored;
        fs::remove(*core->package, ignored);
      }
      core->package.reset();
      core->update_busy = false;
    }
    responder->resolve(answer);
    co_return;
  }

  std::optional<UpdateInfo> update;
  std::optional<fs::path> package;
  {
    std::lock_guard lock(core->update_m);
    update = core->update;
    package = core->package;
  }
  if (!update) {
    release();
    responder->reject("no update is available: check for updates first");
    co_return;
  }
  if (op != "updater.install" && !package) {
    std::weak_ptr<Core> weak = core;
    auto progress = [weak](const json& event) {
      if (auto c = weak.lock()) c->emit_any_thread(std::string(kDownloadProgressEvent), dump_compact(event));
    };
    auto file = co_await updater->download(*update, std::move(progress));
    if (!file) {
      release();
      responder->reject(file.error());
      co_return;
    }
    package = std::move(*file);
    std::lock_guard lock(core->update_m);
    core->package = package;
  }
  if (op == "updater.download") {
    release();
    responder->resolve(nullptr);
    co_return;
  }
  if (!package) {
    release();
    responder->reject("no verified update has been downloaded");
    co_return;
  }
  auto installed = updater->install(*update, *package);
  release();
  if (!installed) {
    responder->reject(installed.error());
    co_return;
  }
  responder->resolve(nullptr);
}

}  // namespace

void App::Core::run_updater_op(const std::string& op, std::shared_ptr<Responder> responder) {
  {
    std::lock_guard lock(update_m);
    if (update_busy) {
      responder->reject("an update operation is already running");
      return;
    }
    update_busy = true;
  }
  async::spawn(updater_task(shared_from_this(), op, std::move(responder)));
}

void App::Core::close_requested_by_user() {
  if (!window) return;
  gtk_window_close(GTK_WINDOW(window));
}

void App::Core::run_host_op(const std::string& op, const json& args, std::shared_ptr<Responder> responder) {
  auto allowed = authorize(config.capability, op, config.window.label, is_local_page());
  if (!allowed) {
    spdlog::warn("[host] {}", allowed.error());
    responder->reject(allowed.error());
    return;
  }
  GtkWindow* win = window ? GTK_WINDOW(window) : nullptr;
  if (op.starts_with("window.") && !win) {
    responder->reject("the window is gone");
    return;
  }

  if (op == "window.set_title") {
    auto it = args.find("title");
    if (it == args.end() || !it->is_string()) {
      responder->reject("window.set_title needs a text `title`");
      return;
    }
    gtk_window_set_title(win, it->get<std::string>().c_str());
    responder->resolve(nullptr);
  } else if (op == "window.start_dragging") {
    // Only while the button that started it is still held; otherwise the window would stick to
    // the pointer.
    if (press.down) {
      gtk_window_begin_move_drag(win, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                 static_cast<gint>(press.y_root), press.time);
    }
    responder->resolve(nullptr);
  } else if (op == "window.minimize") {
    gtk_window_iconify(win);
    responder->resolve(nullptr);
  } else if (op == "window.maximize") {
    gtk_window_maximize(win);
    responder->resolve(nullptr);
  } else if (op == "window.toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    responder->resolve(nullptr);
  } else if (op == "window.close") {
    responder->resolve(nullptr);
    std::weak_ptr<Core> weak = weak_from_this();
    post_main([weak] {
      if (auto c = weak.lock()) c->close_requested_by_user();
    });
  } else if (op == "window.destroy") {
    responder->resolve(nullptr);
    std::weak_ptr<Core> weak = weak_from_this();
    post_main([weak] {
      if (auto c = weak.lock(); c && c->window) gtk_widget_destroy(c->window);
    });
  } else if (op == "event.listen") {
    std::string name = string_arg(args, "event");
    if (name.empty()) {
      responder->reject("event.listen needs an `event` name");
      return;
    }
    int64_t id = next_listener++;
    listeners[name].insert(id);
    responder->resolve(id);
  } else if (op == "event.unlisten") {
    std::string name = string_arg(args, "event");
    auto id = args.find("id");
    auto it = listeners.find(name);
    if (it != listeners.end() && id != args.end() && id->is_number_integer()) {
      it->second.erase(id->get<int64_t>());
      if (it->second.empty()) listeners.erase(it);
    }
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
      std::string label = target == args.end()                ? std::string()
                          : target->is_string()               ? target->get<std::string>()
                          : target->is_object()               ? string_arg(*target, "label")
                                                              : std::string();
      to_us = label == config.window.label;
    }
    if (to_us) {
      auto payload = args.find("payload");
      deliver_event(name, payload == args.end() ? "null" : dump_compact(*payload));
    }
    responder->resolve(nullptr);
  } else if (op == "opener.open_url") {
    std::string url = string_arg(args, "url");
    if (auto ok = check_open_url(url); !ok) {
      responder->reject(ok.error());
      return;
    }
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
        auto resolved = resolve_in_scope(p, scope_copy, denied_copy);
        if (resolved.status != 200) {
          responder->reject("the path is outside the folders the page may open");
          return;
        }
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
    restart = true;
    exit_any_thread(0);
  } else if (op == "process.exit") {
    auto code = args.find("code");
    responder->resolve(nullptr);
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
  ensure_setup();
  free_memory.traffic();
  BridgeMessage read = read_bridge_message(text);
  if (!read.id) {
    spdlog::warn("[host] dropped a bridge message without a readable id");
    return;
  }
  auto responder = std::make_shared<BridgeResponder>(weak_from_this(), generation.load(), std::to_string(*read.id));
  if (!read.body) {
    spdlog::warn("[host] a bridge message could not be read; answering with an error");
    responder->reject("the call's arguments cannot be read");
    return;
  }
  json& msg = *read.body;
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (!is_local_page()) {
    // Only the embedded page may reach the program; a page from anywhere else gets nothing.
    spdlog::warn("[host] refused a bridge call from a page that is not the embedded page");
    responder->reject("the host bridge is only available to the embedded page");
    return;
  }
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
      handled = invoke_handler(Invocation{cmd, std::move(args), responder});
    } catch (const std::exception& e) {
      spdlog::error("[host] command {} threw: {}", cmd, e.what());
      responder->reject(e.what());
      return;
    }
  }
  if (!handled) responder->reject(fmt::format("Command {} not found", cmd));
}

// ---- GTK / WebKit callbacks -----------------------------------------------------------------

namespace {

std::shared_ptr<Core> core_of(gpointer data) { return static_cast<std::weak_ptr<Core>*>(data)->lock(); }

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto core = core_of(data);
  if (!core) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    spdlog::warn("[host] ignoring a bridge message that is not text");
    return;
  }
  char* s = jsc_value_to_string(value);
  std::string text = s ? s : "";
  g_free(s);
  core->handle_message(text);
}

void on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto core = core_of(data);
  g_object_ref(request);
  auto path = page_path(webkit_uri_scheme_request_get_uri(request));
  if (!core || !path) {
    finish_request(request, text_reply(404, "Not Found"));
    return;
  }
  auto assets = core->config.assets;
  std::string p = *path;
  std::string csp = core->config.page_csp;
  post_blocking([request, assets, p, csp] {
    std::optional<Asset> asset;
    try {
      if (assets) asset = assets(p);
    } catch (const std::exception& e) {
      spdlog::error("[host] page asset {} failed: {}", p, e.what());
    }
    Reply reply = asset ? Reply{} : text_reply(404, "Not Found");
    if (asset) {
      reply.mime = std::string(asset->mime);
      reply.body = std::move(asset->bytes);
      if (!csp.empty()) reply.headers.emplace_back("Content-Security-Policy", csp);
    }
    post_main([request, reply = std::move(reply)]() mutable { finish_request(request, std::move(reply)); });
  });
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto core = core_of(data);
  g_object_ref(request);
  // Local files go only to the embedded page.
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  if (!core || !from || from != core->view || !core->is_local_page()) {
    finish_request(request, text_reply(403, "Forbidden"));
    return;
  }
  std::string range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto scope = core->scope;
  auto denied = core->denied;
  post_blocking([request, uri, scope, denied, range] {
    Reply reply = serve_local_file(uri, scope, denied, range);
    if (reply.status >= 400) {
      // Let the page read the status of a refused request too.
      reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    }
    post_main([request, reply = std::move(reply)]() mutable { finish_request(request, std::move(reply)); });
  });
}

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
  core->window = nullptr;
  core->view = nullptr;
  core->alive = false;
  core->finish(core->exit_code);
}

// The web content itself closed the window (window.close(), or WebDriver's Close Window).
void on_view_close(WebKitWebView*, gpointer data) {
  auto core = core_of(data);
  if (!core || !core->window) return;
  core->fire(RunEvent::WindowCloseRequested, core->config.window.label);
  if (core->window) gtk_widget_destroy(core->window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto core = core_of(data);
  if (core && event == WEBKIT_LOAD_COMMITTED) core->new_page();
}

void on_title_changed(GObject*, GParamSpec*, gpointer data) {
  auto core = core_of(data);
  if (!core || !core->view || !core->window) return;
  const char* title = webkit_web_view_get_title(core->view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(core->window), title);
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  spdlog::error("[host] the web content process ended (reason {})", static_cast<int>(reason));
  if (auto core = core_of(data)) core->new_page();
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (auto core = core_of(data)) {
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
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_is_user_gesture(action) &&
                  (new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  if (followed && check_open_url(uri)) {
    spdlog::info("[host] a link leaving the page goes to the default browser");
    post_blocking([uri] {
      if (auto ok = open_url_with_default_handler(uri); !ok) spdlog::warn("[host] opening a link failed: {}", ok.error());
    });
  } else {
    spdlog::warn("[host] refused a navigation away from the embedded page");
  }
  return TRUE;
}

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
  if (folder.empty()) return webkit_web_context_get_default();
  const fs::path base(folder);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(fmt::format("cannot create the web view's data folder: {}", ec.message()));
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

gboolean on_unix_signal(gpointer data) {
  if (auto core = core_of(data)) {
    spdlog::info("[host] termination signal received, exiting");
    core->finish(0);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- App ------------------------------------------------------------------------------------

App::App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

App::~App() {
  if (core_) core_->alive = false;
}

Result<std::unique_ptr<App>> App::build(AppConfig config) {
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot initialise GTK (no display available)");

  auto core = std::make_shared<Core>();
  core->main_thread = std::this_thread::get_id();
  core->argv = read_cmdline();
  if (config.updater.current_version.empty()) config.updater.current_version = config.version;
  core->updater = std::make_shared<Updater>(config.updater);
  core->scope = scope_folders(config.asset_scope, config.identifier, BaseFolders::from_system());
  core->denied = canonical_folders(config.asset_denied);
  core->config = std::move(config);

  // The web context is process-wide and outlives the App: its callbacks find the App through a
  // process-wide weak reference (one App per process).
  static std::weak_ptr<Core> context_core;
  if (!context_core.expired()) return fail("only one App can exist in a process");
  context_core = core;
  auto* weak = &context_core;
  static bool registered = false;
  static WebKitWebContext* process_context = nullptr;
  if (!registered) {
    auto context = make_web_context(core->config.web_data_dir);
    if (!context) {
      context_core.reset();
      return fail(context.error());
    }
    process_context = *context;
    registered = true;
    core->context = process_context;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
    for (std::string_view scheme : {kPageScheme, kAssetScheme}) {
      std::string s(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    webkit_web_context_register_uri_scheme(core->context, std::string(kPageScheme).c_str(), on_page_scheme, weak,
                                           nullptr);
    webkit_web_context_register_uri_scheme(core->context, std::string(kAssetScheme).c_str(), on_asset_scheme, weak,
                                           nullptr);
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

bool App::emit_raw(std::string_view event, std::string payload_json) {
  return core_->emit_any_thread(std::string(event), std::move(payload_json));
}

Status App::open_url(const std::string& url) { return open_url_with_default_handler(url); }

void App::present() {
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
  core_->restart = true;
  core_->exit_any_thread(0);
}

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
  WebKitUserScript* script = webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string detailed = "script-message-received::" + std::string(kBridgeHandlerName);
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

  core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           core.config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(core.window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  gtk_window_set_resizable(win, wc.resizable ? TRUE : FALSE);
  if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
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

  if (!core.finishing) g_main_loop_run(core.loop);

  for (guint id : core.sources) {
    if (GSource* src = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(src);
  }
  core.sources.clear();
  core.alive = false;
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
  core.loop = nullptr;

  if (core.restart.load() && !core.argv.empty()) {
    spdlog::info("[host] restarting");
    std::vector<char*> args;
    for (auto& a : core.argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    spdlog::error("[host] restart failed: {}", std::strerror(errno));
  }
  return core.exit_code;
}

}  // namespace kestrimon::host
