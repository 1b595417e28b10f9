# The worker bridge against the scripted gateway.
kestrimon_test(worker_bridge_tests ${CMAKE_CURRENT_LIST_DIR}/worker_bridge_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/fake_gateway.cpp
  LIBS kestrimon_worker_bridge)

# End to end with the real pinned gateway and a loopback fake model; its own main, because the
# network namespace must be entered before any thread starts.
add_executable(worker_bridge_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/worker_bridge_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/fake_backend.cpp)
target_link_libraries(worker_bridge_e2e_tests PRIVATE kestrimon_worker_bridge kestrimon_remote_bridge kestrimon_agent_settings
  kestrimon_gateway_world)
kestrimon_warnings(worker_bridge_e2e_tests)
add_test(NAME e2e_worker_bridge COMMAND worker_bridge_e2e_tests)
set_tests_properties(e2e_worker_bridge PROPERTIES LABELS e2e RESOURCE_GROUPS gateways:1 TIMEOUT 900)
