#pragma once
// The build-time application configuration: window, capability, asset scope, updater settings and
// the embedded page.
#include "host/host.hpp"

namespace kestrimon::shell {

inline constexpr const char* kCapabilityId = "main-capability";

host::AppConfig make_app_config(bool automation);

}  // namespace kestrimon::shell
