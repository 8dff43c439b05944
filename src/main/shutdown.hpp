// Shutdown by signal: SIGINT, SIGTERM and SIGHUP end the node with exit status 0.
#pragma once

#include <optional>
#include <string>

namespace qor_main {

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Called first thing in main,
/// before any other thread exists, so that every thread of the process inherits the mask
/// and the signals reach only the handler thread of set_ctrl_c_handler.
void block_shutdown_signals();

/// Installs the process-wide Ctrl-C handler: a thread of its own waits for SIGINT, SIGTERM
/// or SIGHUP and, on the first, logs "Ctrl-C received, exiting..." (green, ROS log INFO,
/// module main) and ends the process with exit status 0.
/// Fails, changing nothing, when any of the three signals already has a disposition other
/// than the default one (a handler, or ignored), when a handler was installed before, or
/// when the operating system refuses. Returns the reason of a failure, nothing on success.
std::optional<std::string> set_ctrl_c_handler();

}  // namespace qor_main
