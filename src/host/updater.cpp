#include "host/updater.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "host/minisign.hpp"

namespace kestrimon::host {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::string text_field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The package size an entry gives: nothing when absent, an error when it is not a positive integer.
Result<std::optional<uint64_t>> size_field(const json& j) {
  auto it = j.find("size");
  if (it == j.end() || it->is_null()) return std::optional<uint64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() > 0) return std::optional<uint64_t>(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() > 0) {
    return std::optional<uint64_t>(static_cast<uint64_t>(it->get<int64_t>()));
  }
  return fail("the update manifest gives a package size that is not a positive whole number");
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  std::string_view s = text::trim_view(text);
  if (s.starts_with('v') || s.starts_with('V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.')) {
      if (!valid_identifier(id)) return std::nullopt;
    }
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A version without a pre-release ranks above the same version with one.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const auto &x = pre[i], &y = o.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return pre.size() <=> o.pre.size();
}

std::string updater_target() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#elif defined(__i386__)
  constexpr const char* arch = "i686";
#elif defined(__arm__)
  constexpr const char* arch = "armv7";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("linux-") + arch;
}

Result<UpdateManifest> parse_manifest(const json& manifest, std::string_view target) {
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  UpdateManifest m;
  m.version = text_field(manifest, "version");
  if (!Version::parse(m.version)) return fail(fmt::format("the update manifest has no valid version: \"{}\"", m.version));
  m.notes = text_field(manifest, "notes");
  m.pub_date = text_field(manifest, "pub_date");
  const json* source = &manifest;
  auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(target));
    if (entry != platforms->end() && entry->is_object()) {
      m.url = text_field(*entry, "url");
      m.signature = text_field(*entry, "signature");
      source = &*entry;
    }
  }
  if (m.url.empty() && m.signature.empty()) {
    m.url = text_field(manifest, "url");
    m.signature = text_field(manifest, "signature");
    source = &manifest;
  }
  auto size = size_field(*source);
  if (!size) return fail(size.error());
  m.size = *size;
  if (m.url.empty() || m.signature.empty()) {
    return fail(fmt::format("None of the fallback platforms `[\"{}\"]` were found in the response `platforms` object",
                            target));
  }
  return m;
}

json UpdateInfo::to_page() const {
  return json{{"version", manifest.version},
              {"currentVersion", current_version},
              {"date", manifest.pub_date.empty() ? json(nullptr) : json(manifest.pub_date)},
              {"body", manifest.notes}};
}

Updater::Updater(UpdaterConfig config, std::string target, Timing timing, Limits limits)
    : config_(std::move(config)), target_(std::move(target)), timing_(timing), limits_(limits) {}

async::Task<Result<std::optional<UpdateInfo>>> Updater::check() const {
  auto current = Version::parse(config_.current_version);
  if (!current) co_return fail(fmt::format("the current version \"{}\" is not a valid version", config_.current_version));
  if (config_.endpoints.empty()) co_return fail("no update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    http::Request req;
    req.url = endpoint;
    req.timeout = timing_.manifest_timeout;
    req.headers = {{"Accept", "application/json"}};
    // The manifest is collected here, so that a large (or hugely compressed) one stops at the limit.
    auto body = std::make_shared<std::string>();
    auto too_large = std::make_shared<bool>(false);
    req.on_data = [body, too_large, limit = limits_.manifest_bytes](std::string_view piece) {
      if (piece.size() > limit - body->size()) {
        *too_large = true;
        return false;
      }
      body->append(piece);
      return true;
    };
    auto resp = co_await http::fetch(std::move(req));
    if (*too_large) {
      last_error = fmt::format("Could not fetch a valid release JSON from the remote: the manifest is larger than {} bytes",
                               limits_.manifest_bytes);
      spdlog::warn("[Updater] {}", last_error);
      continue;
    }
    if (!resp) {
      // A transport failure keeps its own text so the page can tell network trouble apart.
      last_error = resp.error();
      spdlog::warn("[Updater] manifest request failed: {}", last_error);
      continue;
    }
    if (resp->status < 200 || resp->status >= 300) {
      last_error = fmt::format("Could not fetch a valid release JSON from the remote: the endpoint did not respond with a "
                               "successful status code ({})",
                               resp->status);
      spdlog::warn("[Updater] {}", last_error);
      continue;
    }
    auto parsed = files::parse_json(*body);
    if (!parsed) {
      last_error = "Could not fetch a valid release JSON from the remote: the manifest is not JSON";
      spdlog::warn("[Updater] {}", last_error);
      continue;
    }
    auto manifest = parse_manifest(*parsed, target_);
    if (!manifest) co_return fail(manifest.error());
    auto remote = Version::parse(manifest->version);
    if (!(*remote > *current)) {
      spdlog::info("[Updater] up to date: {} (manifest {})", config_.current_version, manifest->version);
      co_return std::optional<UpdateInfo>();
    }
    spdlog::info("[Updater] update available: {} -> {}", config_.current_version, manifest->version);
    co_return std::optional<UpdateInfo>(UpdateInfo{std::move(*manifest), config_.current_version});
  }
  co_return fail(last_error);
}

