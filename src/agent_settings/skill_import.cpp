// Copying a skill folder (one that holds SKILL.md) into the shared or the workspace skills folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "agent_settings/agent_settings.hpp"
#include "agent_settings/internal.hpp"
#include "app/data_dir.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"
#include "platform/platform.hpp"

namespace kestrimon::agent_settings {
namespace {

std::string shown(const fs::path& p) { return text::path_text(p); }

// True when `inner` is `outer` or lies beneath it (both absolute and canonical).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, not characters, so /a/bc does not lie within /a/b while /a/b/c
  // does.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A folder name we can create beside others: not blank, not "." or "..", no separator, NUL or
// control character.
bool usable_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The unsigned cast is needed: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and fail the test for control characters. The name must already be valid UTF-8, so
    // a byte after 0xC2 needs only its upper bound tested.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // U+0080..U+009F, the C1 controls.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string random_suffix() { return crypto::hex_lower(crypto::random_bytes(6)); }

// Removes what stands at `p` without following a link: a link or file by itself, a folder with
// its content (links inside are removed as links).
void remove_entry(const fs::path& p, std::error_code& ec) {
  const auto st = fs::symlink_status(p, ec);
  if (ec) return;
  if (fs::is_directory(st)) fs::remove_all(p, ec);
  else fs::remove(p, ec);
}

// A skill is a few instructions and scripts: what one import may write in all.
constexpr uint64_t kMaxSkillBytes = 64ull * 1024 * 1024;

// Closes its descriptor on every way out; -1 closes nothing. Do not copy one, as both copies would
// close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies one regular file by its data: the holes of a sparse file stay holes. The file's length
// is taken from `budget` (what the skill may still hold); `too_large` tells a refusal for size.
Status copy_file_data(const fs::path& from, const fs::path& to, uint64_t& budget, bool& too_large) {
  // Reads errno when called, so it must directly follow the call that failed.
  auto failed = [] { return fail(std::strerror(errno)); };
  // O_NOFOLLOW refuses a link put in place of the file after the caller's check, and O_NONBLOCK
  // keeps the open from waiting on a pipe without a writer. The test on the open descriptor below
  // then turns away whatever is not a regular file.
  Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return failed();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // This is the apparent size, so holes count in full against the budget. It is tested before the
  // target is created.
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length > budget) {
    too_large = true;
    return fail("the skill is too large");
  }
  // O_EXCL demands a new file, and the mode stays 0600 until the content is complete.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return failed();
  std::vector<char> buf(256 * 1024);
  off_t pos = 0;
  off_t end = static_cast<off_t>(length);
  while (pos < end) {
    // Jumps over holes. In a 12 KiB file with a hole from 4096 to 8192, the first round copies 0
    // to 4096, and the next search from 4096 lands on 8192.
    const off_t data = ::lseek(in.fd, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) return failed();
    if (data >= end) break;
    off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0) return failed();
    // Held to the length measured at the start, so a file growing during the copy cannot exceed
    // what the budget allowed.
    hole = std::min(hole, end);
    for (off_t at = data; at < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
      // pread and pwrite name their offsets, because lseek moves the descriptor's own position and
      // the target must keep the same layout.
      const ssize_t n = ::pread(in.fd, buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed();
      if (n == 0) {  // the file shrank meanwhile
        // Moving both ends stops the two loops and makes ftruncate set the length to what was
        // really read.
        hole = end = at;
        break;
      }
      // One write may take fewer bytes than asked, so the rest is sent until the block is done.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(out.fd, buf.data() + done, static_cast<size_t>(n - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return failed();
        done += w;
      }
      at += n;
    }
    pos = hole;
  }
  // The length, with a trailing hole as a hole.
  if (::ftruncate(out.fd, end) != 0) return failed();
  // Set explicitly because the mode given to open is narrowed by the umask. It comes last, and a
  // read-only mode does no harm to a descriptor already open for writing.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return failed();
  budget -= length;
  return {};
}

}  // namespace

