#pragma once
// Gives the heap that traffic freed back to the system once the program has been quiet for a
// while. glibc keeps freed heap memory for reuse: after a burst of page calls and chat events the
// program would sit idle holding megabytes it no longer uses. One trim, a few seconds after the
// last traffic, returns them; nothing more happens while the program stays idle.
#include <chrono>
#include <functional>
#include <memory>

namespace kestrimon::host {

// Returns the free memory of every malloc arena to the system (malloc_trim(0) under glibc).
void trim_heap();

// Debounces the trim: traffic() on every message in or out; the trim runs once `quiet` after the
// last of them. Only one timer is pending at a time however much traffic there is: when it fires
// early (traffic came since it was set) it is set again for the rest of the quiet time. All calls
// on one thread, the thread of the loop that runs `after`'s functions.
class FreeMemory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{5000};

  struct Hooks {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Runs `fire` once, on the loop, `delay` from now. `fire` may outlive this object: it then does nothing.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)> after;
    std::function<void()> trim = trim_heap;
  };

  explicit FreeMemory(Hooks hooks, std::chrono::milliseconds quiet = kQuiet);
  ~FreeMemory();
  FreeMemory(const FreeMemory&) = delete;
  FreeMemory& operator=(const FreeMemory&) = delete;

  void traffic();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrimon::host