namespace {

// Turns curl's running totals into the page's Started / Progress events, a few per megabyte.
struct ProgressRelay {
  ProgressFn out;
  std::mutex m;
  bool started = false;
  uint64_t reported = 0;

  void on(uint64_t received, uint64_t total) {
    constexpr uint64_t kStep = 64 * 1024;
    std::lock_guard lock(m);
    if (!out) return;
    if (!started) {
      if (received == 0 && total == 0) return;  // headers not read yet
      started = true;
      out(json{{"event", "Started"}, {"data", {{"contentLength", total ? json(total) : json(nullptr)}}}});
    }
    if (received > reported && (received - reported >= kStep || (total && received == total))) {
      out(json{{"event", "Progress"}, {"data", {{"chunkLength", received - reported}}}});
      reported = received;
    }
  }
  void finish(uint64_t size) {
    std::lock_guard lock(m);
    if (!out) return;
    if (!started) out(json{{"event", "Started"}, {"data", {{"contentLength", size}}}});
    if (size > reported) out(json{{"event", "Progress"}, {"data", {{"chunkLength", size - reported}}}});
    reported = size;
    out(json{{"event", "Finished"}});
  }
};

}  // namespace

namespace {

// The file a download is written to: created here, private, and removed again unless kept.
class PackageFile {
 public:
  ~PackageFile() { discard(); }
  Status create(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot create the download folder: " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return fail(std::string("cannot protect the download folder: ") + std::strerror(errno));
    // What an interrupted download left behind.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") fs::remove(it->path(), ec);
    }
    path_ = dir / (crypto::hex_lower(crypto::random_bytes(8)) + ".part");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      path_.clear();
      return fail(std::string("cannot create the download file: ") + std::strerror(errno));
    }
    return {};
  }
  bool write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Closes and removes the file now (also after keep_as: a kept file stays).
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!kept_ && !path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
      path_.clear();
    }
  }
  Status close() {
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(std::string("cannot write the download file: ") + std::strerror(errno));
    return {};
  }
  // Moves the finished file to `dest` and keeps it.
  Status keep_as(const fs::path& dest) {
    std::error_code ec;
    fs::rename(path_, dest, ec);
    if (ec) return fail("cannot store the downloaded update: " + ec.message());
    path_ = dest;
    kept_ = true;
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// What the download's body callback saw.
struct DownloadSink {
  PackageFile file;
  uint64_t limit = 0;
  uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;

  bool on(std::string_view piece) {
    if (piece.size() > limit - received) {
      too_large = true;
      return false;
    }
    received += piece.size();
    if (!file.write(piece)) {
      write_failed = true;
      return false;
    }
    return true;
  }
};

// A file name from a manifest's version: only the characters a valid version may hold.
std::string package_name(std::string_view version) {
  std::string out = "update-";
  for (char c : text::trim_view(version)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+') {
      out.push_back(c);
    }
  }
  return out + ".package";
}

