#pragma once
// The real gateway listens on a fixed port, so each end-to-end process runs in a loopback-only
// network namespace of its own (and with a private temp folder for the gateway's lock files).
#include <string>

namespace kestrimon::testing {

struct PrivateNetwork {
  bool ok = false;
  std::string reason;  // why there is none
};

// Must run before any thread is started: a namespace entered later covers only the calling thread.
PrivateNetwork enter_private_network();

}  // namespace kestrimon::testing
