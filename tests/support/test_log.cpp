/*
 * Gives the process one default spdlog logger whose single sink is a fan-out, and lets guards add
 * and remove outputs on that fan-out while other threads log. A guard reaches it through
 * outputs(), which installs the logger when nobody has yet, so the thread check in the once-block
 * applies to that path too.
 */
#include "support/test_log.hpp"

#include <dirent.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kestrimon::testing {
namespace {

std::once_flag g_once;
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_outputs;
// Threads that libraries start as they load (JavaScriptCore has one); none of them logs.
const int g_threads_at_load = thread_count();

std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs() {
  install_test_logger();
  return g_outputs;
}

}  // namespace

int thread_count() {
  // Linux lists one entry per thread here, besides the two dot entries; the count is 0 when the
  // folder cannot be opened.
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

void install_test_logger() {
  std::call_once(g_once, [] {
    if (const int threads = thread_count(); threads > g_threads_at_load) {
      std::fprintf(stderr,
                   "the test logger was installed with %d threads running (%d at load); install it at the top of "
                   "main, before anything starts a thread\n",
                   threads, g_threads_at_load);
      std::abort();
    }
    g_outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("test", g_outputs);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
}

ScopedLogSink::ScopedLogSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
  outputs()->add_sink(sink_);
}

ScopedLogSink::~ScopedLogSink() { outputs()->remove_sink(sink_); }

}  // namespace kestrimon::testing
