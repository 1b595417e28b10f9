/*
 * Checks the gates between a page and the host: which operations a capability grants, which links
 * may be opened, and which content type a path gets. An operation is first looked up by name, then
 * weighed against the capability's windows, its local-only flag and its permissions, and a refusal
 * carries a text that the tests compare word for word. The link and type checks work on the string
 * alone and need no files or network.
 */
#include "host/capability.hpp"

#include <gtest/gtest.h>

#include "host/mime.hpp"
#include "host/opener.hpp"

namespace kestrimon::host {
namespace {

// Filled by position: the name quoted in refusals, the windows it applies to, the local-only flag
// and the permissions.
Capability main_capability() {
  return {"main-capability",
          {"main"},
          true,
          {"core:window:allow-start-dragging", "core:window:allow-minimize", "core:window:allow-maximize",
           "core:window:allow-close", "core:window:allow-destroy", "core:window:allow-toggle-maximize",
           "core:window:allow-set-title", "core:event:allow-listen", "core:event:default", "opener:default",
           "updater:default", "process:default", "core:app:allow-version"}};
}

// The last two rows are operations the host knows but this capability does not grant. They keep
// "known" and "granted" apart: both pass is_known_op and are then refused by authorize.
TEST(Capability, MainCapabilityGrantsThePagesOperationsOnly) {
  const Capability cap = main_capability();
  const std::pair<const char*, bool> cases[] = {
      {"window.start_dragging", true},
      {"window.minimize", true},
      {"window.maximize", true},
      {"window.toggle_maximize", true},
      {"window.close", true},
      {"window.destroy", true},
      {"window.set_title", true},
      {"event.listen", true},
      {"event.unlisten", true},
      {"event.emit", true},
      {"event.emit_to", true},
      {"opener.open_url", true},
      {"opener.reveal_item_in_dir", true},
      {"updater.check", true},
      {"updater.download", true},
      {"updater.install", true},
      {"updater.download_and_install", true},
      {"process.restart", true},
      {"process.exit", true},
      {"app.version", true},
      {"app.platform", false},
      {"opener.open_path", false},
  };
  for (const auto& [op, granted] : cases) {
    EXPECT_TRUE(is_known_op(op)) << op;
    auto r = authorize(cap, op, "main", true);
    // The granted and refused rows share one loop, so a permission that grants too much fails here
    // just like one that grants too little.
    EXPECT_EQ(r.has_value(), granted) << op;
    if (!granted) {
      EXPECT_EQ(r.error(), std::string("host operation ") + op + " is not allowed by capability main-capability");
    }
  }
}

TEST(Capability, EachPermissionGrantsOnlyItsOwnOperations) {
  // Listening is granted by either the fine-grained permission or the event module's default set.
  for (const char* perm : {"core:event:allow-listen", "core:event:default"}) {
    Capability cap{"c", {"main"}, true, {perm}};
    EXPECT_TRUE(authorize(cap, "event.listen", "main", true)) << perm;
  }
  // Listening alone must not carry the right to emit, although the default event set grants both.
  Capability listen_only{"c", {"main"}, true, {"core:event:allow-listen"}};
  EXPECT_FALSE(authorize(listen_only, "event.emit", "main", true));
  Capability minimize_only{"c", {"main"}, true, {"core:window:allow-minimize"}};
  EXPECT_FALSE(authorize(minimize_only, "window.maximize", "main", true));
  EXPECT_FALSE(authorize(minimize_only, "window.close", "main", true));
  // A capability without permissions grants nothing, and its own name must appear in the refusal.
  Capability none{"empty", {"main"}, true, {}};
  auto r = authorize(none, "process.restart", "main", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host operation process.restart is not allowed by capability empty");
}

TEST(Capability, RefusesOtherWindowsRemotePagesAndUnknownOperations) {
  const Capability cap = main_capability();
  // The permission is held in both of these cases; only the window label or the remote origin
  // causes the refusal.
  EXPECT_FALSE(authorize(cap, "window.close", "other", true));
  EXPECT_FALSE(authorize(cap, "window.close", "main", false));  // local only
  // Changes just the flag on a copy, so the success below can only come from local_only and not
  // from a different permission list.
  Capability remote_ok = cap;
  remote_ok.local_only = false;
  EXPECT_TRUE(authorize(remote_ok, "window.close", "main", false));
  // An unknown operation gets its own message that names no capability, so a misspelt name can be
  // told from a missing permission.
  auto r = authorize(cap, "shell.execute", "main", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown host operation shell.execute");
  EXPECT_FALSE(is_known_op("shell.execute"));
  EXPECT_TRUE(permissions_for("shell.execute").empty());
}

TEST(Opener, AcceptsWebMailAndTelephoneLinksOnly) {
  // The scheme is matched without regard to case, and an address with a port, query and fragment
  // passes.
  const char* accepted[] = {"https://example.com",         "http://127.0.0.1:8080/x?y=1#z", "HTTPS://Example.com/",
                            "mailto:someone@example.com", "tel:+86-10-1234-5678"};
  for (const char* url : accepted) EXPECT_TRUE(check_open_url(url)) << url;

  const char* refused[] = {"",
                           "example.com",
                           "file:///etc/passwd",
                           "javascript:alert(1)",
                           "ftp://example.com/x",
                           "kestrimon://localhost/index.html",
                           "smb://server/share",
                           "https://",
                           "https:///path",
                           "http:example.com",
                           "mailto:",
                           "https://example.com/a b",
                           "https://example.com/\n--help",
                           "-https://example.com",
                           "1http://example.com"};
  for (const char* url : refused) {
    auto r = check_open_url(url);
    EXPECT_FALSE(r) << url;
  }
}

TEST(Opener, ErrorTextNeverRepeatsTheLink) {
  // Links may carry a login token; only the scheme is named.
  auto r = check_open_url("file:///home/u/secret-token-123");
  // Reading error() is valid only on a failed result, so the test has to stop if the link was
  // accepted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot open a link with the scheme \"file\": only http, https, mailto and tel links are opened");
  // Here the scheme is fine and the space causes the refusal, so this takes a different route to
  // an error text, which must leave the link out as well.
  auto spaced = check_open_url("https://example.com/?token=abc def");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().find("abc"), std::string::npos);
}

TEST(Mime, TypesByExtension) {
  // The text after the last dot of the last path component decides, ignoring case: index.js.map
  // counts as "map" and Photo.JPG as "jpg". A dot in a folder name, as in /home/u.d/noext, does
  // not count. No extension, an empty one or an unlisted one falls back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BFsCaCfp.js", "text/javascript"},
      {"/assets/index-DoDUbjFK.css", "text/css"},
      {"/vite.svg", "image/svg+xml"},
      {"/icons/32x32.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/data.json", "application/json"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/index.js.map", "application/json"},
      {"/home/u/Pictures/Photo.JPG", "image/jpeg"},
      {"/home/u/clip.mp4", "video/mp4"},
      {"/home/u/voice.mp3", "audio/mpeg"},
      {"/home/u/archive.tar.gz", "application/octet-stream"},
      {"/home/u/README", "application/octet-stream"},
      {"/home/u.d/noext", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_path(path), type) << path;
}

}  // namespace
}  // namespace kestrimon::host