fs::path expand_home_prefix(const std::string& t) {
  auto home = platform::home_dir();
  if (!home) return fs::path(t);
  if (t == "~") return *home;
  // The slash is cut off with the tilde, since joining an absolute path would discard the home
  // folder. Forms such as ~name are left as typed.
  if (t.starts_with("~/")) return *home / t.substr(2);
  return fs::path(t);
}

fs::path skills_workspace_dir() {
  const json doc = gateway_config::read_json_file(app::data_dir() / gateway_config::kConfigFileName);
  const json* ws = gateway_config::lookup(doc, {"agents", "defaults", "workspace"});
  // A workspace that is missing, blank or not a string falls through to the default folder below.
  if (ws && ws->is_string()) {
    const std::string t = text::trim(ws->get_ref<const std::string&>());
    if (!t.empty()) return expand_home_prefix(t);
  }
  return app::data_dir() / "workspace";
}

// Walks the tree with a work list in place of recursion, under one budget for all files. On
// failure the partial copy stays for the caller to remove. shown_target is used only in messages,
// so they name the final folder and not the temporary one.
Status copy_skill_directory(const fs::path& source, const fs::path& target, const fs::path& shown_target) {
  auto display = [&](const fs::path& to) { return shown(shown_target / to.lexically_relative(target)); };
  std::vector<std::pair<fs::path, fs::path>> work{{source, target}};
  uint64_t budget = kMaxSkillBytes;
  while (!work.empty()) {
    // The pair is copied out, because pop_back destroys the element and emplace_back may move the
    // list.
    auto [from, to] = work.back();
    work.pop_back();
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return fail("Failed to create target directory " + display(to) + ": " + ec.message());
    fs::directory_iterator it(from, ec);
    if (ec) return fail("Failed to read source directory " + shown(from) + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("Failed to read source directory entry " + shown(from) + ": " + ec.message());
      const fs::directory_entry& entry = *it;
      // Links are tested first, since is_directory follows them and would let a linked folder be
      // copied.
      const bool link = entry.is_symlink(ec);
      if (ec) return fail("Failed to read source directory entry " + shown(from) + ": " + ec.message());
      if (link) return fail("Imported skill contains unsupported symlink: " + shown(entry.path()));
      const fs::path dest = to / entry.path().filename();
      if (entry.is_directory(ec) && !ec) {
        work.emplace_back(entry.path(), dest);
        continue;
      }
      // A failed folder test is dropped here; the copy then opens the entry itself and reports its
      // own reason.
      ec.clear();
      bool too_large = false;
      if (auto copied = copy_file_data(entry.path(), dest, budget, too_large); !copied) {
        if (too_large) return fail("技能目录超过 64 MiB，无法导入: " + shown(source));
        return fail("Failed to copy file " + shown(entry.path()) + " -> " + display(dest) + ": " + copied.error());
      }
    }
    // A failed increment turns the iterator into the end, which leaves the loop, so the error has
    // to be looked at here as well.
    if (ec) return fail("Failed to read source directory entry " + shown(from) + ": " + ec.message());
  }
  return {};
}

