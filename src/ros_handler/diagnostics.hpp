#pragma once
// The node's diagnostics on /diagnostics, once a second: how the command cycle keeps its
// 2 ms schedule, how the link to the arm controller stands, what each joint reports,
// and what the joint command intake took, refused and dropped.
//
// The statuses are made by a pure function from copies of the shared records and reads
// of the counters (stats::NodeStats), so that they can be checked without ROS; the task
// takes the copies and the reads and hands the statuses to diagnostic_updater.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ros_interface/ros1/diagnostics.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/trajectory/command.hpp"

namespace ros_handler {

inline constexpr std::chrono::seconds kDiagnosticsPeriod{1};
// The recent figures span this many periods (10 s).
inline constexpr std::size_t kDiagnosticsWindow = 10;

// Status names; diagnostic_updater puts "<node name>: " before them.
inline constexpr const char* kCycleStatusName = "command cycle";
inline constexpr const char* kLinkStatusName = "controller link";
inline constexpr const char* kJointsStatusName = "joints";
inline constexpr const char* kIntakeStatusName = "command intake";

// Shares of missed 2 ms slots over the window above which the command cycle warns and
// errs.
inline constexpr double kMissedShareWarn = 0.01;
inline constexpr double kMissedShareError = 0.10;

// One read of every counter.
struct NodeReading {
  stats::CycleCounts cycle;
  stats::LinkCounts link;
  stats::IntakeCounts intake;
  std::uint64_t lists_dropped = 0;  // lists the intake's queue had no room for
  stats::GuardCounts guard;         // the output guard's, per joint

  NodeReading since(const NodeReading& earlier) const;
  void add(const NodeReading& next);
};

// Everything one publication is made from.
struct DiagnosticsView {
  std::chrono::steady_clock::time_point now;
  bool simulate = false;
  bool auto_celebrate = false;
  std::vector<std::string> joint_names;  // configured, in joint order
  // Copy of ArmState; absent while it could not be taken (held by the series prompt)
  // and no earlier copy exists.
  std::optional<arm::ArmState> state;
  arm::JointCommandSet commands;
  NodeReading total;   // since start
  NodeReading recent;  // over the window
  std::chrono::steady_clock::duration window{};
  // The trajectory action's goal: absent when the node has no action; otherwise a
  // description of the active goal, or empty when none is active.
  std::optional<std::string> active_goal;
  // What drives the arm (none, initial_pose, topic, trajectory, hold); empty: not known.
  std::string command_source;
};

// The status names published, in order: all four, or in simulation mode the joints and
// the intake.
std::vector<std::string> status_names(bool simulate);

ros1::DiagnosticStatusRecord cycle_status(const DiagnosticsView& v);
ros1::DiagnosticStatusRecord link_status(const DiagnosticsView& v);
ros1::DiagnosticStatusRecord joints_status(const DiagnosticsView& v);
ros1::DiagnosticStatusRecord intake_status(const DiagnosticsView& v);

// The statuses in the order of status_names(v.simulate).
std::vector<ros1::DiagnosticStatusRecord> make_statuses(const DiagnosticsView& v);

// What the diagnostics task reads, handed over by start-up.
struct DiagnosticsSources {
  std::string hardware_id;  // the controller address (ws_url)
  bool simulate = false;
  bool auto_celebrate = false;
  std::vector<std::string> joint_names;
  arm::SharedArmState arm_state;
  arm::SharedCommandSet command_set;
  std::shared_ptr<const stats::NodeStats> stats;
  // Lists dropped so far because the intake's queue was full.
  std::function<std::uint64_t()> lists_dropped;
  // The trajectory action's running goal, described, or an empty text when none runs.
  // Not shown when left unset.
  std::function<std::string()> active_goal;
  // What drives the arm, given a copy of the joint commands. Not shown when left unset.
  std::function<std::string(const arm::JointCommandSet&)> command_source;
  // The record whose drive board carries the brake flags the command cycle sends (shown
  // in place of the commands' flags); none: the commands' flags.
  std::shared_ptr<const trajectory::TrajectoryCommand> drive;
};

// Advertises /diagnostics and publishes the statuses every second (missed ticks
// skipped). A failure to advertise is written on the node log and ends only this task.
rt::awaitable<void> diagnostics_task(DiagnosticsSources sources);

}  // namespace ros_handler
