# The worker bridge: remote workers as nodes of the local gateway.
add_library(kestrimon_worker_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/worker_bridge.cpp ${CMAKE_CURRENT_LIST_DIR}/worker_node_session.cpp)
target_link_libraries(kestrimon_worker_bridge PUBLIC
  kestrimon_gateway_config kestrimon_gateway_client kestrimon_gateway_protocol)
kestrimon_warnings(kestrimon_worker_bridge)