Result<ordered_json> import_skill_now(const std::string& source_path, const std::string& scope, bool overwrite) {
  const std::string trimmed = text::trim(source_path);
  if (trimmed.empty()) return fail("技能目录路径不能为空");
  const fs::path given = expand_home_prefix(trimmed);

  std::error_code ec;
  // Resolves every link, so a link to a skill folder is accepted and the skill is named after the
  // real folder, not the link.
  const fs::path source = fs::canonical(given, ec);
  if (ec) return fail("无法访问技能目录 " + shown(given) + ": " + ec.message());
  const auto source_status = fs::symlink_status(source, ec);
  if (ec) return fail("无法读取技能目录 " + shown(source) + ": " + ec.message());
  if (!fs::is_directory(source_status)) return fail("导入路径不是目录: " + shown(source));

  const fs::path manifest = source / "SKILL.md";
  const auto manifest_status = fs::status(manifest, ec);
  if (ec || !fs::exists(manifest_status)) return fail("所选目录缺少 SKILL.md: " + shown(manifest));
  // The first status followed links; this one does not, so a SKILL.md that is a link is refused
  // even when it leads to a regular file.
  const auto manifest_link = fs::symlink_status(manifest, ec);
  if (ec || !fs::is_regular_file(manifest_status) || fs::is_symlink(manifest_link))
    return fail("SKILL.md 不是有效文件: " + shown(manifest));

  fs::path root;
  if (scope == "shared") root = app::data_dir() / "skills";
  else if (scope == "workspace") root = skills_workspace_dir() / "skills";
  else return fail("不支持的导入目标: " + scope);
  // The root must exist before canonical can resolve it further down.
  fs::create_directories(root, ec);
  if (ec) return fail("无法创建技能目录 " + shown(root) + ": " + ec.message());

  const std::string raw_name = source.filename().string();
  // A name that is not valid UTF-8 becomes empty, so usable_name refuses it with the same message
  // as other bad names.
  const std::string name = text::is_valid_utf8(raw_name) ? text::trim(raw_name) : std::string();
  if (!usable_name(name)) return fail("无法从技能目录推断名称: " + shown(source));
  const fs::path target = root / name;

  // Looks at the entry itself, so a link leading nowhere still counts as an existing target.
  const auto target_status = fs::symlink_status(target, ec);
  const bool target_exists = !ec && fs::exists(target_status);
  if (target_exists) {
    std::error_code same_ec;
    if (fs::canonical(target, same_ec) == source && !same_ec) return fail("技能目录已经位于目标位置，无需重复导入");
  }
  // Where the target lies, links of the root resolved: a copy into its own source would never
  // end, and replacing a folder that holds the source would delete it.
  const fs::path root_real = fs::canonical(root, ec);
  if (ec) return fail("无法创建技能目录 " + shown(root) + ": " + ec.message());
  // The name is joined on without being resolved, because the target may not exist yet.
  const fs::path target_real = root_real / name;
  if (lies_within(target_real, source) || lies_within(source, target_real))
    return fail("技能目录与目标目录相互嵌套，无法导入: " + shown(target));
  if (target_exists && !overwrite) return fail("目标目录已存在，请开启覆盖后重试: " + shown(target));

  // Copy beside the target first, so a failure leaves an existing skill whole.
  const fs::path staging = root / ("." + name + ".importing-" + random_suffix());
  if (auto copied = copy_skill_directory(source, staging, target); !copied) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(copied.error());
  }

  // Noted before the target is moved; it only chooses the wording of the error.
  const bool old_is_dir = target_exists && fs::is_directory(fs::status(target, ec));
  fs::path old;
  if (target_exists) {
    old = root / ("." + name + ".replaced-" + random_suffix());
    // The old skill is moved aside and not deleted, so it can be put back if the next rename
    // fails.
    fs::rename(target, old, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      if (old_is_dir) return fail("无法覆盖已有技能目录 " + shown(target) + ": " + ec.message());
      return fail("无法移除已有目标文件 " + shown(target) + ": " + ec.message());
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string why = ec.message();
    std::error_code ignored;
    // Putting the old skill back comes before the cleanup; should this fail too, it remains under
    // its .replaced- name.
    if (!old.empty()) fs::rename(old, target, ignored);
    fs::remove_all(staging, ignored);
    return fail("无法覆盖已有技能目录 " + shown(target) + ": " + why);
  }
  if (!old.empty()) {
    std::error_code ignored;
    // The new skill is already in place, so a failure to remove the old one does not fail the
    // import.
    remove_entry(old, ignored);
  }

  ordered_json out;
  out["scope"] = scope;
  out["sourcePath"] = shown(source);
  out["destinationRoot"] = shown(root);
  out["targetPath"] = shown(target);
  out["skillDirName"] = name;
  out["overwritten"] = target_exists;
  return out;
}

async::Task<Result<json>> import_skill(std::string source_path, std::string scope, bool overwrite) {
  // The work owns its strings by move, so it does not depend on the coroutine's parameters while
  // it runs. The copying blocks, hence run_blocking.
  auto work = [source_path = std::move(source_path), scope = std::move(scope), overwrite] {
    return import_skill_now(source_path, scope, overwrite);
  };
  auto result = co_await async::run_blocking(std::move(work));
  if (!result) co_return fail(result.error());
  co_return json(*result);
}

}  // namespace kestrimon::agent_settings
