/*
 * Builds spawn options for shell and Python scripts, reads what a child prints, and waits for or
 * cleans up processes. Conditions that come true some time after a call are polled with a deadline
 * instead of a fixed sleep.
 */
#pragma once
// Small helpers for tests that run real processes.
#include <signal.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "platform/platform.hpp"

namespace kestrimon::platform::testing {

// The high four bits come first: 0xe4 gives "e4".
inline std::string fmt_hex(unsigned char c) {
  const char* digits = "0123456789abcdef";
  return {digits[c >> 4], digits[c & 15]};
}

inline void write_file_mode(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the content is written before
  // a mode that might forbid writing is set.
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

inline SpawnOptions sh(std::string script, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // The last "sh" becomes $0, so args start at $1.
  o.args = {"-c", std::move(script), "sh"};
  for (auto& a : args) o.args.push_back(std::move(a));
  return o;
}

inline SpawnOptions python(std::string code, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.program = "python3";
  // Python sets sys.argv[0] to "-c", so args start at sys.argv[1].
  o.args = {"-c", std::move(code)};
  for (auto& a : args) o.args.push_back(std::move(a));
  return o;
}

// The reader is held by reference and must outlive the task.
inline async::Task<std::vector<std::string>> all_lines(PipeReader& reader) {
  std::vector<std::string> lines;
  while (auto line = co_await reader.read_line()) lines.push_back(std::move(*line));
  co_return lines;
}

inline std::string next_line(PipeReader& reader) { return async::block_on(reader.read_line()).value_or("<eof>"); }

// Process ids printed on one line, separated by spaces.
inline std::vector<Pid> pids_in(const std::string& line) {
  std::vector<Pid> pids;
  std::istringstream in(line);
  for (Pid p; in >> p;) pids.push_back(p);
  return pids;
}

// Polls `done` until it holds or a generous limit passes; the result says which.
inline bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so it is tried at least once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool all_dead(const std::vector<Pid>& pids) {
  for (Pid p : pids)
    if (is_process_alive(p)) return false;
  return true;
}

// Ends processes a failed test may leave behind.
struct Reaper {
  std::vector<Pid> pids;
  // Pids of 1 and below are skipped: to kill, 0 and negative numbers mean whole groups of
  // processes.
  ~Reaper() {
    for (Pid p : pids)
      if (p > 1 && is_process_alive(p)) ::kill(static_cast<pid_t>(p), SIGKILL);
  }
};

}  // namespace kestrimon::platform::testing
