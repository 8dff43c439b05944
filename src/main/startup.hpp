// The node's start-up sequence, run as one task on the runtime.
#pragma once

#include "runtime/awaitable.hpp"

namespace qor_main {

/// Program name and version, as the crash reporter shows them.
inline constexpr const char* kProgramName = "qornode_arm";
inline constexpr const char* kProgramVersion = "1.0.0";

/// Prepares logging, the Ctrl-C handler, the language and the crash reporter, resolves the
/// node name, brings up the ROS side and the device link, starts the long-running tasks
/// and then parks for ever. Never finishes.
boost::asio::awaitable<void> startup(int argc, char** argv);

/// Waits for ever without waking up.
boost::asio::awaitable<void> park();

}  // namespace qor_main
