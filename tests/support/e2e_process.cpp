/*
 * Sets up a test process in a fixed order, namespaces, then the temp folder, then gtest's
 * arguments, and at the end stops the runtime before deleting the folder its tasks may still use.
 */
#include "support/e2e_process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/async.hpp"

namespace kestrimon::testing {

E2EProcess::E2EProcess(int* argc, char** argv, const std::string& name, bool private_mounts) {
  network_ = enter_private_network();
  if (private_mounts) {
    // A new mount namespace may still propagate mounts to the old one until the whole tree is made
    // private.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      mount_error_ = std::strerror(errno);
    else
      mount_error_.clear();
  }
  std::string pattern = "/tmp/kestrimon-" + name + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (const char* tmp = ::mkdtemp(buffer.data())) {
    tmp_ = tmp;
    ::setenv("TMPDIR", tmp, 1);
  }
  ::testing::InitGoogleTest(argc, argv);
}

int E2EProcess::finish(int rc) {
  async::Runtime::instance().shutdown();
  if (!tmp_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  return rc;
}

}  // namespace kestrimon::testing
