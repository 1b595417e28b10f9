/*
 * Reads whole files, parses JSON within limits, and replaces files or moves them aside. Text to be
 * parsed passes a size check, then a scan of its nesting, then the JSON library and, if asked, a
 * second pass that looks for repeated keys. read_json_or_empty sends a file down the same path and
 * turns a failure at any step into an empty object. Writing and moving aside both end in a rename,
 * and their failures come back as the system's error text.
 */
#include "core/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace kestrimon::files {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// SAX handler that only records whether some object repeats a key.
class DuplicateKeyFinder : public nlohmann::json_sax<json> {
 public:
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One key list per open object, so equal keys clash only within the same object: {"a":{"a":1}}
    // passes, {"a":1,"a":2} does not.
    stack_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    auto& keys = stack_.back();
    for (const auto& seen : keys)
      if (seen == k) {
        found = true;
        // Returning false stops the parse at the first repeat.
        return false;
      }
    keys.push_back(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::vector<std::string>> stack_;
};

}  // namespace

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno, so zero falls back to a fixed code. An empty file is no error and
  // gives an empty string.
  if (!in) return fail(errno_text(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(errno_text(errno ? errno : EIO));
  return ss.str();
}

// Counts brackets outside strings without matching their kinds; real syntax errors are left to the
// parser. With limit 2, "[[[" reaches depth 3 at its third byte and returns 2.
std::optional<size_t> nesting_beyond(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return i;
    } else if (c == '}' || c == ']') {
      // A stray closing bracket must not wrap the unsigned depth below zero.
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

std::string parse_error_text(const json::exception& e) {
  // The library's texts quote what they were reading ("last read: '…'"), which may be a token
  // or a key: keep only the position and the kind.
  std::string what = e.what();
  if (auto cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
  // "[json.exception.parse_error.101] " names the library's own code, of no use to a reader.
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

Result<json> parse_json(std::string_view text, bool refuse_duplicate_keys) {
  return parse_json(text, ReadLimits{.refuse_duplicate_keys = refuse_duplicate_keys});
}

Result<json> parse_json(std::string_view text, const ReadLimits& limits) {
  if (text.size() > limits.max_bytes)
    return fail("JSON text of " + std::to_string(text.size()) + " bytes is longer than the limit of " +
                std::to_string(limits.max_bytes));
  // Runs before the parser, so that no deeply nested value is ever built. The offset counts from 0
  // and the message from 1.
  if (auto at = nesting_beyond(text, limits.max_depth))
    return fail("JSON nested deeper than " + std::to_string(limits.max_depth) + " levels at byte " + std::to_string(*at + 1));
  try {
    json value = json::parse(text);
    // The library keeps one value per key without complaint, so repeats show only in a second pass
    // over the text, which has already parsed.
    if (limits.refuse_duplicate_keys) {
      DuplicateKeyFinder finder;
      json::sax_parse(text, &finder);
      if (finder.found) return fail("duplicate key in JSON object");
    }
    return value;
  } catch (const json::exception& e) {
    return fail(parse_error_text(e));
  }
}

// Only failures become an object: a file holding a valid array or number is returned as that
// value, so callers must check the kind.
json read_json_or_empty(const fs::path& path) {
  auto content = read_text(path);
  if (!content || !text::is_valid_utf8(*content)) return json::object();
  auto parsed = parse_json(*content);
  return parsed ? *parsed : json::object();
}

Status write_atomic(const fs::path& path, std::string_view content, Mode mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string tmp_name = "." + path.filename().string() + ".tmp-" + crypto::hex_lower(crypto::random_bytes(6));
  const fs::path tmp = dir / tmp_name;
  const mode_t perms = mode == Mode::Private ? 0600 : 0644;
  // O_EXCL refuses a name that already exists, so another writer's temporary file is never opened.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
  if (fd < 0) return fail(errno_text(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(errno_text(err));
    }
    // write may take only part of the content; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // The mode given to open is narrowed by the umask, while fchmod sets exactly 0600.
  if (mode == Mode::Private) ::fchmod(fd, 0600);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Result<fs::path> keep_aside(const fs::path& path) {
  const std::string stem = path.string() + ".broken-" + std::to_string(unix_time_ms());
  // Renaming needs no read, so even a file we cannot open is kept; an older copy of the same
  // millisecond is never replaced.
  for (int n = 0; n < 100; ++n) {
    // The tries run `<stem>`, `<stem>-1` and so on up to `<stem>-99`.
    fs::path aside = n == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    // Only a taken name is worth another try; other errors would repeat.
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

}  // namespace kestrimon::files
