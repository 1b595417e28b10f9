#include "shell/app_config.hpp"

#include <cstdlib>
#include <filesystem>

#include "host/embedded_assets.hpp"
#include "shell/data_dir.hpp"
#include "shell/product.hpp"

namespace kestrimon::shell {
namespace {

// Our own minisign key; release packages are signed with its secret half, kept outside the repo.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUYwRjM2RUJCRUMwMzhBNApSV1NrT01DKzZ6WVBuMk95a3RC"
    "RjE4MElNQlFTak50NHU4aFhoNURuQmEzSEtQY0d6L2IxT3RDZgo=";
constexpr const char* kUpdateEndpoint = "https://update.kestrimon.app/assets/update/update.json";

}  // namespace

host::AppConfig make_app_config(bool automation) {
  host::AppConfig c;
  c.product_name = product::kName;
  c.version = product::kVersion;
  c.identifier = "app.kestrimon.desktop";
  c.window = host::WindowConfig{};  // "main", index.html, "Belqo", 1010 x 900, centred, devtools on
  c.capability = {kCapabilityId,
                  {"main"},
                  true,
                  {"core:window:allow-start-dragging", "core:window:allow-minimize", "core:window:allow-maximize",
                   "core:window:allow-close", "core:window:allow-destroy", "core:window:allow-toggle-maximize",
                   "core:window:allow-set-title", "core:event:allow-listen", "core:event:default", "opener:default",
                   "updater:default", "process:default",
                   // The page registers this computer as a device under the program's real version.
                   "core:app:allow-version"}};
  c.asset_scope = {"$HOME/**",     "$TEMP/**",    "$DOWNLOAD/**",     "$DOCUMENT/**", "$DESKTOP/**",
                   "$PICTURE/**",  "$VIDEO/**",   "$AUDIO/**",        "$APPDATA/**",  "$APPLOCALDATA/**",
                   "$APPCACHE/**", "$APPLOG/**",  "$CACHE/**",        "$LOCALDATA/**"};
  // The data folder holds the identity, the gateway's token and the logs: the page never reads it.
  c.asset_denied = {std::filesystem::absolute(data_dir()).string()};
  // The page also carries its own policy (with the addresses it may connect to); this one holds even
  // without it.
  c.page_csp =
      "script-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; frame-ancestors 'none'";
  // The endpoint can be pointed elsewhere for testing the updater against a local manifest.
  const char* endpoint = std::getenv("KESTRIMON_UPDATE_ENDPOINT");
  c.updater = {{endpoint && *endpoint ? endpoint : kUpdateEndpoint}, kUpdaterPubkey, product::kVersion,
               (std::filesystem::absolute(data_dir()) / "updates").string()};
  // The page keeps its login in its local storage: private, inside the data folder.
  c.web_data_dir = (std::filesystem::absolute(data_dir()) / "webview").string();
  c.assets = [](std::string_view path) { return host::embedded_asset(path); };
  c.automation = automation;
  return c;
}

}  // namespace kestrimon::shell
