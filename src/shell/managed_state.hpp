#pragma once
// The four managed state objects that commands receive, registered once each, in this order.
#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_process/gateway_process.hpp"
#include "remote_bridge/remote_bridge.hpp"

namespace kestrimon::shell {

// The logged-in client session (filled by init_client, emptied by cleanup_client).
using AppStateWrapper = remote_bridge::AppStateWrapper;

struct ManagedStates {
  AppStateWrapper app_state;
  gateway_process::OpenClawState openclaw;
  gateway_process::OpenClawStartupState startup;
  gateway_client::OpenClawWsState ws;
};

}  // namespace kestrimon::shell
