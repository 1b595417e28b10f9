/*
 * Runs the gtest suite with the logger installed first and the async runtime shut down last.
 */
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "support/test_log.hpp"

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  kestrimon::async::Runtime::instance().shutdown();
  return rc;
}
