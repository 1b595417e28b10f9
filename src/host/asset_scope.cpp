#include "host/asset_scope.hpp"

#include <glib.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/url.hpp"

namespace kestrimon::host {
namespace {

// GLib returns null for a user folder that is not configured; it becomes an empty path here, which
// scope_folders skips.
fs::path from_c(const char* s) { return s && *s ? fs::path(s) : fs::path(); }

// True when `path` equals `folder` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so "/a/bc" is not inside "/a/b", which a plain string prefix
  // test would accept.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // "/a/b/" iterates as "/", "a", "b" and an empty last component. The test comes before `p` is
    // read, so "/a/b" itself matches too.
    if (f->empty() && std::next(f) == folder.end()) return true;  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

BaseFolders BaseFolders::from_system() {
  BaseFolders b;
  b.home = from_c(g_get_home_dir());
  b.temp = from_c(g_get_tmp_dir());
  b.download = from_c(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  b.document = from_c(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS));
  b.desktop = from_c(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP));
  b.picture = from_c(g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
  b.video = from_c(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS));
  b.audio = from_c(g_get_user_special_dir(G_USER_DIRECTORY_MUSIC));
  b.config = from_c(g_get_user_config_dir());
  b.data = from_c(g_get_user_data_dir());
  b.cache = from_c(g_get_user_cache_dir());
  return b;
}

std::vector<fs::path> scope_folders(std::span<const std::string> patterns, std::string_view identifier,
                                    const BaseFolders& base) {
  // Without the check for an empty identifier, `root / ""` would name the whole config or data
  // folder instead of the program's own.
  auto app = [&](const fs::path& root) { return root.empty() || identifier.empty() ? fs::path() : root / identifier; };
  const std::pair<std::string_view, fs::path> vars[] = {
      {"HOME", base.home},         {"TEMP", base.temp},           {"DOWNLOAD", base.download},
      {"DOCUMENT", base.document}, {"DESKTOP", base.desktop},     {"PICTURE", base.picture},
      {"VIDEO", base.video},       {"AUDIO", base.audio},         {"CACHE", base.cache},
      {"LOCALDATA", base.data},    {"APPDATA", app(base.config)}, {"APPLOCALDATA", app(base.data)},
      {"APPCACHE", app(base.cache)},
      {"APPLOG", app(base.data).empty() ? fs::path() : app(base.data) / "logs"},
  };
  std::vector<fs::path> out;
  for (std::string_view pattern : patterns) {
    if (!pattern.starts_with("$") || !pattern.ends_with("/**")) continue;
    std::string_view body = pattern.substr(1, pattern.size() - 4);  // "VAR" or "VAR/sub"
    std::string_view var = body.substr(0, body.find('/'));
    std::string_view sub = var.size() < body.size() ? body.substr(var.size() + 1) : std::string_view();
    // Wildcards inside the path are not expanded, and ".." could climb out of the base folder. The
    // search is for the bare text, so a name such as "a..b" is refused too.
    if (sub.find('*') != std::string_view::npos || sub.find("..") != std::string_view::npos) continue;
    auto it = std::find_if(std::begin(vars), std::end(vars), [&](const auto& v) { return v.first == var; });
    if (it == std::end(vars) || it->second.empty() || !it->second.is_absolute()) continue;
    fs::path folder = sub.empty() ? it->second : it->second / sub;
    std::error_code ec;
    // Requests are compared in canonical form, so a scope folder reached through a symbolic link
    // has to be resolved as well or nothing below it would match.
    fs::path canonical = fs::weakly_canonical(folder, ec);
    if (ec) canonical = folder.lexically_normal();
    if (canonical.empty() || canonical == canonical.root_path()) continue;
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  return out;
}

std::optional<std::string> asset_url_path(std::string_view uri) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  std::string_view raw = uri.substr(kPrefix.size());
  // The query and fragment are cut before decoding, so an escaped "?" stays in the file name:
  // "%2Fhome%2Fa%3Fb.png?v=1" gives "/home/a?b.png".
  auto out = url::percent_decode(raw.substr(0, raw.find_first_of("?#")));
  // A NUL byte would end the path early in system calls, which would then see another path than
  // the one compared with the scope.
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  if (!out->starts_with("/")) out->insert(out->begin(), '/');
  return out;
}

std::vector<fs::path> canonical_folders(std::span<const std::string> folders) {
  std::vector<fs::path> out;
  for (const auto& f : folders) {
    fs::path p(f);
    // A relative entry would otherwise be resolved against the working directory. Unlike
    // scope_folders, this keeps the root and duplicates.
    if (f.empty() || !p.is_absolute()) continue;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (ec) canonical = p.lexically_normal();
    out.push_back(std::move(canonical));
  }
  return out;
}

namespace {

bool admitted(const fs::path& p, std::span<const fs::path> folders, std::span<const fs::path> denied) {
  auto in = [&](const fs::path& f) { return is_within(p, f); };
  // With no scope folders nothing is admitted; with no denied folders nothing is taken away.
  return std::any_of(folders.begin(), folders.end(), in) && std::none_of(denied.begin(), denied.end(), in);
}

}  // namespace

std::optional<fs::path> reveal_folder(const fs::path& requested, std::span<const fs::path> folders,
                                      std::span<const fs::path> denied) {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path item = fs::canonical(requested, ec);
  // The root is its own parent, so there is no containing folder to show.
  if (ec || !item.has_relative_path()) return std::nullopt;
  fs::path parent = item.parent_path();
  // The scope folder itself passes the first test but not the second: with a scope of
  // "/home/a/Pictures", revealing that folder would open "/home/a", which lies outside.
  if (!admitted(item, folders, denied) || !admitted(parent, folders, denied)) return std::nullopt;
  return parent;
}

ScopedFile resolve_in_scope(const fs::path& requested, std::span<const fs::path> folders,
                            std::span<const fs::path> denied) {
  if (!requested.is_absolute()) return {403, {}};
  auto admitted = [&](const fs::path& p) { return host::admitted(p, folders, denied); };
  std::error_code ec;
  fs::path canonical = fs::canonical(requested, ec);
  if (ec) {
    // Missing: answer as an existing file would be answered, so the page cannot probe for files
    // outside the scope.
    fs::path weak = fs::weakly_canonical(requested, ec);
    if (ec) weak = requested.lexically_normal();
    return {admitted(weak) ? 404 : 403, {}};
  }
  if (!admitted(canonical)) return {403, {}};
  // Folders, sockets and devices answer 404, and only after the scope test has passed.
  if (!fs::is_regular_file(canonical, ec)) return {404, {}};
  return {200, canonical};
}

std::optional<std::optional<ByteRange>> parse_byte_range(std::string_view header, uint64_t size) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [&](std::string_view v) -> std::optional<uint64_t> {
    v = trim(v);
    // The largest number with 19 digits is below 2^64, so the sum cannot overflow; longer input
    // makes the header unreadable instead.
    if (v.empty() || v.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view ranges = header.substr(6);
  auto dash = ranges.find('-');
  if (ranges.find(',') != std::string_view::npos || dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {  // the last n bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::optional<ByteRange>();
    // For 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole file, 0 to
    // 999.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return std::optional<ByteRange>(r);
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // An empty file ends here for any start, so `size - 1` below cannot wrap.
  if (*first >= size) return std::optional<ByteRange>();
  r.first = *first;
  r.last = size - 1;
  if (!b.empty()) {
    auto last = number(b);
    if (!last || *last < *first) return std::nullopt;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives 900 to
    // 999.
    r.last = std::min(*last, size - 1);
  }
  return std::optional<ByteRange>(r);
}

}  // namespace kestrimon::host
