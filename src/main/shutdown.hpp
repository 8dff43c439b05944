// Shutdown by signal: SIGINT, SIGTERM and SIGHUP end the node with exit status 0.
#pragma once

#include <optional>
#include <string>

namespace qor_main {

/// Installs the process-wide Ctrl-C handler for SIGINT, SIGTERM and SIGHUP. The signal
/// handler itself only wakes a thread of its own (through a pipe, async-signal-safe); that
/// thread logs "Ctrl-C received, exiting..." (green, ROS log INFO, module main) and ends
/// the process with exit status 0.
/// Fails, leaving every disposition as it was, when any of the three signals already has a
/// disposition other than the default one (a handler, or ignored), when the handler was
/// installed before, or when the operating system refuses. Returns the reason of a
/// failure, nothing on success.
std::optional<std::string> set_ctrl_c_handler();

}  // namespace qor_main
