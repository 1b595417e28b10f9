#pragma once
// Making sure the gateway child never outlives the program: the exit clean-up of the run events,
// the pid-file fallback and the panic hooks.
#include <string>

#include "shell/managed_state.hpp"

namespace kestrimon::shell {

// Runs once per process (the first call); later calls only log that it was handled.
void stop_gateway_on_exit(ManagedStates& states, const std::string& reason);
void stop_gateway_by_pid_file(const std::string& reason);

// Installs the panic hooks: a terminate handler for escaped exceptions on any thread and the
// runtime's task panic handler. Both stop the gateway named in the pid file, then chain to what
// was there before (the default prints the panic to standard error).
void install_panic_hooks();

// A closed standard output or a peer that went away gives EPIPE to the write instead of ending
// the program (without its clean-up) at the next log line.
void ignore_broken_pipes();

// Tests only: clears the once-only flag.
void reset_exit_cleanup_for_tests();

}  // namespace kestrimon::shell
