#include "shell/app_config.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/data_dir.hpp"
#include "app/product.hpp"
#include "host/embedded_assets.hpp"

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
  c.identifier = kIdentifier;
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
  c.asset_denied = {std::filesystem::absolute(app::data_dir()).string()};
  // The page also carries its own policy (with the addresses it may connect to); this one holds even
  // without it.
  c.page_csp =
      "script-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; frame-ancestors 'none'";
  // The endpoint can be pointed elsewhere for testing the updater against a local manifest.
  const char* endpoint = std::getenv("KESTRIMON_UPDATE_ENDPOINT");
  c.updater = {{endpoint && *endpoint ? endpoint : kUpdateEndpoint}, kUpdaterPubkey, product::kVersion,
               (std::filesystem::absolute(app::data_dir()) / "updates").string()};
  // The page keeps its login in its local storage: private, inside the data folder.
  c.web_data_dir = (std::filesystem::absolute(app::data_dir()) / "webview").string();
  c.assets = [](std::string_view path) { return host::embedded_asset(path); };
  c.automation = automation;
  return c;
}

std::vector<std::filesystem::path> remove_legacy_web_storage(const std::filesystem::path& data_home,
                                                             const std::filesystem::path& cache_home,
                                                             std::string_view identifier,
                                                             const std::filesystem::path& keep) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const fs::path name(identifier);
  if (identifier.empty() || name != name.filename() || identifier == "." || identifier == "..") return removed;
  const fs::path kept = keep.empty() ? fs::path() : fs::absolute(keep).lexically_normal();
  for (const fs::path& home : {data_home, cache_home}) {
    if (home.empty() || !home.is_absolute()) continue;
    const fs::path folder = (home / name).lexically_normal();
    std::error_code ec;
    // symlink_status: a link in the folder's place is seen as a link, never as what it points to.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    if (!kept.empty() && std::mismatch(folder.begin(), folder.end(), kept.begin(), kept.end()).first == folder.end())
      continue;  // our data folder lies inside
    // remove_all deletes links found inside as links and does not descend through them.
    fs::remove_all(folder, ec);
    if (ec) spdlog::warn("[App] Cannot remove the old web storage {}: {}", folder.string(), ec.message());
    else removed.push_back(folder);
  }
  return removed;
}

}  // namespace kestrimon::shell