// After the transfer: the limits, the signature over what was written, then the file's final place.
Result<fs::path> store_package(DownloadSink& sink, const Result<http::Response>& resp, const UpdateManifest& m,
                               const std::string& pubkey_b64, const fs::path& dest) {
  if (sink.too_large) return fail(fmt::format("failed to download the update: the package is larger than {} bytes", sink.limit));
  if (sink.write_failed) return fail("failed to download the update: the package could not be written to disk");
  if (!resp) return fail("failed to download the update: " + resp.error());
  if (resp->status < 200 || resp->status >= 300) {
    return fail(fmt::format("failed to download the update: the server did not respond with a successful status code "
                            "({})",
                            resp->status));
  }
  if (auto closed = sink.file.close(); !closed) return fail("failed to download the update: " + closed.error());
  if (m.size && sink.received != *m.size) {
    return fail(fmt::format("failed to download the update: the package has {} bytes, the manifest gives {}",
                            sink.received, *m.size));
  }
  auto pubkey = base64::decode(text::trim_view(pubkey_b64));
  if (!pubkey) return fail("signature verification failed: the configured public key is not Base64");
  auto sig = base64::decode(text::trim_view(m.signature));
  if (!sig) return fail("signature verification failed: the manifest's signature is not Base64");
  std::string_view pubkey_text(reinterpret_cast<const char*>(pubkey->data()), pubkey->size());
  std::string_view sig_text(reinterpret_cast<const char*>(sig->data()), sig->size());
  auto verified = verify_minisign(pubkey_text, sig_text, sink.file.path());
  if (!verified) {
    spdlog::error("[Updater] {}", verified.error());
    return fail(verified.error());
  }
  if (auto kept = sink.file.keep_as(dest); !kept) return fail("failed to download the update: " + kept.error());
  return dest;
}

}  // namespace

async::Task<Result<fs::path>> Updater::download(UpdateInfo update, ProgressFn progress) const {
  const auto& m = update.manifest;
  uint64_t limit = limits_.package_bytes;
  if (m.size) {
    if (*m.size > limit) {
      co_return fail(fmt::format("failed to download the update: the package ({} bytes) is larger than the allowed {} "
                                 "bytes",
                                 *m.size, limit));
    }
    limit = *m.size;
  }
  if (config_.download_dir.empty()) co_return fail("failed to download the update: no download folder is configured");

  auto sink = std::make_shared<DownloadSink>();
  sink->limit = limit;
  if (auto made = sink->file.create(fs::path(config_.download_dir)); !made) {
    co_return fail("failed to download the update: " + made.error());
  }
  auto relay = std::make_shared<ProgressRelay>();
  relay->out = std::move(progress);
  http::Request req;
  req.url = m.url;
  req.timeout = timing_.download_timeout;
  req.follow_redirects = true;  // release hosts redirect to storage; redirects stay on https
  req.on_progress = [relay](uint64_t received, uint64_t total) { relay->on(received, total); };
  req.on_data = [sink](std::string_view piece) { return sink->on(piece); };
  auto resp = co_await http::fetch(std::move(req));
  auto stored = store_package(*sink, resp, m, config_.pubkey, fs::path(config_.download_dir) / package_name(m.version));
  if (!stored) {
    sink->file.discard();
    co_return fail(stored.error());
  }
  relay->finish(sink->received);
  spdlog::info("[Updater] package for {} downloaded and verified ({} bytes)", m.version, sink->received);
  co_return *stored;
}

Status Updater::install(const UpdateInfo& update, const fs::path& package) const {
  std::error_code ec;
  spdlog::warn("[Updater] verified package {} ({} bytes) cannot be installed here", update.manifest.version,
               fs::file_size(package, ec));
  return fail(std::string(kInstallUnsupported));
}

}  // namespace kestrimon::host
