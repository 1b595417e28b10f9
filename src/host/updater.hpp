#pragma once
// The updater plugin: manifest check, package download with progress, minisign verification and
// the install step (which this platform cannot run).
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "host/host.hpp"

namespace kestrimon::host {

// A semantic version (major.minor.patch, optional pre-release and build parts; a leading "v" is
// accepted). Ordered by semantic-versioning precedence; build metadata is ignored.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  static std::optional<Version> parse(std::string_view text);
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// "<os>-<arch>" of the running build, e.g. "linux-x86_64".
std::string updater_target();

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the whole .sig file text
  std::optional<uint64_t> size;  // the package's size in bytes, when the manifest gives it
};

// Reads {version, notes, pub_date, platforms: {"<target>": {signature, url, size?}}}, falling back
// to a top-level url, signature and size. A size that is given must be a positive integer.
Result<UpdateManifest> parse_manifest(const json& manifest, std::string_view target);

struct UpdateInfo {
  UpdateManifest manifest;
  std::string current_version;
  // What the page receives: {version, currentVersion, date, body}.
  json to_page() const;
};

// Progress of a download, as the page receives it: {event: "Started", data: {contentLength}},
// {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
using ProgressFn = std::function<void(const json& event)>;

inline constexpr std::string_view kInstallUnsupported =
    "Installing updates is not supported on this platform; please download the new version manually";

struct UpdaterTiming {
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
};

struct UpdaterLimits {
  uint64_t manifest_bytes = 1024 * 1024;        // after any decompression
  uint64_t package_bytes = 512ull * 1024 * 1024;  // whatever the manifest says
};

class Updater {
 public:
  using Timing = UpdaterTiming;
  using Limits = UpdaterLimits;
  Updater(UpdaterConfig config, std::string target = updater_target(), Timing timing = Timing(),
          Limits limits = Limits());

  // The newer release, or nothing when the manifest's version is not newer than ours.
  async::Task<Result<std::optional<UpdateInfo>>> check() const;
  // Streams the package into a private (0600) file of the download folder, no larger than the
  // manifest's size and the package limit, and answers its path only once its signature verified.
  // A failed download leaves no file behind.
  async::Task<Result<std::filesystem::path>> download(UpdateInfo update, ProgressFn progress) const;
  // Installs a verified package. Not possible here: always fails with kInstallUnsupported.
  Status install(const UpdateInfo& update, const std::filesystem::path& package) const;

 private:
  UpdaterConfig config_;
  std::string target_;
  Timing timing_;
  Limits limits_;
};

}  // namespace kestrimon::host
