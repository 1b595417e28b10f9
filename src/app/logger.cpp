/*
 * Stamps log messages and sends them to standard output and to a file that rolls over by size and
 * by date. The default logger passes a message to each sink, whose LineFormatter builds the text;
 * RotatingFileSink then hands it to RotatingLogFile::write. select_log_file picks the file at
 * opening and on a new date, while roll moves to later indexes within a day. init_logging sets
 * this up, and g_cell keeps the opened file reachable for current_log_path.
 */
#include "app/logger.hpp"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/data_dir.hpp"
#include "app/product.hpp"

namespace kestrimon::app {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Accepts one leading plus sign and leading zeros, so "+007" gives 7. Overflow and values above
// max answer false, but out may already have been written by then.
bool parse_uint(std::string_view s, uint64_t max, uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "%Y-%m-%d" with a valid calendar date.
std::optional<LocalDate> parse_date(std::string_view s) {
  auto first = s.find('-');
  // Searching from npos finds nothing, so text without a dash leaves both positions at npos and is
  // rejected by the next check.
  auto second = s.find('-', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  uint64_t y, m, d;
  // Stricter than parse_uint, which would let a plus sign through in a date part.
  auto digits = [](std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos; };
  auto ys = s.substr(0, first), ms = s.substr(first + 1, second - first - 1), ds = s.substr(second + 1);
  if (!digits(ys) || !digits(ms) || !digits(ds) || ms.size() > 2 || ds.size() > 2) return std::nullopt;
  if (!parse_uint(ys, 9999, y) || !parse_uint(ms, 12, m) || !parse_uint(ds, 31, d)) return std::nullopt;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Rules out month 0 before it is used to index days; the upper bound of 12 was checked by
  // parse_uint.
  if (m < 1 || d < 1) return std::nullopt;
  // February 2024 allows 29 days, while February 1900 allows 28 because 1900 is not divisible by
  // 400.
  int max_day = days[m - 1] + (m == 2 && is_leap(static_cast<int>(y)) ? 1 : 0);
  if (static_cast<int>(d) > max_day) return std::nullopt;
  return LocalDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

// Critical has no name of its own and falls to the default, so it is written as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_log_line(msg.time, level_text(msg.level),
                                       std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The file output: each formatted line goes straight to the rotating file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::shared_ptr<RotatingLogFile> file) : file_(std::move(file)) {}

 protected:
  // base_sink holds its mutex during this call. A failed write is reported on standard error
  // because logging it would enter this sink again and block on that mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (auto r = file_->write(std::string_view(buf.data(), buf.size())); !r)
      std::fprintf(stderr, "[Logger] Failed to write log file: %s\n", r.error().c_str());
  }
  // Nothing to flush: write passes its bytes to the system call without a buffer of its own.
  void flush_() override {}

 private:
  std::shared_ptr<RotatingLogFile> file_;
};

std::mutex g_cell_mutex;
std::shared_ptr<RotatingLogFile> g_cell;

}  // namespace

// The stamp is UTC, although file names use the local date, so the two can show different days
// around midnight.
std::string format_log_line(std::chrono::system_clock::time_point t, std::string_view level, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line;
  // Stamp, brackets, a five-letter level and the newline take 32 characters, so one allocation is
  // enough.
  line.reserve(message.size() + 40);
  line += '[';
  line += stamp;
  line += "] [";
  line += level;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

// The index is padded to at least three digits: 7 becomes 007, but 1234 stays 1234, so sorting by
// name does not always follow the index.
fs::path log_file_path(const fs::path& logs_dir, LocalDate date, uint32_t index) {
  char name[96];
  std::snprintf(name, sizeof name, "%s-%04d-%02d-%02d-%03u.log", product::kLowerName, date.year, date.month,
                date.day, index);
  return logs_dir / name;
}

LocalDate local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Picks the highest index of that date whose file is under the cap, otherwise one past the
// highest. With 001 full, 002 partly filled and 003 full it returns 002; with no files it returns
// 001. The folder is created if needed.
Result<LogFileChoice> select_log_file(const fs::path& logs_dir, LocalDate date, uint64_t cap) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return fail(ec.message());
  const std::string prefix = std::string(product::kLowerName) + "-";
  uint32_t highest = 0;
  uint64_t highest_size = 0;
  std::optional<LogFileChoice> candidate;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    // Links are not followed, so a symbolic link in the folder is skipped even when it points to a
    // regular file.
    auto st = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (!fs::is_regular_file(st)) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".log") || name.size() < prefix.size() + 4) continue;
    std::string_view middle(name.data() + prefix.size(), name.size() - prefix.size() - 4);
    // The date contains dashes itself, so the last one marks the index: "2024-03-07-002" splits
    // into "2024-03-07" and "002".
    auto dash = middle.rfind('-');
    if (dash == std::string_view::npos) continue;
    auto parsed_date = parse_date(middle.substr(0, dash));
    uint64_t index;
    if (!parsed_date || !parse_uint(middle.substr(dash + 1), UINT32_MAX, index)) continue;
    if (*parsed_date != date) continue;
    uint64_t size = it->file_size(ec);
    if (ec) return fail(ec.message());
    // Equality counts so that a file with index 0 also records its size.
    if (index >= highest) {
      highest = static_cast<uint32_t>(index);
      highest_size = size;
    }
    // Keeps the path as found on disk, since an index written without padding would not match the
    // name log_file_path builds.
    if (size < cap && (!candidate || index > candidate->index))
      candidate = LogFileChoice{it->path(), static_cast<uint32_t>(index), size};
  }
  if (candidate) return *candidate;
  // Every index is taken up to the last one: stay on it, full as it is; writing then fails
  // instead of growing it past the cap.
  if (highest == UINT32_MAX) return LogFileChoice{log_file_path(logs_dir, date, highest), highest, highest_size};
  return LogFileChoice{log_file_path(logs_dir, date, highest + 1), highest + 1, 0};
}

Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::open(fs::path logs_dir, Today today, uint64_t cap) {
  std::shared_ptr<RotatingLogFile> f(new RotatingLogFile());
  f->logs_dir_ = std::move(logs_dir);
  f->today_ = std::move(today);
  // With a cap of zero each chunk would be empty and write could never store a byte.
  f->cap_ = std::max<uint64_t>(cap, 1);
  LocalDate date = f->today_();
  auto choice = select_log_file(f->logs_dir_, date, cap);
  if (!choice) return fail(choice.error());
  if (auto s = f->open_file(choice->path, date, choice->index, choice->size); !s) return fail(s.error());
  return f;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The old descriptor is closed only after the new file has opened, so a failure leaves the current
// file and its fields in use. The existing size becomes written_, so earlier content counts toward
// the cap.
Status RotatingLogFile::open_file(const fs::path& path, LocalDate date, uint32_t index, uint64_t size) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  date_ = date;
  index_ = index;
  written_ = size;
  return {};
}

