// The floor for start-up and memory: a bare GTK window with a WebKit view showing the same
// embedded page from the same scheme, with nothing else of the program around it (no bridge,
// no commands, no gateway). Accepts --automation so WebKitWebDriver can drive it like the
// program, and --html <file> to show that page instead (loaded as if from the same scheme), for a
// floor that needs a page of its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "host/embedded_assets.hpp"

namespace {

WebKitWebView* g_view = nullptr;

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty()) path = "/";
  auto asset = kestrimon::host::embedded_asset(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize length = asset->bytes.size();
  GBytes* bytes = g_bytes_new(asset->bytes.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), std::string(asset->mime).c_str());
  g_object_unref(stream);
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  bool webkit_defaults = false;  // WebKit's own settings instead of the program's
  const char* html_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    if (std::strcmp(argv[i], "--webkit-defaults") == 0) webkit_defaults = true;
    if (std::strcmp(argv[i], "--html") == 0 && i + 1 < argc) html_file = argv[++i];
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kestrimon");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrimon");
  webkit_web_context_register_uri_scheme(context, "kestrimon", on_scheme, nullptr, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  // The same web view settings as the program's, so that the floor differs from it only by what
  // the program adds around the page.
  WebKitSettings* settings = webkit_settings_new();
  if (!webkit_defaults) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrimon");
  gtk_window_set_default_size(GTK_WINDOW(window), 1010, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (html_file) {
    gchar* html = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(html_file, &html, nullptr, &error)) {
      g_printerr("bare_window: %s\n", error->message);
      g_error_free(error);
      return 1;
    }
    webkit_web_view_load_html(g_view, html, "kestrimon://localhost/");
    g_free(html);
  } else {
    webkit_web_view_load_uri(g_view, "kestrimon://localhost/index.html");
  }
  gtk_main();
  return 0;
}
