// Runs the real bootstrap once against the pinned gateway in a temp data folder and prints the
// wall time of each step next to the gateway's own start-to-listen time.
//
//   bootstrap_bench [--log]      (--log prints every captured log line at the end)
//
// As root the run happens in a private loopback-only network namespace, so a gateway already
// listening on 18889 on this machine does not matter.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
#include "shell/app_handle.hpp"
#include "shell/data_dir.hpp"
#include "support/private_network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrimon;
using Clock = std::chrono::steady_clock;

struct Captured {
  Clock::time_point at;
  std::string text;
};

std::mutex g_mutex;
std::vector<Captured> g_lines;

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(g_mutex);
    g_lines.push_back({Clock::now(), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// Notes the moment of every progress event.
class TimedApp final : public shell::AppHandle {
 public:
  struct Event {
    Clock::time_point at;
    std::string step, status;
  };
  bool emit_raw(std::string_view name, std::string payload) override {
    if (name != "bootstrap-progress") return true;
    const json j = json::parse(payload);
    std::lock_guard lock(m_);
    events_.push_back({Clock::now(), j.value("step", ""), j.value("status", "")});
    return true;
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};


double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::optional<Clock::time_point> first_line_with(const std::string& needle) {
  std::lock_guard lock(g_mutex);
  for (const auto& l : g_lines)
    if (l.text.find(needle) != std::string::npos) return l.at;
  return std::nullopt;
}

// The gateway's own figure from "http server listening (...; 3.4s)".
std::optional<double> gateway_reported_seconds() {
  static const std::regex pattern(R"(http server listening \(.*; ([0-9.]+)s\))");
  std::lock_guard lock(g_mutex);
  for (const auto& l : g_lines) {
    std::smatch m;
    if (std::regex_search(l.text, m, pattern)) return std::stod(m[1].str());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const bool print_log = argc > 1 && std::string(argv[1]) == "--log";
  const bool isolated = kestrimon::testing::enter_private_network().ok;  // before any thread exists

  char tmp_template[] = "/tmp/kestrimon-bootstrap-bench-XXXXXX";
  const char* tmp = ::mkdtemp(tmp_template);
  if (!tmp) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("TMPDIR", tmp, 1);
  const fs::path data = fs::path(tmp) / "data";
  fs::create_directories(data);

  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<CaptureSink>());
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  shell::set_data_dir_override(data);
  gateway_process::settings().program_dir = fs::path(KESTRIMON_RUNTIME_DIR);
  gateway_process::settings().dev_dir.reset();
  gateway_config::set_model_config_values({"bq", "fake-model", "Fake Model", "sk-bench", "http://127.0.0.1:18990/v1"});

  gateway_process::OpenClawStartupState startup;
  gateway_process::OpenClawState openclaw;
  gateway_client::OpenClawWsState ws;
  auto app = std::make_shared<TimedApp>();
  gateway_client::set_app_handle(ws, app);

  const auto begin = Clock::now();
  auto result = async::block_on(gateway_process::bootstrap_openclaw(app, startup, openclaw, ws));
  const auto end = Clock::now();

  int rc = 0;
  if (!result) {
    std::printf("bootstrap failed: %s\n", result.error().c_str());
    rc = 1;
  } else {
    std::printf("bootstrap of the real gateway (%s network)\n\n", isolated ? "private" : "host");
    std::printf("%-14s %10s\n", "step", "wall ms");
    std::map<std::string, Clock::time_point> started;
    for (const auto& e : app->events()) {
      if (e.status == "running") started[e.step] = e.at;
      if (e.status == "done" && started.contains(e.step))
        std::printf("%-14s %10.1f\n", e.step.c_str(), ms(e.at - started[e.step]));
    }
    const double total_ms = ms(end - begin);
    std::printf("%-14s %10.1f\n\n", "total", total_ms);

    const auto spawned = first_line_with("[OpenClaw] Process started (PID:");
    const auto reported = gateway_reported_seconds();
    std::optional<double> launch_to_ready_ms;
    for (const auto& e : app->events())
      if (e.step == "wait-ready" && e.status == "done" && spawned) launch_to_ready_ms = ms(e.at - *spawned);
    if (reported) std::printf("gateway's own start-to-listen:    %10.1f ms\n", *reported * 1000.0);
    if (launch_to_ready_ms) std::printf("our launch to port seen open:     %10.1f ms\n", *launch_to_ready_ms);
    if (reported && launch_to_ready_ms)
      std::printf("launch-to-ready / gateway's own:  %10.2f\n", *launch_to_ready_ms / (*reported * 1000.0));
    if (reported) std::printf("whole bootstrap / gateway's own:  %10.2f\n", total_ms / (*reported * 1000.0));
  }

  if (auto client = gateway_client::current_ws_client(ws))
    async::block_on(gateway_client::disconnect_ws_client(*client));
  (void)gateway_process::stop_openclaw(openclaw);

  if (print_log || rc != 0) {
    std::lock_guard lock(g_mutex);
    for (const auto& l : g_lines) std::printf("  | %s\n", l.text.c_str());
  }
  async::Runtime::instance().shutdown();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
