#pragma once
// The gateway takes a change of `.openclaw.json` into its running configuration only after its file
// watcher has seen the write and waited out its debounce, and says so on its output with a line
// holding "config hot reload applied". Its runs use that running configuration, so a run started
// before the line still uses the old model settings. The watch counts those lines and lets a task
// wait for the next one.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"

namespace kestrimon::gateway_config {

// The text of the gateway's output line that ends a reload of its configuration.
inline constexpr std::string_view kReloadAppliedText = "config hot reload applied";

class ReloadWatch {
 public:
  // One output stream of a running gateway, followed while the handle lives. When the last one
  // goes (the gateway has ended), every wait ends: no reload can come any more.
  class Stream {
   public:
    Stream() = default;
    explicit Stream(ReloadWatch* watch) : watch_(watch) {}
    Stream(Stream&& o) noexcept : watch_(std::exchange(o.watch_, nullptr)) {}
    Stream& operator=(Stream&& o) noexcept;
    ~Stream() { release(); }

   private:
    void release();
    ReloadWatch* watch_ = nullptr;
  };

  ReloadWatch() = default;
  ReloadWatch(const ReloadWatch&) = delete;
  ReloadWatch& operator=(const ReloadWatch&) = delete;

  Stream follow();
  // True while some output stream of a gateway is followed.
  bool following() const;

  // Called with each output line of the gateway.
  void observe(std::string_view line);
  // How many reloads the gateway has reported so far. Read it before writing the file: a reload
  // reported between the write and the wait then still ends the wait.
  uint64_t applied() const;

  // Waits until more than `seen` reloads have been reported: true then; false at the end of
  // `timeout`, or when no gateway output is followed (any more).
  async::Task<bool> wait_past(uint64_t seen, async::Clock::duration timeout);

 private:
  struct Waiter {
    uint64_t seen;
    async::OneShot<bool>::Sender sender;
  };
  // The answer when there is nothing to wait for, else the receiving end of a registered wait.
  struct Entry {
    std::optional<bool> answer;
    async::OneShot<bool>::Receiver receiver;
  };
  Entry enter(uint64_t seen);
  void stream_ended();

  mutable std::mutex m_;
  uint64_t applied_ = 0;
  int streams_ = 0;
  std::vector<Waiter> waiters_;
};

// The watch fed with the output of the gateway this program runs.
ReloadWatch& gateway_reload_watch();

}  // namespace kestrimon::gateway_config
