// Starts `sleep 60` twice through the platform layer, the first killed with its parent and the
// second not, prints both pids on one line and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/platform.hpp"

namespace platform = kestrimon::platform;

int main() {
  platform::Pid pids[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    options.capture_stdout = false;
    options.capture_stderr = false;
    options.kill_with_parent = i == 0;
    auto child = platform::spawn(options);
    if (!child) {
      std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
      return 1;
    }
    pids[i] = (*child)->pid();
  }
  std::printf("%u %u\n", pids[0], pids[1]);
  std::fflush(stdout);
  for (;;) ::pause();
}
