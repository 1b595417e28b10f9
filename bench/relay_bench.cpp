// Relay of chat events from a loopback gateway to the page-event sink, next to its floor: a bare
// Boost.Beast read loop receiving the same frames from the same fake gateway. Ours and the floor
// run alternately: throughput at saturation over several rounds (median), then latency at a
// steady 200 events/s over 20 runs (median and p99 of every event). Prints the figures and, for
// bench/run.sh, lines starting with "ROW|".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "core/async.hpp"
#include "gateway_client/gateway_client.hpp"
#include "relay_floor.hpp"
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

// Notes when each sequence number arrives; fed by our page-event sink or by the floor's loop.
struct Receiver {
  std::vector<Clock::time_point> received;
  std::atomic<size_t> count{0};
  void reset(size_t n) {
    received.assign(n, Clock::time_point{});
    count = 0;
  }
  void note(std::string_view text) {
    auto at = text.find("\"seq\":");
    if (at == std::string_view::npos) return;
    size_t seq = std::strtoull(text.data() + at + 6, nullptr, 10);
    if (seq < received.size()) received[seq] = Clock::now();
    ++count;
  }
  bool wait_for(size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (count < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return count >= n;
  }
};

class Sink : public app::AppHandle {
 public:
  explicit Sink(Receiver& r) : r_(r) {}
  bool emit_raw(std::string_view event, std::string payload) override {
    if (event == "openclaw-chat-event") r_.note(payload);
    return true;
  }

 private:
  Receiver& r_;
};

std::string frame(size_t seq) {
  return R"({"type":"event","event":"chat","payload":{"runId":"run-1","sessionKey":"agent:main:main","seq":)" +
         std::to_string(seq) +
         R"(,"state":"delta","message":{"role":"assistant","content":[{"type":"text","text":"你好，这是一段流式回复的文字。"}]}}})";
}

std::vector<std::string> frames(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(frame(i));
  return out;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0.0 : xs[xs.size() / 2];
}
double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0.0 : xs[std::min(xs.size() - 1, size_t(p * xs.size()))];
}

// Events per second from the first send to the last arrival.
double saturate(kestrimon::testing::FakeGateway& gw, Receiver& r, size_t n) {
  r.reset(n);
  const auto start = Clock::now();
  gw.push_many(frames(n));
  if (!r.wait_for(n)) return 0.0;
  const auto last = *std::max_element(r.received.begin(), r.received.end());
  return n / std::chrono::duration<double>(last - start).count();
}

// One steady run: `n` events at `rate` per second; appends each event's latency (microseconds).
void steady(kestrimon::testing::FakeGateway& gw, Receiver& r, size_t n, double rate, std::vector<double>& out) {
  r.reset(n);
  std::vector<Clock::time_point> sent(n);
  const auto start = Clock::now();
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  for (size_t i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + gap * static_cast<long>(i));
    sent[i] = Clock::now();
    gw.push_raw(frame(i));
  }
  r.wait_for(n);
  for (size_t i = 0; i < n; ++i)
    if (r.received[i] != Clock::time_point{})
      out.push_back(std::chrono::duration<double, std::micro>(r.received[i] - sent[i]).count());
}

void row(const char* name, double ours, double floor) {
  std::printf("ROW|%s|%.0f|%.0f|%.2f|Beast read loop\n", name, ours, floor, floor > 0 ? ours / floor : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  constexpr size_t kSaturationEvents = 20'000;
  constexpr int kSteadyRuns = 20;
  constexpr size_t kSteadyEvents = 100;  // half a second at 200 events/s
  constexpr double kSteadyRate = 200.0;

  kestrimon::testing::TempDir dir;
  app::set_data_dir_override(dir.path());
  // The product's own logging (standard output and the log file) is part of the relay; standard
  // output goes to /dev/null and the figures to standard error.
  app::init_logging();
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);

  // The gateway token our client sends, and the one the fake gateway expects.
  kestrimon::testing::write_file(dir.path() / ".openclaw.json", R"({"gateway":{"auth":{"token":"bench-token"}}})");
  kestrimon::testing::FakeGateway::Options gateway_options;
  gateway_options.expected_token = "bench-token";

  Receiver ours_r, floor_r;
  auto ours_gw = kestrimon::testing::FakeGateway::start(gateway_options);
  auto floor_gw = kestrimon::testing::FakeGateway::start();
  auto sink = std::make_shared<Sink>(ours_r);
  gateway_client::OpenClawWsState state;
  state.settings->url = ours_gw->url();
  gateway_client::set_app_handle(state, sink);
  if (!async::block_on(gateway_client::ensure_gateway_connected(state))) return 1;
  if (!ours_gw->wait_until([&] { return ours_gw->handshakes() >= 1; })) return 1;
  auto floor_loop = bench::BeastReadLoop::start(floor_gw->port(), [&](std::string_view t) { floor_r.note(t); });
  if (!floor_loop) return 1;
  floor_gw->wait_until([&] { return floor_gw->connections() >= 1; });

  const long rss_before = rss_kib();
  std::vector<double> ours_tp, floor_tp;
  for (int i = 0; i < rounds; ++i) {
    ours_tp.push_back(saturate(*ours_gw, ours_r, kSaturationEvents));
    floor_tp.push_back(saturate(*floor_gw, floor_r, kSaturationEvents));
  }
  std::vector<double> ours_lat, floor_lat;
  for (int i = 0; i < kSteadyRuns; ++i) {
    steady(*ours_gw, ours_r, kSteadyEvents, kSteadyRate, ours_lat);
    steady(*floor_gw, floor_r, kSteadyEvents, kSteadyRate, floor_lat);
  }
  const long rss_after = rss_kib();

  std::fprintf(stderr, "chat event relay: ours (gateway -> client -> page-event sink) vs a bare Beast read loop\n");
  std::fprintf(stderr, "  saturation, %d rounds of %zu events, events/s:\n", rounds, kSaturationEvents);
  for (int i = 0; i < rounds; ++i)
    std::fprintf(stderr, "    round %d: ours %.0f, floor %.0f\n", i + 1, ours_tp[i], floor_tp[i]);
  const double ours_tp_m = median(ours_tp), floor_tp_m = median(floor_tp);
  std::fprintf(stderr, "  throughput median: ours %.0f, floor %.0f events/s, ratio %.3f\n", ours_tp_m, floor_tp_m,
               ours_tp_m / floor_tp_m);
  std::fprintf(stderr, "  steady %.0f events/s, %d runs of %zu events (%zu / %zu delivered):\n", kSteadyRate,
               kSteadyRuns, kSteadyEvents, ours_lat.size(), floor_lat.size());
  std::fprintf(stderr, "    latency median: ours %.0f us, floor %.0f us\n", median(ours_lat), median(floor_lat));
  std::fprintf(stderr, "    latency p99:    ours %.0f us, floor %.0f us\n", percentile(ours_lat, 0.99),
               percentile(floor_lat, 0.99));
  std::fprintf(stderr, "  resident memory of the bench: %ld KiB before, %ld KiB after\n", rss_before, rss_after);

  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  row("relay throughput (events/s)", ours_tp_m, floor_tp_m);
  row("relay latency median @200/s (us)", median(ours_lat), median(floor_lat));
  row("relay latency p99 @200/s (us)", percentile(ours_lat, 0.99), percentile(floor_lat, 0.99));
  std::fflush(stdout);

  floor_loop.reset();
  if (auto c = gateway_client::current_ws_client(state)) async::block_on(gateway_client::disconnect_ws_client(*c));
  ours_gw->stop();
  floor_gw->stop();
  async::Runtime::instance().shutdown();
  return 0;
}
