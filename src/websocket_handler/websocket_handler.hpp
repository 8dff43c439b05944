// The device link: the status connection (status_task with its heartbeat_task) and the
// command connection (command_task with its drain_task) to the arm controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm/operation.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/motion/guard.hpp"
#include "src/trajectory/command.hpp"

namespace websocket_handler {

/// Starts status_task on a strand of its own: connect to the device URL built from
/// `ws_url`, start the heartbeat, check that the arm reports `series_code` (the settled
/// configuration's), then copy every status frame into `arm_state`. Fatal on a bad
/// address, a failed connection, or a status connection that fails or falls silent.
/// Counts its stage and the frames it takes and refuses in `stats`.
void start_status_task(std::string ws_url, std::int32_t series_code, arm::SharedArmState arm_state,
                       std::shared_ptr<stats::NodeStats> stats);

/// Starts command_task on a thread of its own (SCHED_FIFO when the process may raise it,
/// the normal scheduling otherwise): connect, start the drain, then run the 2 ms command
/// cycle on copies of `arm_state` and `command_set`; its arbiter (arbiter.hpp) decides
/// each cycle whether the joint commands or the trajectory in `followed` (the trajectory
/// action's record) drive each joint. Fatal on a bad address, a failed connection or a
/// failed send. Every cycle is counted in `stats` (without a lock or an allocation).
/// `operation` carries the calibrate service's request to the cycle, and back the brake
/// messages sent and whether the cycle's thread runs with real-time priority.
/// `guard_settings`: what the output guard (motion/guard.hpp) holds every position
/// target the node computes to (and whether the topic's position targets pass it too);
/// it counts in `stats->guard`.
void start_command_task(std::string ws_url, bool auto_celebrate, arm::SharedArmState arm_state,
                        arm::SharedCommandSet command_set,
                        std::shared_ptr<trajectory::TrajectoryCommand> followed,
                        std::shared_ptr<stats::NodeStats> stats, arm::SharedOperation operation,
                        motion::GuardSettings guard_settings);

/// Simulation mode, where there is no command cycle: the arbiter alone, every 2 ms on the
/// shared workers, so that who drives the joints (and what a goal starts from, and when
/// the topic takes over from a goal) follows the same rule without a device. Trajectory
/// time never stands still here (there is no feedback to be late).
void start_arbiter_without_device(arm::SharedCommandSet command_set,
                                  std::shared_ptr<trajectory::TrajectoryCommand> followed);

}  // namespace websocket_handler
