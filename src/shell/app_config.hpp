#pragma once
// The build-time application configuration: window, capability, asset scope, updater settings and
// the embedded page.
#include <filesystem>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace kestrimon::shell {

inline constexpr const char* kCapabilityId = "main-capability";
inline constexpr const char* kIdentifier = "app.kestrimon.desktop";

// Earlier versions let the web engine keep the page's storage (the login with it) in its default
// folders: `<data home>/<identifier>` and `<cache home>/<identifier>`, readable by other users.
// Removes those two folders and returns the ones removed. A link standing in their place is left
// alone (nothing behind a link is touched), and so is a folder that holds `keep`.
std::vector<std::filesystem::path> remove_legacy_web_storage(const std::filesystem::path& data_home,
                                                             const std::filesystem::path& cache_home,
                                                             std::string_view identifier,
                                                             const std::filesystem::path& keep);

host::AppConfig make_app_config(bool automation);

}  // namespace kestrimon::shell
