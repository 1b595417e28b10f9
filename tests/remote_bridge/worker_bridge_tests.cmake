# The worker bridge against the scripted gateway.
kestrimon_test(worker_bridge_tests ${CMAKE_CURRENT_LIST_DIR}/worker_bridge_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/fake_gateway.cpp
  LIBS kestrimon_worker_bridge)
