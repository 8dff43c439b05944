// Shutdown by signal: SIGINT, SIGTERM and SIGHUP end the node with exit status 0.
#pragma once

#include <functional>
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

/// Work the Ctrl-C thread runs when a signal arrives, before its line and the exit (the
/// trajectory action ends its running goal there, so that the client has the result
/// before the action server goes away). It must return within a second or so. Set by
/// start-up once the work is possible; a later call replaces it.
void set_shutdown_work(std::function<void()> work);

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it
/// starts later. Called first thing in main: once the handler is installed, only its own
/// thread takes the signals, waiting in a system call, so a signal never lands in the
/// command cycle or in a thread of the ROS client. A signal that arrives before the
/// handler is installed stays pending and is handled then.
void block_shutdown_signals();

}  // namespace qor_main
