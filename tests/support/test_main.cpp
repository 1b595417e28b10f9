#include <gtest/gtest.h>

#include "core/async.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  kestrimon::async::Runtime::instance().shutdown();
  return rc;
}
