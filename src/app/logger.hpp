#pragma once
// Logging: one spdlog dispatcher (the default logger) at level Debug with two outputs, standard
// output and the rotating log file in `logs` of the data folder. Code logs with spdlog::info(...),
// spdlog::warn(...), etc.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace spdlog::sinks {
class sink;
}

namespace kestrimon::app {

namespace fs = std::filesystem;

inline constexpr uint64_t kLogFileCap = 52'428'800;

struct LocalDate {
  int year, month, day;
  auto operator<=>(const LocalDate&) const = default;
};

// "[<UTC RFC 3339 seconds>Z] [<LEVEL>] <message>\n"
std::string format_log_line(std::chrono::system_clock::time_point t, std::string_view level, std::string_view message);

fs::path log_file_path(const fs::path& logs_dir, LocalDate date, uint32_t index);

struct LogFileChoice {
  fs::path path;
  uint32_t index;
  uint64_t size;
};
Result<LogFileChoice> select_log_file(const fs::path& logs_dir, LocalDate date, uint64_t cap = kLogFileCap);

// The file output: dated, numbered files of at most `cap` bytes. The clock is injectable.
class RotatingLogFile {
 public:
  using Today = std::function<LocalDate()>;
  static Result<std::shared_ptr<RotatingLogFile>> open(fs::path logs_dir, Today today, uint64_t cap = kLogFileCap);
  ~RotatingLogFile();

  // Writes all bytes (rolling at the cap and at a new date) or returns the I/O error.
  Result<size_t> write(std::string_view bytes);
  fs::path current_path();

 private:
  RotatingLogFile() = default;
  Status open_file(const fs::path& path, LocalDate date, uint32_t index, uint64_t size);
  Status roll();
  std::mutex m_;
  fs::path logs_dir_;
  Today today_;
  uint64_t cap_ = kLogFileCap;
  fs::path path_;
  uint64_t written_ = 0;
  int fd_ = -1;
  LocalDate date_{};
  uint32_t index_ = 0;
};

LocalDate local_today();

// The program's outputs, each formatting its own lines: standard output and the rotating log file
// (left out, with a note on standard error, when it cannot be opened).
std::vector<std::shared_ptr<spdlog::sinks::sink>> program_log_sinks();

// Makes the program's outputs the default logger. Never fails; reports on standard error. Call it
// before any other thread exists: spdlog's default logger must not be replaced while others log.
void init_logging();

// The current log file's path (computed when the file output never started).
fs::path current_log_path();

}  // namespace kestrimon::app
