/*
 * Works out the data folder on every call: an override if one is set, otherwise a dot-prefixed
 * folder under the home folder. The mutex guards the override, which settings_file_path follows
 * too because it goes through data_dir.
 */
#include "app/data_dir.hpp"

#include <mutex>

#include "app/product.hpp"
#include "platform/platform.hpp"

namespace kestrimon::app {
namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;
}  // namespace

std::filesystem::path data_dir() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return *g_override;
  }
  const std::string name = std::string(".") + product::kLowerName;
  auto home = platform::home_dir();
  return (home ? *home : std::filesystem::path(".")) / name;
}

std::filesystem::path settings_file_path() { return data_dir() / (std::string(product::kLowerName) + ".json"); }

void set_data_dir_override(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(dir);
}

}  // namespace kestrimon::app