Status RotatingLogFile::roll() {
  // Opens the next file after the current one that is missing or still under the cap. Past the
  // last index there is none: the line is refused rather than written over the cap.
  for (uint64_t index = uint64_t{index_} + 1; index <= UINT32_MAX; ++index) {
    fs::path p = log_file_path(logs_dir_, date_, static_cast<uint32_t>(index));
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    if (!fs::exists(st)) return open_file(p, date_, static_cast<uint32_t>(index), 0);
    uint64_t size = fs::file_size(p, ec);
    if (ec) return fail(ec.message());
    if (size < cap_) return open_file(p, date_, static_cast<uint32_t>(index), size);
  }
  return fail("no log file index left for today");
}

// The lock covers the whole call, so lines from different threads do not mix. With a cap of 100
// and 90 bytes written, a 25-byte line puts 10 bytes in this file and 15 in the next new one.
Result<size_t> RotatingLogFile::write(std::string_view bytes) {
  std::lock_guard lock(m_);
  LocalDate today = today_();
  // The date is checked once per call, so a line is not divided between two days.
  if (today != date_) {
    auto choice = select_log_file(logs_dir_, today, cap_);
    if (!choice) return fail(choice.error());
    if (auto s = open_file(choice->path, today, choice->index, choice->size); !s) return fail(s.error());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A write that ends exactly on the cap leaves the file full; the next file is opened only when
    // more bytes come. After this, written_ is below cap_ and the subtraction that follows cannot
    // wrap.
    if (written_ >= cap_)
      if (auto s = roll(); !s) return fail(s.error());
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, cap_ - written_));
    size_t put = 0;
    while (put < chunk) {
      ssize_t n = ::write(fd_, bytes.data() + done + put, chunk - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      // The system call may take fewer bytes than asked, so the loop carries on from where it
      // stopped.
      put += static_cast<size_t>(n);
    }
    written_ += chunk;
    done += chunk;
    if (done < bytes.size() && written_ >= cap_)
      if (auto s = roll(); !s) return fail(s.error());
  }
  return bytes.size();
}

fs::path RotatingLogFile::current_path() {
  std::lock_guard lock(m_);
  return path_;
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> program_log_sinks() {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  auto file = RotatingLogFile::open(data_dir() / "logs", local_today);
  if (!file) {
    std::fprintf(stderr, "[Logger] Failed to initialize rotating log file: %s\n", file.error().c_str());
  } else {
    {
      std::lock_guard lock(g_cell_mutex);
      // The first file opened is kept; later calls still build sinks on their own file but do not
      // replace it here.
      if (!g_cell) g_cell = *file;
    }
    sinks.push_back(std::make_shared<RotatingFileSink>(*file));
    std::fprintf(stderr, "[Logger] Logging to file: %s\n", (*file)->current_path().c_str());
  }
  for (auto& sink : sinks) sink->set_formatter(std::make_unique<LineFormatter>());
  return sinks;
}

void init_logging() {
  auto sinks = program_log_sinks();
  auto logger = std::make_shared<spdlog::logger>(product::kLowerName, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  // Flushes after every message that passes the level, so standard output does not hold lines
  // back.
  logger->flush_on(spdlog::level::trace);
  try {
    spdlog::set_default_logger(logger);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Logger] Failed to initialize logger: %s\n", e.what());
  }
}

// Copies the pointer and releases the cell's lock before current_path takes the file's own lock.
// Without an open file it runs the same selection, which can create the folder, and falls back to
// index 1 if that fails.
fs::path current_log_path() {
  std::shared_ptr<RotatingLogFile> file;
  {
    std::lock_guard lock(g_cell_mutex);
    file = g_cell;
  }
  if (file) return file->current_path();
  const fs::path logs = data_dir() / "logs";
  const LocalDate today = local_today();
  auto choice = select_log_file(logs, today);
  return choice ? choice->path : log_file_path(logs, today, 1);
}

}  // namespace kestrimon::app
