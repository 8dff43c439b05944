// The device link: the status connection (status_task with its heartbeat_task) and the
// command connection (command_task with its drain_task) to the arm controller.
#pragma once

#include <string>

namespace trajectory {
class TrajectoryCommand;
}

namespace websocket_handler {

/// Starts status_task on a strand of its own: connect to the device URL built from
/// `ws_url`, start the heartbeat, check the arm series, then copy every status frame into
/// ArmState. Fatal on a bad address, a failed connection, or a status connection that
/// fails or falls silent.
void start_status_task(std::string ws_url);

/// Starts command_task on a thread of its own (SCHED_FIFO when the process may raise it,
/// the normal scheduling otherwise): connect, start the drain, then run the 2 ms command
/// cycle. While `trajectory` (which must outlive the task) has a trajectory engaged, the
/// cycle sends its samples instead of the joint commands. Fatal on a bad address, a
/// failed connection or a failed send.
void start_command_task(std::string ws_url, bool auto_celebrate, const trajectory::TrajectoryCommand& trajectory);

}  // namespace websocket_handler
