// Relay of chat events from a loopback gateway to the page-event sink: events per second, latency
// (median and p99, microseconds) and resident memory before and after. Prints the figures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/async.hpp"
#include "gateway_client/gateway_client.hpp"
#include "shell/data_dir.hpp"
#include "shell/logger.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

class Sink : public shell::AppHandle {
 public:
  explicit Sink(size_t n) : received(n) {}
  bool emit_raw(std::string_view event, std::string payload) override {
    if (event != "openclaw-chat-event") return true;
    auto at = payload.find("\"seq\":");
    if (at == std::string::npos) return true;
    size_t seq = std::strtoull(payload.c_str() + at + 6, nullptr, 10);
    if (seq < received.size()) received[seq] = Clock::now();
    ++count;
    return true;
  }
  std::vector<Clock::time_point> received;
  std::atomic<size_t> count{0};
};

}  // namespace

int main() {
  constexpr size_t kEvents = 100'000;
  kestrimon::testing::TempDir dir;
  shell::set_data_dir_override(dir.path());
  // The product's own logging (standard output and the log file) is part of the relay; standard
  // output goes to /dev/null so the figures below (on standard error) stay readable.
  shell::init_logging();
  std::fflush(stdout);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  auto gw = kestrimon::testing::FakeGateway::start();
  gateway_client::settings().url = gw->url();
  auto sink = std::make_shared<Sink>(kEvents);
  gateway_client::OpenClawWsState state;
  gateway_client::set_app_handle(state, sink);
  if (!async::block_on(gateway_client::ensure_gateway_connected(state))) return 1;
  gw->wait_until([&] { return gw->handshakes() >= 1; });

  std::vector<std::string> frames;
  frames.reserve(kEvents);
  for (size_t i = 0; i < kEvents; ++i)
    frames.push_back(R"({"type":"event","event":"chat","payload":{"runId":"run-1","sessionKey":"agent:main:main","seq":)" +
                     std::to_string(i) +
                     R"(,"state":"delta","message":{"role":"assistant","content":[{"type":"text","text":"你好，这是一段流式回复的文字。"}]}}})");
  std::vector<Clock::time_point> sent(kEvents);
  const long rss_before = rss_kib();
  const auto start = Clock::now();
  gw->push_many(std::move(frames), [&](size_t i) { sent[i] = Clock::now(); });
  while (sink->count < kEvents && Clock::now() - start < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto end = Clock::now();
  const long rss_after = rss_kib();

  std::vector<double> latency_us;
  for (size_t i = 0; i < kEvents; ++i)
    if (sink->received[i] != Clock::time_point{})
      latency_us.push_back(std::chrono::duration<double, std::micro>(sink->received[i] - sent[i]).count());
  std::sort(latency_us.begin(), latency_us.end());
  auto pct = [&](double p) { return latency_us.empty() ? 0.0 : latency_us[std::min(latency_us.size() - 1, size_t(p * latency_us.size()))]; };
  const double secs = std::chrono::duration<double>(end - start).count();
  std::fprintf(stderr, "chat event relay, %zu events (gateway -> client -> page-event sink)\n", kEvents);
  std::fprintf(stderr, "  delivered:        %zu\n", static_cast<size_t>(sink->count));
  std::fprintf(stderr, "  throughput:       %.0f events/s\n", sink->count / secs);
  std::fprintf(stderr, "  latency median:   %.0f us\n", pct(0.5));
  std::fprintf(stderr, "  latency p99:      %.0f us\n", pct(0.99));
  std::fprintf(stderr, "  resident memory:  %ld KiB before, %ld KiB after\n", rss_before, rss_after);
  if (auto c = gateway_client::current_ws_client(state)) async::block_on(gateway_client::disconnect_ws_client(*c));
  gw->stop();
  async::Runtime::instance().shutdown();
  return 0;
}
