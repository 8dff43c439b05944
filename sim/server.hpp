// The WebSocket server of qorsim_arm.
#pragma once

#include "sim/options.hpp"

namespace sim {

// Listens, prints the ready line "qorsim_arm listening on HOST:PORT" on standard output
// and serves until SIGINT or SIGTERM. Returns the process exit status: 0 after a signal,
// 1 when it cannot listen or open the record file.
int run_server(const SimOptions& options);

}  // namespace sim
