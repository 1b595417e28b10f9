// Whether the agent's sandbox can run here. The gateway (which inherits our environment) starts a
// sandboxed session's container through the "docker" command it finds in PATH, which talks to a
// Docker daemon; without either every sandboxed message fails after a long wait. The probe looks
// for both without running anything: the command in PATH, and DOCKER_HOST or a daemon socket.
#include <cstdlib>
#include <system_error>

#include "agent_settings/agent_settings.hpp"

namespace kestrimon::agent_settings {
namespace {

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr const char* kDockerCommand = "docker.exe";
#else
constexpr char kPathSeparator = ':';
constexpr const char* kDockerCommand = "docker";
#endif

bool is_program(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
#ifdef _WIN32
  return true;
#else
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
#endif
}

bool command_in_path(const std::string& path, const char* command) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(kPathSeparator, start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && is_program(std::filesystem::path(dir) / command)) return true;
    start = end + 1;
  }
  return false;
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

ContainerRuntimeProbe local_container_runtime_probe() {
  ContainerRuntimeProbe probe;
  probe.path = env("PATH").value_or("");
  probe.docker_host = env("DOCKER_HOST");
#ifdef _WIN32
  probe.daemon_sockets = {R"(\\.\pipe\docker_engine)"};
#else
  probe.daemon_sockets = {"/var/run/docker.sock", "/run/docker.sock"};
  if (auto runtime = env("XDG_RUNTIME_DIR")) probe.daemon_sockets.emplace_back(std::filesystem::path(*runtime) / "docker.sock");
  if (auto home = env("HOME")) probe.daemon_sockets.emplace_back(std::filesystem::path(*home) / ".docker" / "desktop" / "docker.sock");
#endif
  return probe;
}

bool container_runtime_available(const ContainerRuntimeProbe& probe) {
  if (!command_in_path(probe.path, kDockerCommand)) return false;
  if (probe.docker_host) {
    // A local socket named there must exist; any other address is taken on trust.
    constexpr std::string_view unix_scheme = "unix://";
    if (probe.docker_host->starts_with(unix_scheme)) return present(probe.docker_host->substr(unix_scheme.size()));
    return true;
  }
  for (const auto& socket : probe.daemon_sockets)
    if (present(socket)) return true;
  return false;
}

bool sandbox_runtime_available(const Settings& settings) {
  if (settings.container_runtime_available) return settings.container_runtime_available();
  return container_runtime_available(local_container_runtime_probe());
}

}  // namespace kestrimon::agent_settings
