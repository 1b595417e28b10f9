// Runs the real bootstrap against the pinned gateway, each run in a fresh temp data folder, and
// prints the wall time of each step next to the gateway's own start-to-listen time and the repair
// scripts' own times, so that what is left (ours) is a figure of its own. Medians over the runs,
// and lines starting with "ROW|" for bench/run.sh.
//
//   bootstrap_bench [runs] [--log]      (--log prints every captured log line of each run)
//
// As root the run happens in a private loopback-only network namespace, so a gateway already
// listening on the gateway's port on this machine does not matter.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/data_dir.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"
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
class TimedApp final : public app::AppHandle {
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

// The times the repair logs for its scripts ("... script took 812 ms ...").
double script_ms() {
  static const std::regex pattern(R"(script took ([0-9.]+) ms)");
  std::lock_guard lock(g_mutex);
  double sum = 0;
  for (const auto& l : g_lines) {
    std::smatch m;
    if (std::regex_search(l.text, m, pattern)) sum += std::stod(m[1].str());
  }
  return sum;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0.0 : xs[xs.size() / 2];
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
  int runs = 3;
  bool print_log = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--log") print_log = true;
    else runs = std::max(1, std::atoi(argv[i]));
  }
  const bool isolated = kestrimon::testing::enter_private_network().ok;  // before any thread exists

  char tmp_template[] = "/tmp/kestrimon-bootstrap-bench-XXXXXX";
  const char* tmp = ::mkdtemp(tmp_template);
  if (!tmp) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("TMPDIR", tmp, 1);

  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<CaptureSink>());
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  gateway_config::set_model_config_values({"bq", "fake-model", "Fake Model", "sk-bench", "http://127.0.0.1:18990/v1"});

  const std::vector<std::string> steps = {"check-install", "write-config", "start-process", "wait-ready",
                                          "repair-auth",   "connect-ws"};
  std::map<std::string, std::vector<double>> step_ms;
  std::vector<double> totals, gateway_own, scripts, rest;
  int rc = 0;
  std::printf("bootstrap of the real gateway (%s network), %d runs, each in a fresh data folder\n\n",
              isolated ? "private" : "host", runs);
  std::printf("%-5s", "run");
  for (const auto& s : steps) std::printf(" %13s", s.c_str());
  std::printf(" %9s %12s %10s %9s\n", "total", "gateway own", "scripts", "the rest");
  for (int run = 0; run < runs && rc == 0; ++run) {
    {
      std::lock_guard lock(g_mutex);
      g_lines.clear();
    }
    const fs::path data = fs::path(tmp) / ("data-" + std::to_string(run));
    fs::create_directories(data);
    app::set_data_dir_override(data);
    gateway_process::OpenClawStartupState startup;
    gateway_process::OpenClawState openclaw;
    openclaw.settings.program_dir = fs::path(KESTRIMON_RUNTIME_DIR);
    openclaw.settings.dev_dir.reset();
    gateway_client::OpenClawWsState ws;
    auto app = std::make_shared<TimedApp>();
    gateway_client::set_app_handle(ws, app);

    const auto begin = Clock::now();
    auto result = async::block_on(gateway_process::bootstrap_openclaw(app, startup, openclaw, ws));
    const auto end = Clock::now();
    if (!result) {
      std::printf("bootstrap failed: %s\n", result.error().c_str());
      rc = 1;
    } else {
      std::map<std::string, Clock::time_point> started;
      std::map<std::string, double> took;
      for (const auto& e : app->events()) {
        if (e.status == "running") started[e.step] = e.at;
        if (e.status == "done" && started.contains(e.step)) took[e.step] = ms(e.at - started[e.step]);
      }
      const double total = ms(end - begin);
      const double own = gateway_reported_seconds().value_or(0.0) * 1000.0;
      const double script = script_ms();
      std::printf("%-5d", run + 1);
      for (const auto& s : steps) {
        std::printf(" %13.0f", took[s]);
        step_ms[s].push_back(took[s]);
      }
      std::printf(" %9.0f %12.0f %10.0f %9.0f\n", total, own, script, total - own - script);
      totals.push_back(total);
      gateway_own.push_back(own);
      scripts.push_back(script);
      rest.push_back(total - own - script);
    }

    // The configuration we wrote, for the floor that starts the bare gateway with it.
    if (const char* keep = std::getenv("BENCH_OUR_CONFIG"); keep && run == 0) {
      std::error_code ec;
      fs::copy_file(data / ".openclaw.json", keep, fs::copy_options::overwrite_existing, ec);
    }
    if (auto client = gateway_client::current_ws_client(ws))
      async::block_on(gateway_client::disconnect_ws_client(*client));
    (void)gateway_process::stop_openclaw(openclaw);
    if (print_log || rc != 0) {
      std::lock_guard lock(g_mutex);
      for (const auto& l : g_lines) std::printf("  | %s\n", l.text.c_str());
    }
  }
  if (rc == 0) {
    std::printf("%-5s", "med");
    for (const auto& s : steps) std::printf(" %13.0f", median(step_ms[s]));
    std::printf(" %9.0f %12.0f %10.0f %9.0f\n", median(totals), median(gateway_own), median(scripts), median(rest));
    std::printf("\n(gateway own: its \"http server listening\" figure; scripts: the repair scripts' run times from\n"
                "their turn; the rest: everything else the user waits, ours)\n");
    // The floor for this figure is the bare gateway's launch to its "ready" line (gateway_floor.mjs).
    std::printf("VAL|launch_ready|%.0f\n", median(totals));
    std::printf("ROW|  gateway's own \"http server listening\" (ms)|%.0f|-|-|\n", median(gateway_own));
    std::printf("ROW|  repair step (ms)|%.0f|-|-|\n", median(step_ms["repair-auth"]));
    std::printf("ROW|  repair scripts' own (ms)|%.0f|-|-|\n", median(scripts));
    std::printf("ROW|  the rest, ours (ms)|%.0f|-|-|\n", median(rest));
  }
  async::Runtime::instance().shutdown();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
