#pragma once
// The start and the end of an end-to-end test process: the real gateway listens on a fixed port,
// so the process runs in a loopback-only network namespace of its own (optionally also a mount
// namespace) with a private temp folder that everything started later inherits.
//
//   int main(int argc, char** argv) {
//     kestrimon::testing::install_test_logger();  // first, before anything starts a thread
//     kestrimon::testing::E2EProcess process(&argc, argv, "gwc-e2e");
//     ...
//     return process.finish(RUN_ALL_TESTS());
//   }
#include <string>

#include "support/private_network.hpp"
#include "support/test_log.hpp"

namespace kestrimon::testing {

class E2EProcess {
 public:
  // Must run before any thread is started: namespaces entered later cover only the calling
  // thread. `name` names the temp folder (/tmp/kestrimon-<name>-XXXXXX). Reads gtest's arguments.
  E2EProcess(int* argc, char** argv, const std::string& name, bool private_mounts = false);
  E2EProcess(const E2EProcess&) = delete;
  E2EProcess& operator=(const E2EProcess&) = delete;

  const PrivateNetwork& network() const { return network_; }
  // Why there is no private mount namespace; empty when there is one.
  const std::string& mount_error() const { return mount_error_; }

  // Ends the async runtime and removes the temp folder; returns `rc`.
  int finish(int rc);

 private:
  PrivateNetwork network_;
  std::string mount_error_ = "not tried";
  std::string tmp_;
};

}  // namespace kestrimon::testing
