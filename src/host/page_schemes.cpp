// The two schemes of the window's web context: kestrimon://localhost/ serves the embedded page
// (with its content security policy), asset:// serves local files inside the scope, to the
// embedded page only, with byte ranges for media.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/url.hpp"
#include "host/app_core.hpp"
#include "host/asset_scope.hpp"
#include "host/mime.hpp"

namespace kestrimon::host {
namespace {

namespace fs = std::filesystem;

// Upper limit for one range reply, whose bytes are held in memory; a file asked for without a
// range is streamed instead.
constexpr uint64_t kMaxRangeChunk = 8ull * 1024 * 1024;

// `data` is the pointer handed to register_page_schemes. The result is null once the core is gone,
// and the handlers then refuse the request.
std::shared_ptr<App::Core> scheme_core(gpointer data) { return static_cast<std::weak_ptr<App::Core>*>(data)->lock(); }

// The decoded path of a kestrimon://localhost/... address; nothing for another host or bad escapes.
std::optional<std::string> page_path(std::string_view uri) {
  std::string prefix = std::string(kPageOrigin);
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view raw = uri.substr(prefix.size());
  if (!raw.empty() && raw[0] != '/') return std::nullopt;  // another host, e.g. localhost.evil
  // The query and fragment are cut off before decoding, so an escaped question mark stays part of
  // the path: "/a%3Fb.js?v=1" becomes "/a?b.js".
  auto out = url::percent_decode(raw.substr(0, raw.find_first_of("?#")));
  if (!out) return std::nullopt;
  if (out->empty() || *out == "/") *out = "/index.html";
  return out;
}

// An answer built on a worker thread and handed to finish_request on the main thread. The content
// is in `body` or in `stream`; with a stream, `length` has to be set too, since finish_request
// works it out for a body alone.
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
    // The text moves to a heap string that the GBytes frees through its callback, so the body is
    // not copied and lives as long as WebKit reads from it.
    auto* body = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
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
  // The response holds its own reference to the stream, so this drops the one that came with the
  // reply or was created above.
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
  // Everything after this uses the resolved path, not the requested one, so the file that is
  // opened is the one the scope check decided on.
  auto resolved = resolve_in_scope(fs::path(*path), scope, denied);
  if (resolved.status == 403) {
    // The log line leaves the path out.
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
  // The outer optional tells whether a Range header was sent, the inner one whether it could be
  // met. An empty outer value leads to the whole file, an empty inner one to status 416.
  std::optional<std::optional<ByteRange>> range;
  if (!range_header.empty()) range = parse_byte_range(range_header, size);
  if (range && !*range) {
    // A fresh reply, so the file's type and headers set above do not go out with the error.
    // Content-Range carries the real size, so the page can ask again.
    Reply bad = text_reply(416, "Range Not Satisfiable");
    bad.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
    return bad;
  }
  if (range) {
    ByteRange rg = **range;
    // `last` is inclusive, hence the -1. For a 20971520-byte file and the range 0-20971519 this
    // gives 8388607, and the page sees from Content-Range that it has to ask for the rest.
    rg.last = std::min(rg.last, rg.first + kMaxRangeChunk - 1);
    std::ifstream in(resolved.path, std::ios::binary);
    if (!in) return text_reply(404, "Not Found");
    in.seekg(static_cast<std::streamoff>(rg.first));
    r.body.resize(rg.last - rg.first + 1);
    in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    // Cut to what was really read, so that no zero bytes from the resize are sent as file content.
    r.body.resize(static_cast<size_t>(in.gcount()));
    if (r.body.empty()) return text_reply(416, "Range Not Satisfiable");  // the file shrank meanwhile
    r.status = 206;
    // Computed from the bytes read instead of the range asked for, so the header agrees with the
    // body even after a short read.
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", rg.first, rg.first + r.body.size() - 1, size));
    return r;
  }
  GFile* file = g_file_new_for_path(resolved.path.c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (!stream) return text_reply(404, "Not Found");
  // The reference from g_file_read passes to the reply, and finish_request releases it.
  r.stream = G_INPUT_STREAM(stream);
  r.length = static_cast<int64_t>(size);
  return r;
}

void on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto core = scheme_core(data);
  // Holds the request while the work moves to another thread and back. finish_request drops this
  // reference, so each path out of the handler has to reach it exactly once.
  g_object_ref(request);
  auto path = page_path(webkit_uri_scheme_request_get_uri(request));
  if (!core || !path) {
    finish_request(request, text_reply(404, "Not Found"));
    return;
  }
  // Copied here on the main thread, so the worker needs neither the core nor a lock on its
  // configuration.
  auto assets = core->config.assets;
  std::string p = *path;
  std::string csp = core->config.page_csp;
  post_blocking([request, assets, p, csp] {
    std::optional<Asset> asset;
    // An exception from the callback is logged and ends as a 404, like an unknown path; without
    // the catch the request would stay unanswered.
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
    // WebKit objects are used on the main thread, so the worker passes the request pointer through
    // untouched and sends the finished reply back. `mutable` lets the lambda move the reply out.
    post_main([request, reply = std::move(reply)]() mutable { finish_request(request, std::move(reply)); });
  });
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto core = scheme_core(data);
  g_object_ref(request);
  // Local files go only to the embedded page.
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  // Tested on the main thread, where the view's state belongs, and before any file work starts.
  // The null test on `from` comes first because a request need not belong to a view.
  if (!core || !from || from != core->view || !core->is_local_page()) {
    finish_request(request, text_reply(403, "Forbidden"));
    return;
  }
  std::string range;
  // Both the header set and the Range header may be absent; `range` then stays empty and the whole
  // file is served.
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Copies again, so that the worker's scope check does not depend on the core staying alive.
  auto scope = core->scope;
  auto denied = core->denied;
  post_blocking([request, uri, scope, denied, range] {
    Reply reply = serve_local_file(uri, scope, denied, range);
    // Successful replies already carry this header from serve_local_file, and appending it to them
    // would send it twice.
    if (reply.status >= 400) {
      // Let the page read the status of a refused request too.
      reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    }
    post_main([request, reply = std::move(reply)]() mutable { finish_request(request, std::move(reply)); });
  });
}

}  // namespace

// `core` is passed on as user data without a destroy function, so the caller keeps ownership and
// the weak_ptr has to exist for as long as the context can call the handlers.
void register_page_schemes(WebKitWebContext* context, std::weak_ptr<App::Core>* core) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kPageScheme, kAssetScheme}) {
    std::string s(scheme);
    // Marking the schemes secure avoids mixed-content blocking. CORS has to be enabled as well,
    // because the page and its local files have different origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_scheme, core, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_scheme, core, nullptr);
}

}  // namespace kestrimon::host
