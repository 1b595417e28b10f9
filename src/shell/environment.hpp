#pragma once
// The settings of the parts that keep no state of their own, made once as the program starts and
// handed to their commands. The gateway client and the remote bridge hold theirs in their states.
#include "agent_settings/agent_settings.hpp"
#include "channels/channels.hpp"

namespace kestrimon::shell {

struct Environment {
  agent_settings::Settings agent_settings;
  channels::Settings channels;
};

// The production values, with what this process's environment variables change.
inline Environment environment_from_process() {
  return {.agent_settings = {}, .channels = channels::settings_from_environment()};
}

}  // namespace kestrimon::shell
